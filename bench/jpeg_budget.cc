// What the JPEG budget is weighed on, and what it leaves the known bombs.
//
// First, for every compat JPEG of more than one scan, what decoding it takes per byte of its
// data up to the EOI: the coefficients held at once (memory) and the blocks its scans visit
// (work, kJpegWorkPerBlock each), with the file that needs the most of each; the allowances per
// byte in formats/jpeg/jpeg_budget.h are these with a margin. Then each bomb, hashed from a path
// and from bytes in memory, dense, each in a child process of its own: the status, the CPU
// seconds and how far the peak resident memory grew. Asserts nothing.
//
//   jpeg_budget [--compat DIR] [--zeros-gib N]   (N: the zeros after the EOI-less file, default 1)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compat_files.h"
#include "decode_status.h"
#include "decoder.h"
#include "formats/jpeg/jpeg_budget.h"
#include "image_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

using glimmark_bench::readFile;

bool writeFile(const std::string& path, const Bytes& head, uint64_t zeros) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(head.data(), 1, head.size(), out) == head.size();
  const std::vector<uint8_t> block(1 << 20, 0);
  for (uint64_t left = zeros; ok && left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    ok = std::fwrite(block.data(), 1, n, out) == n;
    left -= n;
  }
  return std::fclose(out) == 0 && ok;
}

// Wants no row: the scans are read all the same, and the last row.
struct NoRows : glimmark::RowSink {
  bool begin(uint32_t, uint32_t h, int) override {
    height = h;
    return true;
  }
  uint32_t nextWantedRow(uint32_t) const override { return height; }
  void putRow(uint32_t, const uint8_t*) override {}
  uint32_t height = 0;
};

void calibrate(const std::string& compat) {
  struct Max {
    double ratio = 0;
    std::string file;
  } memory, work, largeMemory, largeWork;
  int files = 0;
  std::printf("%-78s %10s %12s %7s %12s %7s\n", "progressive / multi-scan compat JPEG", "bytes", "memory", "/byte",
              "work", "/byte");
  for (const auto& [path, format] : glimmark_bench::compatFiles(compat)) {
    if (format != "jpeg") continue;
    const Bytes bytes = readFile(compat + "/images/" + path);
    glimmark::ImageSource source = glimmark::ImageSource::ofMemory(bytes.data(), bytes.size());
    NoRows sink;
    glimmark::JpegCost cost;
    const glimmark::DecodeStatus status = glimmark::measureJpeg(source, sink, cost);
    if (status != glimmark::DecodeStatus::Ok || !cost.multipleScans || cost.imageBytes == 0) continue;
    const double memoryRatio = static_cast<double>(cost.memory) / cost.imageBytes;
    const double workRatio = static_cast<double>(cost.work) / cost.imageBytes;
    std::printf("%-78s %10llu %12llu %7.1f %12llu %7.1f\n", path.c_str(),
                static_cast<unsigned long long>(cost.imageBytes), static_cast<unsigned long long>(cost.memory),
                memoryRatio, static_cast<unsigned long long>(cost.work), workRatio);
    if (memoryRatio > memory.ratio) memory = {memoryRatio, path};
    if (workRatio > work.ratio) work = {workRatio, path};
    const bool large = cost.pixels >= glimmark::kJpegCalibrationPixels;
    if (large && memoryRatio > largeMemory.ratio) largeMemory = {memoryRatio, path};
    if (large && workRatio > largeWork.ratio) largeWork = {workRatio, path};
    ++files;
  }
  std::printf("\n%d files. Most per byte, of all: memory %.1f (%s), work %.1f (%s).\n", files, memory.ratio,
              memory.file.c_str(), work.ratio, work.file.c_str());
  std::printf("Of the photos of %llu pixels or more: memory %.1f (%s), work %.1f (%s).\n",
              static_cast<unsigned long long>(glimmark::kJpegCalibrationPixels), largeMemory.ratio,
              largeMemory.file.c_str(), largeWork.ratio, largeWork.file.c_str());
  std::printf("Allowances per byte: memory %llu, work %llu, over floors of %llu MB and %llu MB.\n\n",
              static_cast<unsigned long long>(glimmark::kJpegMemoryAllowance.perByte),
              static_cast<unsigned long long>(glimmark::kJpegWorkAllowance.perByte),
              static_cast<unsigned long long>(glimmark::kJpegMemoryAllowance.floor >> 20),
              static_cast<unsigned long long>(glimmark::kJpegWorkAllowance.floor >> 20));
}

// A progressive gray JPEG whose tables code every block in one bit: a DC scan, then an AC first
// scan and 99 refinement scans of a few bytes each, over 16383 x 16383.
Bytes progressiveBomb() {
  const auto segment = [](uint8_t marker, Bytes payload) {
    Bytes out{0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
              static_cast<uint8_t>(payload.size() + 2)};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  const auto append = [](Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); };
  Bytes oneCode(16, 0);
  oneCode[0] = 1;
  Bytes quant(65, 1);
  quant[0] = 0;
  Bytes tables{0x00};
  append(tables, oneCode);
  append(tables, {0x00, 0x10});
  append(tables, oneCode);
  append(tables, {0x00});
  Bytes out{0xFF, 0xD8};
  append(out, segment(0xDB, quant));
  append(out, segment(0xC2, {8, 0x3F, 0xFF, 0x3F, 0xFF, 1, 1, 0x11, 0}));
  append(out, segment(0xC4, tables));
  append(out, segment(0xDA, {1, 1, 0x00, 0, 0, 0x01}));
  append(out, Bytes(4, 0));
  for (int scan = 0; scan < 100; ++scan) {
    append(out, segment(0xDA, {1, 1, 0x00, 1, 63, static_cast<uint8_t>(scan == 0 ? 0x01 : 0x10)}));
    append(out, Bytes(4, 0));
  }
  append(out, {0xFF, 0xD9});
  return out;
}

double cpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs `prepare`, then `hash`, in a child; prints the hash's status, CPU seconds and peak growth,
// all measured there.
void measure(const char* name, const std::function<void()>& prepare,
             const std::function<glimmark::DecodeStatus()>& hash) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    prepare();
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const glimmark::DecodeStatus status = hash();
    getrusage(RUSAGE_SELF, &after);
    char report[256];
    const int n = std::snprintf(report, sizeof report, "%-58s %-12s %8.3f s CPU %8.1f MB peak growth\n", name,
                                glimmark::statusName(status), cpuSeconds(after) - cpuSeconds(before),
                                (after.ru_maxrss - before.ru_maxrss) / 1024.0);
    if (write(pipeEnds[1], report, static_cast<size_t>(n)) != n) _exit(2);
    _exit(0);
  }
  close(pipeEnds[1]);
  char report[256];
  const ssize_t n = read(pipeEnds[0], report, sizeof report - 1);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (n > 0) std::fwrite(report, 1, static_cast<size_t>(n), stdout);
  std::fflush(stdout);
}

// The bomb from a path (written out dense) and as bytes (each child makes its own copy, which
// is resident before the hash starts, so that only the decode's growth is counted).
void bomb(const std::string& name, const std::string& dir, const Bytes& head, uint64_t zeros) {
  const std::string path = dir + "/" + name + ".jpg";
  if (!writeFile(path, head, zeros)) {
    std::printf("cannot write %s\n", path.c_str());
    return;
  }
  measure((name + ", path").c_str(), [] {}, [&] { return glimmark::hashFile(path.c_str()).status; });
  std::remove(path.c_str());
  Bytes file;
  measure((name + ", bytes").c_str(),
          [&] {
            file.assign(head.size() + zeros, 0);
            std::copy(head.begin(), head.end(), file.begin());
          },
          [&] { return glimmark::hashMemory(file.data(), file.size()).status; });
}

}  // namespace

int main(int argc, char** argv) {
  std::string compat = std::getenv("GLIMMARK_COMPAT_DIR") != nullptr ? std::getenv("GLIMMARK_COMPAT_DIR")
                                                                        : GLIMMARK_COMPAT_DIR;
  uint64_t zerosGib = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--compat") == 0) compat = argv[i + 1];
    if (std::strcmp(argv[i], "--zeros-gib") == 0) zerosGib = std::strtoull(argv[i + 1], nullptr, 10);
  }
  calibrate(compat);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/jpeg-budget-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return 1;
  const Bytes progressive = progressiveBomb();
  bomb("progressive 16383x16383, 100 scans, 8 MB zeros after EOI", dir, progressive, 8 << 20);
  Bytes noEnd = progressive;
  noEnd.resize(noEnd.size() - 2);
  bomb("progressive 16383x16383, 100 scans, no EOI, 8 MB zeros", dir, noEnd, 8 << 20);
  // The largest compat baseline file without its EOI, then zeros libjpeg would read for it.
  Bytes baseline = readFile(compat + "/images/jpeg/art-libjxl-flower-png-im-q85-rgb-2268x1512-444-baseline-rgb.jpg");
  if (baseline.size() > 2) {
    baseline.resize(baseline.size() - 2);
    bomb("baseline without EOI, " + std::to_string(zerosGib) + " GiB zeros", dir, baseline, zerosGib << 30);
  }
  rmdir(dir.c_str());
  return 0;
}
