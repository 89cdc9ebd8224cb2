// Hostile input through the engine: damaged copies of every compat image, headers that ask
// for impossible or huge sizes, zlib bombs built here, and paths that are no regular file.
// Each must give a hash or a refusal, quickly and in bounded memory, and print nothing.
// "Quickly" is 2 s of the process's CPU time, and 10 s of wall time, which on a shared
// machine also measures the neighbours but still shows a call that blocks. Sanitizer builds
// run every case but skip the time and memory bounds, which then measure the sanitizers.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "image_file.h"
#include "phash.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define GLIMMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GLIMMARK_SANITIZED 1
#endif
#endif

namespace glimmark_test {
namespace {

constexpr double kMaxCpuSeconds = 2.0;
constexpr double kMaxWallSeconds = 10.0;
constexpr long kMaxPeakGrowthMb = 200;
#ifdef GLIMMARK_SANITIZED
constexpr bool kCheckBounds = false;
#else
constexpr bool kCheckBounds = true;
#endif

std::string hostileDir() {
  std::string here = __FILE__;  // .../test/native/hostile_test.cc
  here.resize(here.rfind('/'));
  return here.substr(0, here.rfind('/')) + "/hostile";
}

long peakRssMb() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

// Sends the process's stdout and stderr to a file while alive; written() tells what
// arrived, whoever wrote it (C stdio, C++ streams or a library writing to the descriptor).
class OutputCapture {
 public:
  OutputCapture() {
    static const std::string path = scratchDir() + "/output";
    path_ = path;
    std::fflush(stdout);
    std::fflush(stderr);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    savedOut_ = ::dup(1);
    savedErr_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~OutputCapture() { restore(); }

  std::string written() {
    restore();
    const std::vector<uint8_t> bytes = readFile(path_);
    return std::string(bytes.begin(), bytes.end());
  }

 private:
  void restore() {
    if (savedOut_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(savedOut_, 1);
    ::dup2(savedErr_, 2);
    ::close(savedOut_);
    ::close(savedErr_);
    savedOut_ = savedErr_ = -1;
  }

  std::string path_;
  int savedOut_ = -1;
  int savedErr_ = -1;
};

struct Outcome {
  bool hashed = false;
  uint64_t hash = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::string output;  // what the call printed
  bool operator==(const Outcome& other) const { return hashed == other.hashed && hash == other.hash; }
};

std::string describe(const Outcome& outcome) {
  return outcome.hashed ? "hash " + std::to_string(outcome.hash) : std::string("refused");
}

// Leaves freed heap blocks of many sizes filled with `byte`, so that a decoder which reads
// memory it never wrote sees different garbage from one run to the next.
void fillFreedHeap(uint8_t byte) {
  std::vector<void*> blocks;
  for (size_t size = 16; size <= (size_t{64} << 10); size *= 2) {
    for (int i = 0; i < 2; ++i) {
      void* block = std::malloc(size);
      std::memset(block, byte, size);
      blocks.push_back(block);
    }
  }
  for (void* block : blocks) std::free(block);
}

template <typename Hash>
Outcome timed(Hash hash) {
  Outcome outcome;
  OutputCapture capture;
  const auto cpuNow = [] {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
  };
  const double cpuStart = cpuNow();
  const auto start = std::chrono::steady_clock::now();
  outcome.hashed = hash(outcome.hash);
  outcome.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  outcome.cpuSeconds = cpuNow() - cpuStart;
  outcome.output = capture.written();
  return outcome;
}

Outcome hashBuffer(const std::vector<uint8_t>& bytes) {
  return timed([&](uint64_t& hash) {
    const glimmark::ImageHash result = glimmark::hashMemory(bytes.data(), bytes.size());
    hash = result.hash;
    return result.status == glimmark::DecodeStatus::Ok;
  });
}

Outcome hashPath(const std::string& path) {
  return timed([&](uint64_t& hash) {
    ulong64 value = 0;
    const bool hashed = ph_dct_imagehash(path.c_str(), value) == 0;
    hash = value;
    return hashed;
  });
}

// Silence, and the time and memory bounds of one case, checked after it ran.
void expectWithinBounds(const Outcome& outcome, long peakBeforeMb, const std::string& label) {
  EXPECT_EQ(outcome.output, "") << label;
  if (!kCheckBounds) return;
  EXPECT_LT(outcome.cpuSeconds, kMaxCpuSeconds) << label;
  EXPECT_LT(outcome.wallSeconds, kMaxWallSeconds) << label;
  EXPECT_LT(peakRssMb() - peakBeforeMb, kMaxPeakGrowthMb) << label << ": peak resident size grew past the bound";
}

// Files above this size get fewer variants and one run from memory: they take most of the
// time, and their code paths are those of the small files.
constexpr size_t kLargeFile = 64 * 1024;

// Lengths to cut a file of `size` bytes at, and the offsets whose bytes get flipped: in
// the header, in the middle, and a spread of eight.
std::vector<size_t> cutLengths(size_t size) {
  std::vector<size_t> lengths;
  const std::vector<size_t> candidates = size > kLargeFile ? std::vector<size_t>{100, size / 2}
                                                          : std::vector<size_t>{1, 16, 100, size / 3, 2 * size / 3, size - 1};
  for (const size_t length : candidates) {
    if (length >= 1 && length < size && std::find(lengths.begin(), lengths.end(), length) == lengths.end()) {
      lengths.push_back(length);
    }
  }
  return lengths;
}

std::vector<std::vector<size_t>> flipSets(size_t size, size_t seed) {
  std::vector<size_t> spread;
  for (size_t k = 0; k < 8; ++k) spread.push_back((2 * k + 1) * size / 16);
  if (size > kLargeFile) return {{8 + seed % 56}, spread};
  return {{std::min(size - 1, 8 + seed % 56)}, {size / 2}, spread};
}

TEST(Hostile, DamagedCompatImagesGiveTheSameAnswerEveryTimeAndFromAFile) {
  const std::string dir = scratchDir();
  const std::string copy = dir + "/damaged";
  size_t cases = 0, hashed = 0;
  const long peakBefore = peakRssMb();
  for (const CompatRow& row : compatTable()) {
    struct stat st;
    const std::string source = compatImage(row.path);
    if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 2) continue;
    const std::vector<uint8_t> original = readFile(source);

    std::vector<std::pair<std::string, std::vector<uint8_t>>> variants;
    for (const size_t length : cutLengths(original.size())) {
      variants.emplace_back(row.path + " cut at " + std::to_string(length),
                            std::vector<uint8_t>(original.begin(), original.begin() + length));
    }
    for (const auto& offsets : flipSets(original.size(), row.path.size())) {
      std::vector<uint8_t> flipped = original;
      for (const size_t offset : offsets) flipped[offset] ^= 0xFF;
      variants.emplace_back(row.path + " flipped at " + std::to_string(offsets.front()), flipped);
    }

    for (const auto& [label, bytes] : variants) {
      fillFreedHeap(0x00);
      const Outcome first = hashBuffer(bytes);
      Outcome second = first;
      if (original.size() <= kLargeFile) {
        fillFreedHeap(0xFF);
        second = hashBuffer(bytes);
        EXPECT_EQ(first, second) << label << ": " << describe(first) << ", then " << describe(second);
      }
      writeFile(copy, bytes);
      const Outcome fromFile = hashPath(copy);
      EXPECT_EQ(fromFile, first) << label << ": " << describe(fromFile) << " from a file, " << describe(first)
                                 << " from memory";
      for (const Outcome& outcome : {first, second, fromFile}) expectWithinBounds(outcome, peakBefore, label);
      ++cases;
      hashed += first.hashed;
    }
  }
  std::remove(copy.c_str());
  std::cout << "hostile: " << cases << " damaged copies, " << hashed << " still hashed\n";
  EXPECT_GT(cases, 2500u);
}

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> files;
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      const std::string name = entry->d_name;
      if (name[0] != '.' && name != "README.md" && name != "generate.py") files.push_back(dir + "/" + name);
    }
    ::closedir(listing);
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Hostile, HeadersAskingForImpossibleOrHugeSizesAreRefusedAtOnce) {
  std::vector<std::string> files = filesIn(hostileDir());
  ASSERT_GT(files.size(), 25u) << "no hostile headers in " << hostileDir();
  for (const std::string& file : filesIn(compatDir() + "/images/hostile")) files.push_back(file);
  for (const std::string& file : files) {
    const long peakBefore = peakRssMb();
    for (const Outcome& outcome : {hashPath(file), hashBuffer(readFile(file))}) {
      EXPECT_FALSE(outcome.hashed) << file << " gave " << describe(outcome);
      expectWithinBounds(outcome, peakBefore, file);
    }
  }
}

TEST(Hostile, ZlibBombsStayBoundedAndAnInterlacedImageAtThePixelLimitDecodes) {
  const std::string dir = scratchDir();
  struct Bomb {
    std::string name;
    std::vector<uint8_t> bytes;
    bool decodes;
  };
  const std::vector<Bomb> bombs = {
      // 1000 x 1000 pixels need 1 MB; the stream goes on inflating to 2 GiB.
      {"png-stream-inflating-2-gib-past-a-small-image.png", grayPng(1000, 1000, false, zeroStream(uint64_t{1} << 31)), false},
      {"png-interlaced-16383x16383.png", grayPng(16383, 16383, true, zeroStream(grayImageDataBytes(16383, 16383, true))), true},
  };
  for (const Bomb& bomb : bombs) {
    const std::string path = dir + "/" + bomb.name;
    writeFile(path, bomb.bytes);
    const long peakBefore = peakRssMb();
    const Outcome outcome = hashPath(path);
    EXPECT_EQ(outcome.hashed, bomb.decodes) << bomb.name << " gave " << describe(outcome);
    expectWithinBounds(outcome, peakBefore, bomb.name);
    std::remove(path.c_str());
  }
}

TEST(Hostile, PathsThatAreNoImageFailAtOnceAndOddNamesAreJustNames) {
  const std::string dir = scratchDir();
  ASSERT_EQ(::mkfifo((dir + "/fifo.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir + "/nowhere.png").c_str(), (dir + "/dangling.png").c_str()), 0);
  ::mkdir((dir + "/folder.jpg").c_str(), 0700);
  std::string longPath = dir;
  while (longPath.size() < 10000) longPath += "/abcdefghij";

  for (const std::string& path : {dir + "/fifo.jpg", dir + "/dangling.png", dir + "/folder.jpg",
                                  std::string("/dev/zero"), longPath, std::string("")}) {
    const Outcome outcome = hashPath(path);
    EXPECT_FALSE(outcome.hashed) << path.substr(0, 100);
    expectWithinBounds(outcome, peakRssMb(), path.substr(0, 100));
  }

  // A real image under names a shell would read otherwise hashes as itself.
  const CompatRow* image = nullptr;
  for (const CompatRow& row : compatTable()) {
    if (row.format == "png" && row.expected != "0") {
      image = &row;
      break;
    }
  }
  ASSERT_NE(image, nullptr);
  const std::vector<uint8_t> bytes = readFile(compatImage(image->path));
  for (const std::string name : {"it's \"quoted\".png", "$(touch pwned).png", "`id`;rm -rf x.png", "new\nline.png",
                                 "-rf.png", " leading space.png"}) {
    const std::string path = dir + "/" + name;
    writeFile(path, bytes);
    const Outcome outcome = hashPath(path);
    EXPECT_EQ(outcome.hashed ? std::to_string(outcome.hash) : "0", image->expected) << name;
    EXPECT_EQ(outcome.output, "") << name;
  }
  EXPECT_FALSE(hashPath(dir + "/$(touch pwned).png.missing").hashed);
  struct stat st;
  EXPECT_NE(::stat((dir + "/pwned").c_str(), &st), 0) << "a name was run as a command";
}

}  // namespace
}  // namespace glimmark_test
