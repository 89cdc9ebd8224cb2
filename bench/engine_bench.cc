// The engine benchmark: the hash of every large image in the compat folder, timed side by
// side with a plain decode of the same file by the same library, and the peak memory of
// hashing one 12 MP JPEG. See README.md beside this file for how to run it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decoders.h"
#include "phash.h"
#include "plain_decoders.h"

extern char** environ;

namespace glimmark_bench {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kLargeImagePixels = 4000000;
constexpr uint64_t kPeakRssPixels = 12000000;

struct Options {
  std::string compatDir;
  int runs = 11;
  std::string only;  // a substring of the paths to keep; empty keeps all
};

// What one file is compared with, and the targets its ratios are held to.
struct BenchClass {
  const char* name;
  const char* plainLabel;
  std::function<bool(const std::string&)> plain;
  double plainTarget;
  bool withEighth;        // also time the 1/8-scale JPEG decode
  double eighthTarget;    // 0: printed without a target
};

const BenchClass kBaselineJpeg{"baseline JPEG", "full", decodeJpegFull, 0.70, true, 1.20};
const BenchClass kProgressiveJpeg{"progressive JPEG", "full", decodeJpegFull, 1.00, true, 0};
const BenchClass kPng{"PNG", "plain", decodePngPlain, 1.05, false, 0};

// The formats other than JPEG and PNG, by the engine's name; null for a format this
// benchmark has no plain reader for.
const BenchClass* otherFormatClass(const std::string& format) {
  static const BenchClass gif{"GIF", "plain", decodeGifPlain, 1.05, false, 0};
  static const BenchClass tiff{"TIFF", "plain", decodeTiffPlain, 1.05, false, 0};
  static const BenchClass webp{"WebP", "plain", decodeWebpPlain, 1.05, false, 0};
  static const BenchClass bmp{"BMP", "plain", decodeBmpPlain, 1.05, false, 0};
  static const BenchClass pnm{"PNM", "plain", decodePnmPlain, 1.05, false, 0};
  for (const auto& [name, cls] : {std::pair{"gif", &gif}, {"tiff", &tiff}, {"webp", &webp}, {"bmp", &bmp}, {"pnm", &pnm}}) {
    if (format == name) return cls;
  }
  return nullptr;
}

struct Candidate {
  std::string relative;  // to the images folder
  std::string path;
  ImageHeader header;
  uint64_t pixels() const { return uint64_t{header.width} * header.height; }
};

struct FileResult {
  const Candidate* file;
  const BenchClass* cls;
  double hashMs, plainMs, eighthMs;        // medians
  double plainRatio, eighthRatio;          // medians of the per-round ratios
};

bool hashes(const std::string& path) {
  ulong64 hash = 0;
  return ph_dct_imagehash(path.c_str(), hash) == 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double millisecondsOf(const std::function<bool(const std::string&)>& run, const std::string& path, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run(path) && ok;
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

// One warm-up round, then `runs` rounds of hash, plain decode (and 1/8 decode) in turn, so
// that the machine's drift reaches every measurement alike.
FileResult measure(const Candidate& file, const BenchClass& cls, int runs, bool& ok) {
  const std::function<bool(const std::string&)> hash = hashes;
  std::vector<double> hashMs, plainMs, eighthMs, plainRatio, eighthRatio;
  ok = true;
  for (int round = -1; round < runs; ++round) {
    const double h = millisecondsOf(hash, file.path, ok);
    const double p = millisecondsOf(cls.plain, file.path, ok);
    const double e = cls.withEighth ? millisecondsOf(decodeJpegEighth, file.path, ok) : 0;
    if (round < 0) continue;
    hashMs.push_back(h);
    plainMs.push_back(p);
    plainRatio.push_back(h / p);
    if (cls.withEighth) {
      eighthMs.push_back(e);
      eighthRatio.push_back(h / e);
    }
  }
  FileResult result{&file, &cls, median(hashMs), median(plainMs), 0, median(plainRatio), 0};
  if (cls.withEighth) {
    result.eighthMs = median(eighthMs);
    result.eighthRatio = median(eighthRatio);
  }
  return result;
}

std::string shortened(const std::string& name, size_t width) {
  if (name.size() <= width) return name;
  const size_t head = (width - 3) / 2, tail = width - 3 - head;
  return name.substr(0, head) + "..." + name.substr(name.size() - tail);
}

void printFileRow(const FileResult& r) {
  const std::string size = std::to_string(r.file->header.width) + "x" + std::to_string(r.file->header.height);
  std::printf("  %-52s %11s %8.1f %8.1f", shortened(r.file->relative, 52).c_str(), size.c_str(), r.hashMs,
              r.plainMs);
  if (r.cls->withEighth) {
    std::printf(" %8.1f %7.2f %7.2f\n", r.eighthMs, r.plainRatio, r.eighthRatio);
  } else {
    std::printf(" %8s %7.2f %7s\n", "-", r.plainRatio, "-");
  }
}

void printTableHead() {
  std::printf("  %-52s %11s %8s %8s %8s %7s %7s\n", "file", "size", "hash", "plain", "1/8", "h/plain",
              "h/(1/8)");
}

void printSummaryRow(const char* cls, const char* ratio, const std::vector<double>& ratios, double target) {
  const double worst = *std::max_element(ratios.begin(), ratios.end());
  std::printf("  %-17s %-12s %5zu %7.2f %7.2f", cls, ratio, ratios.size(), median(ratios), worst);
  if (target > 0) {
    std::printf("   <= %.2f  %s\n", target, worst <= target ? "met" : "NOT met");
  } else {
    std::printf("   (no target)\n");
  }
}

std::vector<Candidate> scanImages(const std::string& imagesDir) {
  std::vector<Candidate> found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(imagesDir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    Candidate c;
    c.path = it->path().string();
    c.relative = it->path().lexically_relative(imagesDir).string();
    c.header = readImageHeader(c.path);
    if (!c.header.format.empty()) found.push_back(c);
  }
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.relative < b.relative; });
  return found;
}

// ---- peak memory

uint64_t vmHighWaterKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The child mode: hash one file (none when the path is empty) and print the peak resident
// size before and after.
int peakRssChild(const std::string& path) {
  const uint64_t before = vmHighWaterKb();
  const bool ok = path.empty() || hashes(path);
  const uint64_t after = vmHighWaterKb();
  std::printf("%llu %llu %d\n", static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              ok ? 1 : 0);
  return 0;
}

struct ChildMemory {
  uint64_t hwmBeforeKb = 0, hwmAfterKb = 0;
  bool ok = false;
};

ChildMemory runPeakRssChild(const std::string& path) {
  ChildMemory memory;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return memory;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::string self = "/proc/self/exe", mode = "--peak-rss-child", target = path;
  char* argv[] = {self.data(), mode.data(), target.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return memory;
  }
  char text[128] = {};
  size_t used = 0;
  ssize_t got;
  while (used + 1 < sizeof text && (got = read(pipeFds[0], text + used, sizeof text - 1 - used)) > 0) used += got;
  close(pipeFds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return memory;
  unsigned long long before = 0, after = 0;
  int ok = 0;
  if (std::sscanf(text, "%llu %llu %d", &before, &after, &ok) != 3) return memory;
  memory = {before, after, ok == 1};
  return memory;
}

constexpr int kChildRuns = 5;

struct PeakMemory {
  double hwmBeforeKb = 0, hwmAfterKb = 0, idleHwmKb = 0;
  bool ok = false;
};

PeakMemory measurePeakRss(const Candidate& file) {
  std::vector<double> before, after, idle;
  PeakMemory memory;
  memory.ok = true;
  for (int i = 0; i < kChildRuns; ++i) {
    const ChildMemory idleChild = runPeakRssChild("");
    const ChildMemory hashing = runPeakRssChild(file.path);
    memory.ok = memory.ok && idleChild.ok && hashing.ok;
    before.push_back(hashing.hwmBeforeKb);
    after.push_back(hashing.hwmAfterKb);
    idle.push_back(idleChild.hwmAfterKb);
  }
  memory.hwmBeforeKb = median(before);
  memory.hwmAfterKb = median(after);
  memory.idleHwmKb = median(idle);
  return memory;
}

void printPeakRss(const Candidate& file, const PeakMemory& m) {
  std::printf("\nPeak memory of hashing %s (%ux%u)\n"
              "in fresh child processes of this program, median of %d each:\n",
              file.relative.c_str(), file.header.width, file.header.height, kChildRuns);
  if (!m.ok) {
    std::printf("  a child failed to run or to hash the file\n");
    return;
  }
  std::printf("  VmHWM inside the hashing child, before and after the hash: %6.0f kB -> %6.0f kB: +%.0f kB\n",
              m.hwmBeforeKb, m.hwmAfterKb, m.hwmAfterKb - m.hwmBeforeKb);
  std::printf("  VmHWM at exit, the hashing child vs a child that hashes nothing:  %6.0f kB vs %6.0f kB: +%.0f kB\n",
              m.hwmAfterKb, m.idleHwmKb, m.hwmAfterKb - m.idleHwmKb);
  const double growth = std::max(m.hwmAfterKb - m.hwmBeforeKb, m.hwmAfterKb - m.idleHwmKb);
  std::printf("  target: <= 8192 kB above the baseline: %s\n", growth <= 8192 ? "met" : "NOT met");
}

// ---- the run

int run(const Options& options) {
  const std::string imagesDir = options.compatDir + "/images";
  std::error_code error;
  if (!fs::is_directory(imagesDir, error)) {
    std::fprintf(stderr, "no compat images folder at %s (set GLIMMARK_COMPAT_DIR or pass --compat)\n",
                 imagesDir.c_str());
    return 2;
  }
  std::vector<Candidate> images = scanImages(imagesDir);
  if (!options.only.empty()) {
    images.erase(std::remove_if(images.begin(), images.end(),
                                [&](const Candidate& c) { return c.relative.find(options.only) == std::string::npos; }),
                 images.end());
  }

  std::printf("Glimmark engine benchmark: %d interleaved rounds per file after one warm-up round.\n"
              "Times: medians in ms. Ratios: medians of the per-round ratios (hash / plain, hash / 1/8).\n"
              "plain: the same library decoding every row with default options (JPEG: full size).\n"
              "1/8: libjpeg-turbo at scale 1/8, which still entropy-decodes the whole file.\n",
              options.runs);

  // Peak memory is measured in fresh children; done first, before the timings warm anything.
  const Candidate* peakFile = nullptr;
  auto distance = [](const Candidate& c) {
    return c.pixels() > kPeakRssPixels ? c.pixels() - kPeakRssPixels : kPeakRssPixels - c.pixels();
  };
  for (const Candidate& c : images) {
    if (c.header.format == "jpeg" && !c.header.progressive && c.pixels() >= kLargeImagePixels &&
        (peakFile == nullptr || distance(c) < distance(*peakFile)) && hashes(c.path)) {
      peakFile = &c;
    }
  }
  PeakMemory peakMemory;
  if (peakFile != nullptr) peakMemory = measurePeakRss(*peakFile);

  std::vector<FileResult> results;
  auto runFile = [&](const Candidate& file, const BenchClass& cls) {
    bool ok = true;
    const FileResult r = measure(file, cls, options.runs, ok);
    if (!ok) {
      std::printf("  %-52s a run failed; left out\n", shortened(file.relative, 52).c_str());
      return;
    }
    printFileRow(r);
    std::fflush(stdout);
    results.push_back(r);
  };

  // JPEG and PNG: every file of at least 4 MP.
  for (const BenchClass* cls : {&kBaselineJpeg, &kProgressiveJpeg, &kPng}) {
    std::printf("\n%s, every file of at least 4 MP\n", cls->name);
    printTableHead();
    for (const Candidate& file : images) {
      const bool jpeg = file.header.format == "jpeg";
      const BenchClass* fileClass = jpeg ? (file.header.progressive ? &kProgressiveJpeg : &kBaselineJpeg)
                                         : (file.header.format == "png" ? &kPng : nullptr);
      if (fileClass != cls || file.pixels() < kLargeImagePixels) continue;
      if (!hashes(file.path)) {
        std::printf("  %-52s %11s  skipped: the engine cannot read it\n", shortened(file.relative, 52).c_str(),
                    (std::to_string(file.header.width) + "x" + std::to_string(file.header.height)).c_str());
        continue;
      }
      runFile(file, *cls);
    }
  }

  // The other formats: the largest file that both the engine and the plain reader read.
  std::printf("\nOther formats, the largest file of each that both sides read\n");
  printTableHead();
  for (const glimmark::Decoder& decoder : glimmark::decoders()) {
    const std::string format = decoder.name;
    if (format == "jpeg" || format == "png") continue;
    const BenchClass* found = otherFormatClass(format);
    if (found == nullptr) {
      std::printf("  %-52s skipped: no plain reader in this benchmark\n", format.c_str());
      continue;
    }
    const BenchClass& cls = *found;
    std::vector<const Candidate*> ofFormat;
    for (const Candidate& file : images) {
      if (file.header.format == format && file.header.plainReadable) ofFormat.push_back(&file);
    }
    std::stable_sort(ofFormat.begin(), ofFormat.end(),
                     [](const Candidate* a, const Candidate* b) { return a->pixels() > b->pixels(); });
    const Candidate* chosen = nullptr;
    for (const Candidate* file : ofFormat) {
      if (hashes(file->path) && cls.plain(file->path)) {
        chosen = file;
        break;
      }
    }
    if (chosen == nullptr) {
      std::printf("  %-52s skipped: the engine reads none of its %zu files yet\n", cls.name, ofFormat.size());
      continue;
    }
    runFile(*chosen, cls);
  }

  std::printf("\nSummary per class (ratio: median and worst of the files)\n");
  std::printf("  %-17s %-12s %5s %7s %7s   %s\n", "class", "ratio", "files", "median", "worst", "target");
  std::vector<const char*> order;
  std::map<const char*, std::vector<const FileResult*>> grouped;
  for (const FileResult& r : results) {
    if (grouped[r.cls->name].empty()) order.push_back(r.cls->name);
    grouped[r.cls->name].push_back(&r);
  }
  for (const char* name : order) {
    const std::vector<const FileResult*>& group = grouped[name];
    const BenchClass& cls = *group.front()->cls;
    std::vector<double> plainRatios, eighthRatios;
    for (const FileResult* r : group) {
      plainRatios.push_back(r->plainRatio);
      eighthRatios.push_back(r->eighthRatio);
    }
    printSummaryRow(name, cls.withEighth ? "hash/full" : "hash/plain", plainRatios, cls.plainTarget);
    if (cls.withEighth) printSummaryRow(name, "hash/(1/8)", eighthRatios, cls.eighthTarget);
  }

  if (peakFile != nullptr) {
    printPeakRss(*peakFile, peakMemory);
  } else {
    std::printf("\nPeak memory: no baseline JPEG of at least 4 MP that the engine reads\n");
  }
  return 0;
}

Options parseOptions(int argc, char** argv, bool& ok) {
  Options options;
  const char* fromEnv = std::getenv("GLIMMARK_COMPAT_DIR");
  options.compatDir = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : GLIMMARK_COMPAT_DIR;
  ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--runs" && hasValue) {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--only" && hasValue) {
      options.only = argv[++i];
    } else if (arg == "--compat" && hasValue) {
      options.compatDir = argv[++i];
    } else {
      ok = false;
    }
  }
  if (options.runs < 1 || options.runs > 1000) ok = false;
  return options;
}

}  // namespace

}  // namespace glimmark_bench

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss-child") == 0) return glimmark_bench::peakRssChild(argv[2]);
  bool ok = false;
  const glimmark_bench::Options options = glimmark_bench::parseOptions(argc, argv, ok);
  if (!ok) {
    std::fprintf(stderr, "usage: %s [--runs N] [--only PATH_SUBSTRING] [--compat DIR]\n", argv[0]);
    return 2;
  }
  return glimmark_bench::run(options);
}
