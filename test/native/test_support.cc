#include "test_support.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "phash.h"

namespace glimmark_test {

std::string compatDir() {
  const char* fromEnv = std::getenv("GLIMMARK_COMPAT_DIR");
  return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : GLIMMARK_COMPAT_DIR;
}

std::string compatImage(const std::string& relative) { return compatDir() + "/images/" + relative; }

const std::vector<CompatRow>& compatTable() {
  static const std::vector<CompatRow> rows = [] {
    std::ifstream in(compatDir() + "/expected.tsv");
    if (!in) throw std::runtime_error("cannot open the compat table under " + compatDir());
    std::vector<CompatRow> table;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      std::vector<std::string> cells;
      std::istringstream fields(line);
      std::string cell;
      while (std::getline(fields, cell, '\t')) cells.push_back(cell);
      cells.resize(6);
      table.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], cells[5]});
    }
    return table;
  }();
  return rows;
}

std::string hashText(const std::string& path) {
  ulong64 hash = 0;
  ph_dct_imagehash(path.c_str(), hash);
  return std::to_string(hash);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string scratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/glimmark-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace glimmark_test
