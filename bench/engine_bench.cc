// The engine benchmark: the hash of every large image in the compat folder, timed side by
// side with a plain decode of the same file by the same library (and with the floor any exact
// hash has: a JPEG decode at 1/8 scale, a PNG's image data inflated alone, by igzip through a
// small window as the engine inflates it and by libdeflate at once); the same for PNGs made here
// at 12 and 40 MP (RGB) and 64 MP (RGBA); the cost of a progressive JPEG after the process has
// hashed a 64 MP one, against a fresh process; and the peak memory of hashing a 12 MP JPEG and
// each PNG made here. See README.md beside this file for how to run it.
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "hash/phash.h"
#include "plain_decoders.h"

// Gathers candidate images, times the engine's hash on each against reference decoders in
// interleaved rounds, and prints a table per image class followed by a summary. The program also
// serves as its own child: main looks for two hidden modes first, and the parent starts itself
// again in one of them whenever a figure needs a fresh process, reading the numbers back through a
// pipe. Memory is measured before the timings but printed last. Results point to the candidates
// and classes they came from, so the containers holding those must stay unchanged until the
// summary is printed.
extern char** environ;

namespace glimmark_bench {

namespace {

namespace fs = std::filesystem;

// Besides selecting JPEGs for the timed tables, this is the smallest size accepted for the
// baseline JPEG whose memory is measured.
constexpr uint64_t kLargeImagePixels = 4000000;
constexpr uint64_t kLargePngPixels = 2000000;
// A target and not a limit: the baseline JPEG whose pixel count lies nearest to this, on either
// side, is the one measured.
constexpr uint64_t kPeakRssPixels = 12000000;

struct Options {
  std::string compatDir;
  // With an odd count the median is one of the measured values; with an even one it is the mean of
  // the middle two. Accepted values run from 1 to 1000.
  int runs = 11;
  std::string only;  // a substring of the paths to keep; empty keeps all
  bool compatOnly = false;  // leave out the sections on images made here
};

// What one file is compared with.
struct BenchClass {
  const char* name;
  // Used by the per-class loop over JPEG and PNG alone; the other classes hold 0 and choose their
  // file differently.
  uint64_t minimumPixels;  // for JPEG and PNG, which are timed on every file this large
  const char* plainLabel;
  std::function<bool(const std::string&)> plain;
  const char* floorLabel;  // null: no floor
  // An empty function means no floor. The timing and the row printing test this member and not the
  // label, so the two must be set or left null together.
  std::function<bool(const std::string&)> floor;
  const char* otherLabel = nullptr;  // a second reference, timed with the others; null: none
  std::function<bool(const std::string&)> other = nullptr;
};

// The two JPEG classes share their decoders and differ in name, which keeps their tables and
// summary rows apart. The loop in run tells classes apart by address, so each must remain a single
// object.
const BenchClass kBaselineJpeg{"baseline JPEG", kLargeImagePixels, "full", decodeJpegFull, "1/8", decodeJpegEighth};
const BenchClass kProgressiveJpeg{"progressive JPEG", kLargeImagePixels, "full", decodeJpegFull,
                                  "1/8", decodeJpegEighth};
const BenchClass kPng{"PNG", kLargePngPixels, "libpng", decodePngPlain, "igzip", inflatePngImageDataStreamed,
                      "deflate", inflatePngImageData};
const BenchClass kMadePng{"PNG made here", 0, "libpng", decodePngPlain, "igzip", inflatePngImageDataStreamed,
                          "deflate", inflatePngImageData};

// The formats other than JPEG and PNG, by the engine's name; null for a format this
// benchmark has no plain reader for.
const BenchClass* otherFormatClass(const std::string& format) {
  // These are static because results keep pointers to them until the summary, long after this call
  // has returned.
  static const BenchClass gif{"GIF", 0, "plain", decodeGifPlain, nullptr, nullptr};
  static const BenchClass tiff{"TIFF", 0, "plain", decodeTiffPlain, nullptr, nullptr};
  static const BenchClass webp{"WebP", 0, "plain", decodeWebpPlain, nullptr, nullptr};
  static const BenchClass bmp{"BMP", 0, "plain", decodeBmpPlain, nullptr, nullptr};
  static const BenchClass pnm{"PNM", 0, "plain", decodePnmPlain, nullptr, nullptr};
  // Only the first pair spells out its type; the others take it from there. The comparison below
  // is between a std::string and the C string, so it goes by content.
  for (const auto& [name, cls] : {std::pair{"gif", &gif}, {"tiff", &tiff}, {"webp", &webp}, {"bmp", &bmp}, {"pnm", &pnm}}) {
    if (format == name) return cls;
  }
  return nullptr;
}

struct Candidate {
  std::string relative;  // to the images folder
  std::string path;
  ImageHeader header;
  // The width is widened first, so the product is formed in 64 bits: 65536 x 65536 gives
  // 4294967296 where 32 bits would wrap to 0.
  uint64_t pixels() const { return uint64_t{header.width} * header.height; }
};

struct FileResult {
  // Borrowed, as is the class below: the vector holding the candidate must not grow, shrink or be
  // reordered while results exist.
  const Candidate* file;
  const BenchClass* cls;
  double hashMs, plainMs, floorMs;   // medians
  double plainRatio, floorRatio;     // medians of the per-round ratios
  // Both stay 0 when the class has no second reference; the printing code tests the class before
  // it shows them.
  double otherMs = 0, otherRatio = 0;
};

// The hash value is dropped, since only the time and the success matter here. A return of 0 from
// the engine counts as success.
bool hashes(const std::string& path) {
  ulong64 hash = 0;
  return ph_dct_imagehash(path.c_str(), hash) == 0;
}

// Takes a copy, so sorting leaves the caller's order alone. Needs at least one value, as there is
// no middle to read in an empty list. Eleven values give the one at index 5; four give the mean of
// those at indexes 1 and 2.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Failure is sticky: ok goes in as the state so far and can only be turned to false here, so one
// flag can cover many calls.
double millisecondsOf(const std::function<bool(const std::string&)>& run, const std::string& path, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  // The call stands on the left of the && so that it still runs, and is still timed, after an
  // earlier failure.
  ok = run(path) && ok;
  const auto stop = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::milli>(stop - start).count();
}

// One warm-up round, then `runs` rounds of hash, plain decode (and floor) in turn, so that the
// machine's drift reaches every measurement alike.
FileResult measure(const Candidate& file, const BenchClass& cls, int runs, bool& ok) {
  const std::function<bool(const std::string&)> hash = hashes;
  std::vector<double> hashMs, plainMs, floorMs, plainRatio, floorRatio, otherMs, otherRatio;
  ok = true;
  // Round -1 is the warm-up. Its times are thrown away by the continue below, but a failure in it
  // still clears ok.
  for (int round = -1; round < runs; ++round) {
    const double h = millisecondsOf(hash, file.path, ok);
    const double p = millisecondsOf(cls.plain, file.path, ok);
    const double f = cls.floor ? millisecondsOf(cls.floor, file.path, ok) : 0;
    const double o = cls.other ? millisecondsOf(cls.other, file.path, ok) : 0;
    if (round < 0) continue;
    if (cls.other) {
      otherMs.push_back(o);
      otherRatio.push_back(h / o);
    }
    hashMs.push_back(h);
    plainMs.push_back(p);
    // The ratio is taken within the round, so a slowdown that hits both sides cancels: rounds of
    // 100 over 50 ms and 120 over 60 ms both give 2.0. The median of these ratios need not equal
    // the ratio of the two median times.
    plainRatio.push_back(h / p);
    if (cls.floor) {
      floorMs.push_back(f);
      floorRatio.push_back(h / f);
    }
  }
  // The fields follow the struct's order; the two zeros are the floor's time and ratio. They are
  // filled in below only when a floor was timed, because the median cannot take the empty lists
  // left otherwise.
  FileResult result{&file, &cls, median(hashMs), median(plainMs), 0, median(plainRatio), 0};
  if (cls.floor) {
    result.floorMs = median(floorMs);
    result.floorRatio = median(floorRatio);
  }
  if (cls.other) {
    result.otherMs = median(otherMs);
    result.otherRatio = median(otherRatio);
  }
  return result;
}

// Cuts the middle out, so both the leading folder and the file's ending stay visible. For a width
// of 52, 49 characters remain beside the dots: 24 from the front and 25 from the back. The width
// must be at least 3, or the subtraction wraps.
std::string shortened(const std::string& name, size_t width) {
  if (name.size() <= width) return name;
  const size_t head = (width - 3) / 2, tail = width - 3 - head;
  return name.substr(0, head) + "..." + name.substr(name.size() - tail);
}

void printFileRow(const FileResult& r) {
  const std::string size = std::to_string(r.file->header.width) + "x" + std::to_string(r.file->header.height);
  std::printf("  %-52s %11s %8.1f %8.1f", shortened(r.file->relative, 52).c_str(), size.c_str(), r.hashMs,
              r.plainMs);
  if (r.cls->floor) {
    std::printf(" %8.1f %9.2f %9.2f", r.floorMs, r.plainRatio, r.floorRatio);
  } else {
    // Dashes fill the two floor columns at the same widths, so the rows stay aligned under the
    // shared heading.
    std::printf(" %8s %9.2f %9s", "-", r.plainRatio, "-");
  }
  if (r.cls->other) std::printf(" %8.1f %9.2f", r.otherMs, r.otherRatio);
  std::printf("\n");
}

// A null class gives the heading for a table of mixed classes, with the general labels "plain" and
// "floor" in place of a decoder's name.
void printTableHead(const BenchClass* cls) {
  const std::string plain = cls != nullptr ? cls->plainLabel : "plain";
  const std::string floor = cls != nullptr && cls->floorLabel != nullptr ? cls->floorLabel : "floor";
  std::printf("  %-52s %11s %8s %8s %8s %9s %9s", "file", "size", "hash", plain.c_str(), floor.c_str(),
              ("h/" + plain).c_str(), ("h/" + floor).c_str());
  if (cls != nullptr && cls->other) {
    const std::string other = cls->otherLabel;
    std::printf(" %8s %9s", other.c_str(), ("h/" + other).c_str());
  }
  std::printf("\n");
}

// Needs at least one ratio, for the median as well as for the maximum. The largest ratio is the
// worst, since it marks the file where the hash is slowest relative to its reference.
void printSummaryRow(const char* cls, const std::string& ratio, const std::vector<double>& ratios) {
  std::printf("  %-17s %-14s %5zu %7.2f %7.2f\n", cls, ratio.c_str(), ratios.size(), median(ratios),
              *std::max_element(ratios.begin(), ratios.end()));
}

std::vector<Candidate> scanImages(const std::string& imagesDir) {
  std::vector<Candidate> found;
  std::error_code error;
  // The overloads with an error code report failure without throwing. An images folder that cannot
  // be opened gives an empty list, and an error while advancing ends the walk with what was found
  // so far.
  for (fs::recursive_directory_iterator it(imagesDir, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    Candidate c;
    c.path = it->path().string();
    c.relative = it->path().lexically_relative(imagesDir).string();
    c.header = readImageHeader(c.path);
    // An empty format marks a file whose header was not recognised; such files are left out
    // without a message.
    if (!c.header.format.empty()) found.push_back(c);
  }
  // Directory order is unspecified, so sorting by relative path makes the tables, and the choice
  // between files of equal size, repeatable.
  std::sort(found.begin(), found.end(),
            [](const Candidate& a, const Candidate& b) { return a.relative < b.relative; });
  return found;
}

// ---- child processes

// Starts this program again with `arguments` and returns what it printed, or nothing when it
// failed.
bool runChild(const std::vector<std::string>& arguments, std::string& output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, standard output becomes the pipe's write end, so the child modes can report with
  // plain printf. The read end is of no use there and is closed.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> strings = {"/proc/self/exe"};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken after the last insertion, because a growing vector would move the
  // strings and leave them dangling. The strings must also outlive the spawn call. An empty
  // argument is passed on as an empty string, so it still counts in the child's argc.
  for (std::string& a : strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its own write end before reading: while it stays open, the read loop
  // would wait for an end of file that cannot come.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return false;
  }
  output.clear();
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
  close(pipeFds[0]);
  int status = 0;
  // Waiting comes after the pipe has been read to its end; in the other order, a child with more
  // output than the pipe holds would block on its write while the parent waited for it to exit.
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- peak memory

uint64_t vmHighWaterKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long, and strtoull skips the blanks after it and stops at the
    // unit, so "VmHWM:    5120 kB" gives 5120.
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

// The defaults describe a failed run, so the reader below can return early from any step without
// filling anything in.
struct ChildMemory {
  uint64_t hwmBeforeKb = 0, hwmAfterKb = 0;
  bool ok = false;
};

ChildMemory runPeakRssChild(const std::string& path) {
  ChildMemory memory;
  std::string text;
  if (!runChild({"--peak-rss-child", path}, text)) return memory;
  unsigned long long before = 0, after = 0;
  int ok = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %d", &before, &after, &ok) != 3) return memory;
  memory = {before, after, ok == 1};
  return memory;
}

// Each of these runs starts two processes, one idle and one hashing, so a measured file costs ten.
constexpr int kChildRuns = 5;

struct PeakMemory {
  double hwmBeforeKb = 0, hwmAfterKb = 0, idleHwmKb = 0;
  bool ok = false;
};

// The idle child shows what the program occupies by merely starting and printing. A failed child
// adds zeros to the lists, but ok then turns false and printPeakRss shows a failure line in place
// of the medians.
PeakMemory measurePeakRss(const std::string& path) {
  std::vector<double> before, after, idle;
  PeakMemory memory;
  memory.ok = true;
  for (int i = 0; i < kChildRuns; ++i) {
    const ChildMemory idleChild = runPeakRssChild("");
    const ChildMemory hashing = runPeakRssChild(path);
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

void printPeakRss(const std::string& name, const std::string& path, uint32_t width, uint32_t height,
                  const PeakMemory& m) {
  std::error_code error;
  const uintmax_t fileBytes = fs::file_size(path, error);
  // A file whose size cannot be read is shown as 0.0 MB; the size is for information and does not
  // stop the report.
  std::printf("\nPeak memory of hashing %s (%ux%u, %.1f MB)\n"
              "in fresh child processes of this program, median of %d each:\n",
              name.c_str(), width, height, error ? 0.0 : fileBytes / 1e6, kChildRuns);
  if (!m.ok) {
    std::printf("  a child failed to run or to hash the file\n");
    return;
  }
  std::printf("  VmHWM inside the hashing child, before and after the hash: %6.0f kB -> %6.0f kB: +%.0f kB\n",
              m.hwmBeforeKb, m.hwmAfterKb, m.hwmAfterKb - m.hwmBeforeKb);
  std::printf("  VmHWM at exit, the hashing child vs a child that hashes nothing:  %6.0f kB vs %6.0f kB: +%.0f kB\n",
              m.hwmAfterKb, m.idleHwmKb, m.hwmAfterKb - m.idleHwmKb);
}

// ---- progressive JPEG after a very large one

// The child mode: hash `first` once (unless empty), then `path` `runs` times, printing each
// call's time in ms and the minor page faults it took.
int sequenceChild(const std::string& first, const std::string& path, int runs, int cpu) {
  // The kernel's count covers the whole life of the process, so callers take the difference around
  // a call.
  const auto minorFaults = [] {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
  };
  // Both kinds of child run on the processor the benchmark was on when it started them, so that
  // they meet the same neighbours, and first keep it busy for a while, as hashing the large file
  // does, so that neither starts its calls on a core that is still clocking up.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  sched_setaffinity(0, sizeof one, &one);
  const auto busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  // Being volatile, the counter has to be written on every pass, so the loop does real work until
  // the time is up.
  volatile uint64_t spin = 0;
  while (std::chrono::steady_clock::now() < busyUntil) spin = spin + 1;
  if (!first.empty() && !hashes(first)) return 1;
  for (int i = 0; i < runs; ++i) {
    const long faultsBefore = minorFaults();
    bool ok = true;
    const double ms = millisecondsOf(hashes, path, ok);
    const long faults = minorFaults() - faultsBefore;
    if (!ok) return 1;
    std::printf("%.3f %ld\n", ms, faults);
  }
  return 0;
}

struct CallFigures {
  double ms = 0, faults = 0;  // medians over a child's calls
  bool ok = false;
};

CallFigures runSequenceChild(const std::string& first, const std::string& path, int runs, int cpu) {
  CallFigures figures;
  std::string text;
  if (!runChild({"--sequence-child", first, path, std::to_string(runs), std::to_string(cpu)}, text)) return figures;
  std::vector<double> ms, faults;
  double m = 0;
  long f = 0;
  // Reads one "time faults" pair per line and steps past the newline to the next. After the last
  // line sscanf finds nothing to convert, which ends the loop.
  for (const char* at = text.c_str(); std::sscanf(at, "%lf %ld", &m, &f) == 2;) {
    ms.push_back(m);
    faults.push_back(static_cast<double>(f));
    at = std::strchr(at, '\n');
    if (at == nullptr) break;
    ++at;
  }
  // A count other than the one asked for makes the whole child count as failed. As long as runs is
  // at least 1, this also keeps the medians below from getting an empty list.
  if (static_cast<int>(ms.size()) != runs) return figures;
  return {median(ms), median(faults), true};
}

struct MadeImage {
  std::string path;
  uint32_t width, height;
};

// Progressive JPEGs of 1, 4, 16 and 24 MP, each hashed in fresh children and in children that
// hashed a 64 MP one first; the rounds alternate the two so that drift hits both alike.
void measureJpegHistory(const MadeImage& large, const std::vector<MadeImage>& images, int rounds) {
  constexpr int kCalls = 9;
  std::printf("\nProgressive JPEG after a 64 MP one (%ux%u), images made here with libjpeg's simple progression\n"
              "Each child process hashes one file %d times; figures are the medians of its calls (ms, minor\n"
              "faults a call), then the median over %d rounds, fresh and \"after\" children alternating.\n",
              large.width, large.height, kCalls, rounds);
  std::printf("  %-11s %10s %10s %8s %14s %14s\n", "size", "fresh ms", "after ms", "after/fresh", "faults fresh",
              "faults after");
  // sched_getcpu returns -1 on failure, and processor 0 is used then. The number is read once, so
  // every child in this section is pinned to the same processor.
  const int cpu = std::max(0, sched_getcpu());
  for (const MadeImage& image : images) {
    std::vector<double> fresh, after, ratio, freshFaults, afterFaults;
    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
      const CallFigures a = runSequenceChild("", image.path, kCalls, cpu);
      const CallFigures b = runSequenceChild(large.path, image.path, kCalls, cpu);
      ok = ok && a.ok && b.ok;
      fresh.push_back(a.ms);
      after.push_back(b.ms);
      // A failed child reports 0 ms, which makes this ratio meaningless; ok is false by then, and
      // the row is replaced by a message below.
      ratio.push_back(b.ms / a.ms);
      freshFaults.push_back(a.faults);
      afterFaults.push_back(b.faults);
    }
    const std::string size = std::to_string(image.width) + "x" + std::to_string(image.height);
    if (!ok) {
      std::printf("  %-11s a child failed\n", size.c_str());
      continue;
    }
    std::printf("  %-11s %10.1f %10.1f %8.2f    %14.0f %14.0f\n", size.c_str(), median(fresh), median(after),
                median(ratio), median(freshFaults), median(afterFaults));
    std::fflush(stdout);
  }
}

// ---- the run

// A folder for the images the benchmark makes, removed with them at the end.
class MadeImages {
 public:
  MadeImages() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/glimmark-bench-XXXXXX";
    // mkdtemp writes the final name over the six X characters in place, so it needs the string's
    // own writable buffer. If it fails, dir_ stays empty, and that is what ok() tests.
    if (mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
  }
  ~MadeImages() {
    std::error_code ignored;
    // The test matters: with no folder made there is nothing to remove, and errors during removal
    // are ignored because a destructor has nowhere to report them.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  bool ok() const { return !dir_.empty(); }
  // Only builds a name and creates nothing. Check ok() before writing there, since without a
  // folder the result would lie directly under the root.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

int run(const Options& options) {
  const std::string imagesDir = options.compatDir + "/images";
  std::error_code error;
  if (!fs::is_directory(imagesDir, error)) {
    std::fprintf(stderr, "no compat images folder at %s (set GLIMMARK_COMPAT_DIR or pass --compat)\n",
                 imagesDir.c_str());
    return 2;
  }
  std::vector<Candidate> images = scanImages(imagesDir);
  // The filter runs before anything is chosen, so it also narrows which JPEG can be picked for the
  // memory measurement. Images made here are not affected by it.
  if (!options.only.empty()) {
    images.erase(std::remove_if(images.begin(), images.end(),
                                [&](const Candidate& c) { return c.relative.find(options.only) == std::string::npos; }),
                 images.end());
  }

  std::printf("Glimmark engine benchmark: %d interleaved rounds per file after one warm-up round.\n"
              "Times: medians in ms. Ratios: medians of the per-round ratios (hash / plain, hash / floor).\n"
              "plain: the same library decoding every row with default options (JPEG: full size; PNG: libpng).\n"
              "floor: for JPEG libjpeg-turbo at scale 1/8, which still entropy-decodes the whole file; for\n"
              "PNG igzip (ISA-L) inflating the image data alone, already in memory, through a 64 KiB window;\n"
              "deflate: libdeflate inflating the same data at once into a buffer of the image's size.\n",
              options.runs);

  // Peak memory is measured in fresh children; done first, before the timings warm anything.
  const Candidate* peakFile = nullptr;
  // The smaller count is taken from the larger, since unsigned subtraction would wrap: files of 8
  // MP and 16 MP are both 4 MP away from the target.
  auto distance = [](const Candidate& c) {
    return c.pixels() > kPeakRssPixels ? c.pixels() - kPeakRssPixels : kPeakRssPixels - c.pixels();
  };
  for (const Candidate& c : images) {
    // The trial hash stands last because it is the costly test; it runs only for a file nearer
    // than the best so far. On a tie the earlier path stays.
    if (c.header.format == "jpeg" && !c.header.progressive && c.pixels() >= kLargeImagePixels &&
        (peakFile == nullptr || distance(c) < distance(*peakFile)) && hashes(c.path)) {
      peakFile = &c;
    }
  }
  PeakMemory peakMemory;
  if (peakFile != nullptr) peakMemory = measurePeakRss(peakFile->path);
  // Declared here so that the folder outlives the children and timings that read from it; it is
  // removed when run returns.
  MadeImages made;
  // PNGs made here, photo-like: RGB at 12 and 40 MP, RGBA at 64 MP.
  struct MadePng {
    MadeImage image;
    bool alpha;
    Candidate candidate;
    PeakMemory peak;
    bool written = false;
  };
  // The paths are composed even when no folder could be made. They are used only for entries
  // marked as written, which requires made.ok() first.
  std::vector<MadePng> madePngs = {{{made.path("rgb-12mp.png"), 4240, 2832}, false, {}, {}},
                                   {{made.path("rgb-40mp.png"), 7744, 5168}, false, {}, {}},
                                   {{made.path("rgba-64mp.png"), 9792, 6528}, true, {}, {}}};
  if (!options.compatOnly && made.ok()) {
    for (MadePng& png : madePngs) {
      png.written = writeRgbPng(png.image.path, png.image.width, png.image.height, png.alpha);
      if (!png.written) continue;
      png.candidate.path = png.image.path;
      png.candidate.relative = fs::path(png.image.path).filename().string();
      png.candidate.header = readImageHeader(png.image.path);
      png.peak = measurePeakRss(png.image.path);
    }
  }

  std::vector<FileResult> results;
  // A file enters the results only if every call on it succeeded, warm-up included, so the summary
  // holds complete measurements only.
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

  // JPEG: every file of at least 4 MP; PNG: every file of at least 2 MP.
  for (const BenchClass* cls : {&kBaselineJpeg, &kProgressiveJpeg, &kPng}) {
    std::printf("\n%s, every file of at least %llu MP\n", cls->name,
                static_cast<unsigned long long>(cls->minimumPixels / 1000000));
    printTableHead(cls);
    for (const Candidate& file : images) {
      const bool jpeg = file.header.format == "jpeg";
      // Each file belongs to at most one class, and formats other than JPEG and PNG map to null,
      // so they match no pass of the outer loop.
      const BenchClass* fileClass = jpeg ? (file.header.progressive ? &kProgressiveJpeg : &kBaselineJpeg)
                                         : (file.header.format == "png" ? &kPng : nullptr);
      if (fileClass != cls || file.pixels() < cls->minimumPixels) continue;
      // Trying the hash once beforehand separates a file the engine cannot read, which is listed
      // as skipped, from a failure during the timed rounds.
      if (!hashes(file.path)) {
        std::printf("  %-52s %11s  skipped: the engine cannot read it\n", shortened(file.relative, 52).c_str(),
                    (std::to_string(file.header.width) + "x" + std::to_string(file.header.height)).c_str());
        continue;
      }
      runFile(file, *cls);
    }
  }

  if (!options.compatOnly) {
    std::printf("\nPNG made here, photo-like\n");
    printTableHead(&kMadePng);
    for (const MadePng& png : madePngs) {
      if (png.written) runFile(png.candidate, kMadePng);
    }
  }

  // The other formats: the largest file that both the engine and the plain reader read.
  std::printf("\nOther formats, the largest file of each that both sides read\n");
  printTableHead(nullptr);
  // Going through the engine's own decoder list means that a format it gains without a reference
  // reader here shows up as skipped and is not silently absent.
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
    // Largest first, and stable, so files with equal pixel counts keep their path order and the
    // choice is the same on each run.
    std::stable_sort(ofFormat.begin(), ofFormat.end(),
                     [](const Candidate* a, const Candidate* b) { return a->pixels() > b->pixels(); });
    const Candidate* chosen = nullptr;
    for (const Candidate* file : ofFormat) {
      // The search stops at the first file both sides can read; smaller files of the format are
      // then not tried.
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
  std::printf("  %-17s %-14s %5s %7s %7s\n", "class", "ratio", "files", "median", "worst");
  std::vector<const char*> order;
  // The key is the address of the class name, which suffices because results of one class share
  // the same pointer. Map order would follow addresses, so the separate list keeps the order in
  // which classes first appeared.
  std::map<const char*, std::vector<const FileResult*>> grouped;
  for (const FileResult& r : results) {
    // The lookup creates an empty group on first sight, so this test must come before the result
    // is added. It also means every name in the list has at least one result, which the front()
    // below relies on.
    if (grouped[r.cls->name].empty()) order.push_back(r.cls->name);
    grouped[r.cls->name].push_back(&r);
  }
  for (const char* name : order) {
    const std::vector<const FileResult*>& group = grouped[name];
    const BenchClass& cls = *group.front()->cls;
    std::vector<double> plainRatios, floorRatios;
    for (const FileResult* r : group) {
      plainRatios.push_back(r->plainRatio);
      // Classes without a floor contribute zeros here, and likewise for the second reference;
      // those lists are collected but not printed.
      floorRatios.push_back(r->floorRatio);
    }
    std::vector<double> otherRatios;
    for (const FileResult* r : group) otherRatios.push_back(r->otherRatio);
    printSummaryRow(name, std::string("hash/") + cls.plainLabel, plainRatios);
    if (cls.floor) printSummaryRow(name, std::string("hash/") + cls.floorLabel, floorRatios);
    if (cls.other) printSummaryRow(name, std::string("hash/") + cls.otherLabel, otherRatios);
  }

  if (!options.compatOnly && made.ok()) {
    const MadeImage large{made.path("progressive-64mp.jpg"), 9792, 6528};
    std::vector<MadeImage> sequence = {{made.path("progressive-1mp.jpg"), 1224, 816},
                                       {made.path("progressive-4mp.jpg"), 2448, 1632},
                                       {made.path("progressive-16mp.jpg"), 4896, 3264},
                                       {made.path("progressive-24mp.jpg"), 6000, 4000}};
    bool written = writeProgressiveJpeg(large.path, large.width, large.height);
    for (const MadeImage& image : sequence) {
      // The && skips the remaining writes after the first failure, and the section is then left
      // out as a whole, because every comparison depends on the large image.
      written = written && writeProgressiveJpeg(image.path, image.width, image.height);
    }
    if (written) {
      measureJpegHistory(large, sequence, 9);
    } else {
      std::printf("\nProgressive JPEG after a 64 MP one: the images could not be written\n");
    }
  }

  if (peakFile != nullptr) {
    printPeakRss(peakFile->relative, peakFile->path, peakFile->header.width, peakFile->header.height, peakMemory);
  } else {
    std::printf("\nPeak memory: no baseline JPEG of at least 4 MP that the engine reads\n");
  }
  for (const MadePng& png : madePngs) {
    if (png.written) {
      printPeakRss(std::string(png.alpha ? "an RGBA" : "an RGB") + " PNG made here", png.image.path, png.image.width,
                   png.image.height, png.peak);
    }
  }
  return 0;
}

Options parseOptions(int argc, char** argv, bool& ok) {
  Options options;
  const char* fromEnv = std::getenv("GLIMMARK_COMPAT_DIR");
  // The environment variable wins over the folder compiled in through the macro of the same name,
  // and an empty value counts as unset. A --compat argument, read later, overrides both.
  options.compatDir = fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : GLIMMARK_COMPAT_DIR;
  ok = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that needs a value but stands last matches none of the branches asking for one, so it
    // ends up as a usage error.
    const bool hasValue = i + 1 < argc;
    if (arg == "--runs" && hasValue) {
      options.runs = std::atoi(argv[++i]);
    } else if (arg == "--only" && hasValue) {
      options.only = argv[++i];
    } else if (arg == "--compat" && hasValue) {
      options.compatDir = argv[++i];
    } else if (arg == "--compat-only") {
      options.compatOnly = true;
    } else {
      ok = false;
    }
  }
  // This also catches text that is not a number, since atoi turns it into 0.
  if (options.runs < 1 || options.runs > 1000) ok = false;
  return options;
}

}  // namespace

}  // namespace glimmark_bench

int main(int argc, char** argv) {
  // The child modes are recognised before the options, which would reject their flags. The counts
  // must match what the parent passes: program, flag and path make 3, where the path may be an
  // empty string for the idle child.
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss-child") == 0) return glimmark_bench::peakRssChild(argv[2]);
  // Six arguments: program, flag, first file, file to time, number of runs and processor. The
  // first file is an empty string for a fresh child but is still passed, so the positions do not
  // shift.
  if (argc == 6 && std::strcmp(argv[1], "--sequence-child") == 0) {
    return glimmark_bench::sequenceChild(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  bool ok = false;
  const glimmark_bench::Options options = glimmark_bench::parseOptions(argc, argv, ok);
  if (!ok) {
    std::fprintf(stderr, "usage: %s [--runs N] [--only PATH_SUBSTRING] [--compat DIR] [--compat-only]\n", argv[0]);
    return 2;
  }
  return glimmark_bench::run(options);
}
