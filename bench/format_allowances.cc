// What the real images of TIFF, GIF, WebP, BMP and PNM need of the decode budget, per byte of
// file: for every compat image of those formats that the engine reads, the memory and the work
// its decode weighs against the budget, found by searching for the smallest budget that still
// takes it, each divided by the bytes the budget is weighed on (those before the image's end).
// Per format it prints the files, the largest ratio and the file that sets it, and the
// allowance the format uses. Nothing is timed and nothing is asserted.
//
//   format_allowances [--compat DIR] [--format NAME]
//
// A need counts the decode's fixed costs too (a codec's state, a strip's overhead), which the
// budget's floor pays for in every file: on a small file they make most of the ratio. What
// grows with an image's size is the need beyond them, taken here as beyond the first MiB, and
// its ratio ("beyond 1 MiB") is the figure an allowance must cover, with a margin. TIFF files
// in old-style JPEG, which have allowances of their own, are listed apart as "tiff-ojpeg".
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "compat_files.h"
#include "decode_limits.h"
#include "formats/format_allowances.h"
#include "image_file.h"
#include "image_source.h"

namespace {

using glimmark::Allowance;
using glimmark::DecodeStatus;

constexpr uint64_t kUnbounded = uint64_t{1} << 60;
// The fixed costs of a decode are below this.
constexpr uint64_t kFixedCosts = uint64_t{1} << 20;

struct Measured {
  std::string path;
  uint64_t bytes = 0;  // the budget's bytes: before the image's end, holes left out
  uint64_t memory = 0, work = 0;
};

// The status of the production hash with these floors and no allowance per byte.
DecodeStatus hashWith(const std::vector<uint8_t>& file, uint64_t memoryFloor, uint64_t workFloor, uint64_t* bytes) {
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(file.data(), file.size());
  source.holdAllowances(Allowance{memoryFloor, 0}, Allowance{workFloor, 0});
  const glimmark::ImageHash result = glimmark::hashSource(source);
  if (bytes != nullptr) *bytes = source.budgetBytes();
  return result.status;
}

// The smallest floor the file decodes with, the other one unbounded.
uint64_t smallestFloor(const std::vector<uint8_t>& file, bool memory) {
  uint64_t low = 0, high = kUnbounded;  // high decodes, low - 1 may not
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    const DecodeStatus status = memory ? hashWith(file, mid, kUnbounded, nullptr) : hashWith(file, kUnbounded, mid, nullptr);
    if (status == DecodeStatus::OverBudget) low = mid + 1;
    else high = mid;
  }
  return low;
}

double ratio(uint64_t need, uint64_t bytes) { return bytes == 0 ? 0 : static_cast<double>(need) / bytes; }

double beyondFixed(uint64_t need, uint64_t bytes) { return ratio(need > kFixedCosts ? need - kFixedCosts : 0, bytes); }

void printFormat(const std::string& format, const std::vector<Measured>& files) {
  const glimmark::FormatAllowances chosen = glimmark::allowancesOf(format.c_str());
  std::printf("\n== %s: %zu files; allowance per byte: memory %llu, work %llu\n", format.c_str(), files.size(),
              static_cast<unsigned long long>(chosen.memory.perByte),
              static_cast<unsigned long long>(chosen.work.perByte));
  std::printf("%10s %11s %9s %9s %11s %9s %9s  %s\n", "bytes", "memory", "a byte", ">1 MiB", "work", "a byte", ">1 MiB",
              "file");
  const Measured* top[2] = {};  // memory, work: by the ratio beyond the fixed costs
  for (const Measured& m : files) {
    std::printf("%10llu %11llu %9.2f %9.2f %11llu %9.2f %9.2f  %s\n", static_cast<unsigned long long>(m.bytes),
                static_cast<unsigned long long>(m.memory), ratio(m.memory, m.bytes), beyondFixed(m.memory, m.bytes),
                static_cast<unsigned long long>(m.work), ratio(m.work, m.bytes), beyondFixed(m.work, m.bytes),
                m.path.c_str());
    if (top[0] == nullptr || beyondFixed(m.memory, m.bytes) > beyondFixed(top[0]->memory, top[0]->bytes)) top[0] = &m;
    if (top[1] == nullptr || beyondFixed(m.work, m.bytes) > beyondFixed(top[1]->work, top[1]->bytes)) top[1] = &m;
  }
  for (int k = 0; k < 2; ++k) {
    const uint64_t need = k == 0 ? top[k]->memory : top[k]->work;
    const double beyond = beyondFixed(need, top[k]->bytes);
    const char* what = k == 0 ? "memory" : "work";
    if (beyond > 0) {
      std::printf("largest %s need beyond 1 MiB: %.2f a byte (%llu of %llu bytes), %s\n", what, beyond,
                  static_cast<unsigned long long>(need), static_cast<unsigned long long>(top[k]->bytes),
                  top[k]->path.c_str());
    } else {
      std::printf("largest %s need beyond 1 MiB: none, the floor pays for every file\n", what);
    }
  }
}

// "tiff-ojpeg" for a TIFF in old-style JPEG, else the table's format.
std::string kindOf(const std::string& format, const std::string& path) {
  if (format != "tiff") return format;
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
  TIFF* tiff = TIFFOpen(path.c_str(), "rm");
  uint16_t compression = 0;
  const bool old = tiff != nullptr && TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression) == 1 &&
                   compression == COMPRESSION_OJPEG;
  if (tiff != nullptr) TIFFClose(tiff);
  return old ? "tiff-ojpeg" : format;
}

}  // namespace

int main(int argc, char** argv) {
  const char* fromEnv = std::getenv("GLIMMARK_COMPAT_DIR");
  std::string compatDir = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : GLIMMARK_COMPAT_DIR;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--compat" && i + 1 < argc) compatDir = argv[++i];
    else if (arg == "--format" && i + 1 < argc) only = argv[++i];
    else {
      std::fprintf(stderr, "usage: format_allowances [--compat DIR] [--format tiff|gif|webp|bmp|pnm]\n");
      return 2;
    }
  }
  const std::vector<glimmark_bench::CompatFile> table = glimmark_bench::compatFiles(compatDir);
  if (table.empty()) {
    std::fprintf(stderr, "no compat table at %s/expected.tsv (set GLIMMARK_COMPAT_DIR or pass --compat)\n",
                 compatDir.c_str());
    return 1;
  }
  const std::vector<std::string> formats = {"tiff", "gif", "webp", "bmp", "pnm"};
  const std::vector<std::string> kinds = {"tiff", "tiff-ojpeg", "gif", "webp", "bmp", "pnm"};
  std::map<std::string, std::vector<Measured>> byFormat;
  for (const auto& [relative, format] : table) {
    if (std::find(formats.begin(), formats.end(), format) == formats.end() || (!only.empty() && format != only)) continue;
    const std::string path = compatDir + "/images/" + relative;
    const std::vector<uint8_t> file = glimmark_bench::readFile(path);
    Measured m;
    m.path = relative;
    if (hashWith(file, kUnbounded, kUnbounded, &m.bytes) != DecodeStatus::Ok) continue;  // unreadable anyway
    m.memory = smallestFloor(file, true);
    m.work = smallestFloor(file, false);
    byFormat[kindOf(format, path)].push_back(m);
  }
  for (const std::string& kind : kinds) {
    if (byFormat.count(kind) != 0) printFormat(kind, byFormat[kind]);
  }
  return 0;
}
