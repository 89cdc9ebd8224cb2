// The figures behind PNG's per-byte allowances, and what crafted PNGs cost now.
//
// First, for every compat PNG: the bytes of its image's chunks (what buys budget), the bytes it
// inflates to (work) and what the fast path holds for it (memory), each as a ratio to those bytes,
// and the ratio beyond the floor that every file gets; the file with the highest of each ends the
// table. Then each crafted case in a fresh process: its size, the path it took, the status, the
// peak resident size and the CPU time. Nothing is asserted.
//
//   png_allowances [compat dir]    (built with -DGLIMMARK_BENCH=ON, into build-native/bench)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "compat_files.h"
#include "decode_limits.h"
#include "formats/png/png_decoder.h"
#include "image_file.h"

#include <libdeflate.h>

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
void putBe32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

using glimmark_bench::readFile;

// What a PNG file's chunks say: the bytes that buy budget (the file up to IEND, its metadata
// chunks left out), the inflated image and the image data.
struct Weighed {
  bool png = false;
  uint64_t budgetBytes = 0, inflated = 0, imageData = 0;
  uint32_t width = 0, height = 0;
};

Weighed weigh(const Bytes& f) {
  Weighed w;
  if (f.size() < 33 || std::memcmp(f.data(), "\x89PNG\r\n\x1A\n", 8) != 0 || std::memcmp(&f[12], "IHDR", 4) != 0) {
    return w;
  }
  w.png = true;
  w.width = be32(&f[16]);
  w.height = be32(&f[20]);
  static const unsigned kSamples[] = {1, 0, 3, 1, 2, 0, 4};
  const unsigned bits = f[24] * (f[25] < 7 ? kSamples[f[25]] : 0);
  const auto rowBytes = [&](uint64_t columns) { return (columns * bits + 7) / 8 + 1; };
  if (f[28] == 1) {
    static const uint32_t kAdam7[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                          {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
    for (const auto& p : kAdam7) {
      const uint64_t columns = w.width > p[0] ? (w.width - p[0] + p[1] - 1) / p[1] : 0;
      const uint64_t rows = w.height > p[2] ? (w.height - p[2] + p[3] - 1) / p[3] : 0;
      if (columns > 0) w.inflated += rows * rowBytes(columns);
    }
  } else {
    w.inflated = uint64_t{w.height} * rowBytes(w.width);
  }
  uint64_t metadata = 0, end = f.size();
  for (uint64_t at = 8; at + 12 <= f.size();) {
    const uint64_t length = be32(&f[at]);
    if (length > f.size() - at - 12) break;
    if (std::memcmp(&f[at + 4], "IEND", 4) == 0) {
      end = at + 12;
      break;
    }
    if (std::memcmp(&f[at + 4], "IDAT", 4) == 0) w.imageData += length;
    if ((f[at + 4] & 0x20) != 0 && std::memcmp(&f[at + 4], "tRNS", 4) != 0) metadata += 12 + length;
    at += 12 + length;
  }
  w.budgetBytes = end - std::min(end, metadata);
  return w;
}

struct Ratio {
  double value = 0;
  std::string file;
};

void calibrate(const std::string& dir) {
  const double memoryFloor = double(glimmark::kMemoryAllowance.floor), workFloor = double(glimmark::kWorkAllowance.floor);
  Ratio work, memory, workBeyond, memoryBeyond, workLarge, memoryLarge;
  int files = 0;
  std::printf("%-72s %10s %11s %6s %6s\n", "compat PNG", "bytes", "inflated", "work", "memory");
  for (const auto& [path, format] : glimmark_bench::compatFiles(dir)) {
    if (format != "png") continue;
    const Weighed w = weigh(readFile(dir + "/images/" + path));
    if (!w.png || w.budgetBytes == 0 || w.inflated == 0 || !glimmark::sizeWithinLimits(w.width, w.height)) continue;
    ++files;
    // The fast path's figure: the image data and the inflated image, a row and 5 bytes a row.
    const double held = double(w.imageData + w.inflated + uint64_t{w.width} * 3 + uint64_t{w.height} * 5 + 65536);
    const double bytes = double(w.budgetBytes);
    const auto keep = [&](Ratio& r, double value) {
      if (value > r.value) r = {value, path};
    };
    keep(work, double(w.inflated) / bytes);
    keep(memory, held / bytes);
    // The images the per-byte part is for: those of 4 MP or more, where it, not the floor, decides.
    if (uint64_t{w.width} * w.height >= 4000000) {
      keep(workLarge, double(w.inflated) / bytes);
      keep(memoryLarge, held / bytes);
    }
    keep(workBeyond, (double(w.inflated) - workFloor) / bytes);
    keep(memoryBeyond, (held - memoryFloor) / bytes);
    std::printf("%-72s %10llu %11llu %6.1f %6.1f\n", path.c_str(), (unsigned long long)w.budgetBytes,
                (unsigned long long)w.inflated, double(w.inflated) / bytes, held / bytes);
  }
  std::printf("\n%d compat PNGs. Highest ratios to the bytes that buy budget:\n", files);
  std::printf("  work (inflated bytes):            %8.1f  %s\n", work.value, work.file.c_str());
  std::printf("  memory (the fast path's figure):  %8.1f  %s\n", memory.value, memory.file.c_str());
  std::printf("  work, images of 4 MP or more:     %8.1f  %s\n", workLarge.value, workLarge.file.c_str());
  std::printf("  memory, images of 4 MP or more:   %8.1f  %s\n", memoryLarge.value, memoryLarge.file.c_str());
  std::printf("  work beyond the %3.0f MiB floor:    %8.2f  %s\n", workFloor / 1048576, workBeyond.value,
              workBeyond.value > 0 ? workBeyond.file.c_str() : "(every file is within the floor)");
  std::printf("  memory beyond the %3.0f MiB floor:  %8.2f  %s\n", memoryFloor / 1048576, memoryBeyond.value,
              memoryBeyond.value > 0 ? memoryBeyond.file.c_str() : "(every file is within the floor)");
}

// ---------------------------------------------------------------------------------------------
// Crafted files

// Deflate's bits, least significant first; Huffman codes go most significant bit first.
struct BitWriter {
  Bytes bytes;
  uint32_t bits = 0;
  int count = 0;
  void put(uint32_t value, int n) {
    bits |= value << count;
    count += n;
    while (count >= 8) {
      bytes.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  void code(uint32_t value, int n) {
    uint32_t reversed = 0;
    for (int i = 0; i < n; ++i) reversed |= ((value >> i) & 1) << (n - 1 - i);
    put(reversed, n);
  }
};

// n zero bytes in one fixed-code block: a literal zero, then copies of 258 at distance 1.
Bytes zeroStream(uint64_t n, bool goodChecksum = true) {
  BitWriter s;
  s.bytes = {0x78, 0x01};
  s.put(0b011, 3);
  s.code(0b00110000, 8);
  uint64_t left = n - 1;
  for (; left >= 258; left -= 258) {
    s.code(0b11000101, 8);
    s.code(0, 5);
  }
  for (; left > 0; --left) s.code(0b00110000, 8);
  s.code(0, 7);
  if (s.count > 0) s.put(0, 8 - s.count);
  putBe32(s.bytes, static_cast<uint32_t>(n % 65521) << 16 | (goodChecksum ? 1 : 2));
  return s.bytes;
}

void chunk(Bytes& png, const char* type, const Bytes& data) {
  putBe32(png, static_cast<uint32_t>(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  putBe32(png, static_cast<uint32_t>(libdeflate_crc32(0, &png[start], data.size() + 4)));
}

// A PNG of zeros: `bytesPerPixel` 1 (gray), 3 (RGB) or 4 (RGBA), then `tail` zero bytes after IEND.
Bytes zeroPng(uint32_t width, uint32_t height, unsigned bytesPerPixel, uint64_t tail, bool goodChecksum = true) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes fields;
  putBe32(fields, width);
  putBe32(fields, height);
  const uint8_t colourType = bytesPerPixel == 1 ? 0 : bytesPerPixel == 3 ? 2 : 6;
  fields.insert(fields.end(), {8, colourType, 0, 0, 0});
  chunk(png, "IHDR", fields);
  chunk(png, "IDAT", zeroStream(uint64_t{height} * (uint64_t{width} * bytesPerPixel + 1), goodChecksum));
  chunk(png, "IEND", {});
  png.resize(png.size() + tail, 0);
  return png;
}

struct Case {
  const char* name;
  std::function<Bytes()> make;  // made just before its run, so that no child inherits the others
  int atOnce = 1;               // hashes of the file on that many threads at once
};

// Hashes the file in a child process and prints what it cost there.
void run(const Case& c, const std::string& path, double baselineMb) {
  uint64_t size = 0;
  {
    const Bytes file = c.make();
    size = file.size();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  }
  malloc_trim(0);
  int pipefd[2];
  if (pipe(pipefd) != 0) return;
  const pid_t child = fork();
  if (child == 0) {
    close(pipefd[0]);
    std::vector<glimmark::ImageHash> results(c.atOnce);
    std::vector<glimmark::PngDecodeCounts> counts(c.atOnce);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.atOnce; ++i) {
      threads.emplace_back([&, i] {
        results[i] = glimmark::hashFile(path.c_str());
        counts[i] = glimmark::pngDecodeCounts();
      });
    }
    for (std::thread& t : threads) t.join();
    char line[256];
    const char* route = counts[0].fastInflates > 0 ? (counts[0].libpngReads > 0 ? "fast+libpng" : "fast path")
                                                   : (counts[0].libpngReads > 0 ? "libpng" : "refused from IHDR");
    std::snprintf(line, sizeof line, "%s %s %s", route, glimmark::statusName(results[0].status),
                  glimmark::damageName(results[0].warnings.worst()));
    if (write(pipefd[1], line, std::strlen(line) + 1) < 0) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  char line[256] = {};
  if (read(pipefd[0], line, sizeof line - 1) < 0) line[0] = 0;
  close(pipefd[0]);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                     usage.ru_stime.tv_usec / 1e6;
  std::printf("%-58s %2d %9.1f  %-36s %8.1f %7.2f\n", c.name, c.atOnce, size / 1e6, line,
              usage.ru_maxrss / 1024.0 - baselineMb, cpu);
  std::fflush(stdout);
  unlink(path.c_str());
}

void crafted() {
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/png_allowances_" +
                           std::to_string(getpid()) + ".png";
  // A child that hashes a 1 x 1 file: the resident size every case starts from.
  const Case baseline{"1 x 1 gray (the baseline)", [] { return zeroPng(1, 1, 1, 0); }};
  std::printf("\nCrafted files, each in a fresh process (peak RSS above that of a 1 x 1 file; dense files given by path):\n");
  std::printf("%-58s %2s %9s  %-36s %8s %7s\n", "case", "n", "MB", "path, status, damage", "peak MB", "CPU s");
  run(baseline, path, 0);
  struct rusage self {};
  getrusage(RUSAGE_CHILDREN, &self);
  const double baselineMb = self.ru_maxrss / 1024.0;
  const Case cases[] = {
      {"16383^2 gray zeros, 2 MB after IEND", [] { return zeroPng(16383, 16383, 1, 2u << 20); }},
      {"16383^2 gray zeros, 10 MB after IEND", [] { return zeroPng(16383, 16383, 1, 10u << 20); }},
      {"16383^2 gray zeros, 2 MB after IEND, 8 at once", [] { return zeroPng(16383, 16383, 1, 2u << 20); }, 8},
      {"16383^2 RGBA zeros (1.07 GB), 34 MB after IEND", [] { return zeroPng(16383, 16383, 4, 34u << 20); }},
      {"11000^2 gray zeros (121 MB inflated: streamed)", [] { return zeroPng(11000, 11000, 1, 0); }},
      {"11000^2 gray zeros, wrong Adler-32", [] { return zeroPng(11000, 11000, 1, 0, false); }},
      {"12000^2 gray zeros (144 MB inflated: streamed)", [] { return zeroPng(12000, 12000, 1, 0); }},
      {"12000^2 gray zeros, wrong Adler-32", [] { return zeroPng(12000, 12000, 1, 0, false); }},
      {"8000 x 6000 RGB zeros (144 MB) with 40 MB after IEND", [] { return zeroPng(8000, 6000, 3, 40u << 20); }},
  };
  for (const Case& c : cases) run(c, path, baselineMb);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : GLIMMARK_COMPAT_DIR;
  calibrate(dir);
  crafted();
  return 0;
}
