// The compat images as the calibration tools read them: the rows of expected.tsv (path under
// images/ and format), and a file's bytes.
#ifndef GLIMMARK_BENCH_COMPAT_FILES_H
#define GLIMMARK_BENCH_COMPAT_FILES_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace glimmark_bench {

struct CompatFile {
  std::string path;  // under images/
  std::string format;
};

// The table's rows, in its order; empty when `dir` holds no table.
inline std::vector<CompatFile> compatFiles(const std::string& dir) {
  std::vector<CompatFile> files;
  std::ifstream table(dir + "/expected.tsv");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() >= 5) files.push_back({fields[0], fields[4]});
  }
  return files;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace glimmark_bench

#endif
