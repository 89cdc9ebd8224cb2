// The hash engine itself: the sampler against the definition, refusals, threads, and
// JPEG row skipping against a full decode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "dct_hash.h"
#include "decoder.h"
#include "image_file.h"
#include "phash.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::BoxSampler;
using glimmark::RowSink;

// unique_ptr calls its deleter only for a non-null pointer, so a failed open held in a FilePtr
// never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// The samples straight from the definition: the whole luma plane, 49-term box sums with
// clamped borders, then nearest sampling.
glimmark::SampleGrid bruteForceSamples(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, int channels) {
  std::vector<uint32_t> luma(static_cast<size_t>(w) * h);
  // Pixels are interleaved, so pixel p starts at byte p * channels.
  for (size_t p = 0; p < luma.size(); ++p) luma[p] = glimmark::lumaOf(&pixels[p * channels], channels);
  // The signed 64-bit input lets y0 - 3 go below zero and be clamped to 0 instead of wrapping. n
  // must be at least 1, since n - 1 is unsigned.
  auto clamp = [](int64_t v, uint32_t n) { return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), n - 1)); };
  glimmark::SampleGrid grid{};
  for (uint32_t j = 0; j < 32; ++j) {
    for (uint32_t i = 0; i < 32; ++i) {
      // Widened to 64 bits before the multiplication, then rounded down: for w = 50 and i = 31,
      // 1550 / 32 gives x0 = 48, whose box reaches 51 and is clamped to column 49.
      const int64_t x0 = static_cast<uint64_t>(i) * w / 32, y0 = static_cast<uint64_t>(j) * h / 32;
      uint32_t sum = 0;
      for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) sum += luma[static_cast<size_t>(clamp(y0 + dy, h)) * w + clamp(x0 + dx, w)];
      }
      grid[j][i] = sum;
    }
  }
  return grid;
}

TEST(BoxSampler, MatchesTheDefinitionOnEveryShape) {
  // With a side below 32 several samples share a source row or column: at height 3, the 32 sample
  // rows fall on only 3 rows. 31x33 sits just either side of one pixel per sample.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 50}, {50, 1}, {7, 3}, {31, 33}, {32, 32}, {100, 37}, {129, 9}, {257, 2}, {640, 480}};
  // The fixed seed gives the same pixels on every run, so a mismatch can be reproduced.
  std::mt19937 random(7);
  for (const int channels : {1, 3}) {
    for (const auto& [w, h] : sizes) {
      std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
      for (uint8_t& v : pixels) v = static_cast<uint8_t>(random());
      BoxSampler sampler;
      ASSERT_TRUE(sampler.begin(w, h, channels));
      // Rows in reverse order, each offered once: the sampler must not depend on order.
      for (uint32_t y = h; y-- > 0;) sampler.putRow(y, &pixels[static_cast<size_t>(y) * w * channels]);
      ASSERT_TRUE(sampler.complete()) << w << "x" << h;
      EXPECT_EQ(sampler.samples(), bruteForceSamples(pixels, w, h, channels)) << w << "x" << h << "x" << channels;
    }
  }
}

TEST(BoxSampler, WantsOnlyRowsNearTheSampleRows) {
  BoxSampler sampler;
  // 3200 / 32 puts the sample rows exactly 100 apart, so their 7-row boxes never overlap and the
  // wanted rows can be counted by hand.
  ASSERT_TRUE(sampler.begin(10, 3200, 1));
  std::vector<uint32_t> wanted;
  // nextWantedRow returns the first wanted row at or after its argument, and the image height once
  // there is none, which ends the loop.
  for (uint32_t y = sampler.nextWantedRow(0); y < 3200; y = sampler.nextWantedRow(y + 1)) wanted.push_back(y);
  EXPECT_EQ(wanted.size(), 32u * 7 - 3);  // rows -3 .. -1 of the first sample row clamp to row 0
  EXPECT_EQ(wanted.front(), 0u);
  // The last sample row is 31 * 3200 / 32 = 3100, and its box reaches three rows further.
  EXPECT_EQ(wanted.back(), 3100u + 3);
  EXPECT_EQ(sampler.nextWantedRow(3104), 3200u);
  // Asking for rows is not delivering them: no putRow was made, so the sampler is still
  // incomplete.
  EXPECT_FALSE(sampler.complete());
}

// The cases straddle the pixel limit: 16383 * 16383 = 268402689 is accepted both as a square and
// as a single row, and one pixel more is refused. Channel counts other than 1 and 3 are refused at
// any size.
TEST(BoxSampler, RefusesSizesOutsideTheLimits) {
  const struct {
    uint32_t w, h;
    int channels;
    bool accepted;
  } cases[] = {
      {0, 10, 1, false}, {10, 0, 3, false}, {16383, 16383, 3, true}, {16384, 16383, 3, false},
      {268402689, 1, 1, true}, {268402690, 1, 1, false}, {65500, 65500, 3, false}, {8, 8, 2, false}, {8, 8, 4, false},
  };
  for (const auto& c : cases) {
    BoxSampler sampler;
    EXPECT_EQ(sampler.begin(c.w, c.h, c.channels), c.accepted) << c.w << "x" << c.h << "x" << c.channels;
  }
}

TEST(DctHash, FlatAndTinyImagesHashToZero) {
  // With a single pixel, all 49 terms of every box clamp to it, so the whole sample grid holds one
  // value.
  for (const uint8_t value : {0, 77, 255}) {
    BoxSampler sampler;
    ASSERT_TRUE(sampler.begin(1, 1, 3));
    const uint8_t pixel[3] = {value, static_cast<uint8_t>(255 - value), 3};
    sampler.putRow(0, pixel);
    EXPECT_EQ(glimmark::dctHash(sampler.samples()), 0u);
  }
  // Constant along x: every coefficient is exactly zero, so no bit can exceed the median.
  BoxSampler stripes;
  ASSERT_TRUE(stripes.begin(64, 64, 1));
  for (uint32_t y = 0; y < 64; ++y) {
    // The brightest row is 63 * 4 = 252, so the ramp fits in a byte without wrapping.
    std::vector<uint8_t> row(64, static_cast<uint8_t>(y * 4));
    stripes.putRow(y, row.data());
  }
  // The comparison is exact because a tiny rounding residue could exceed a zero median and set a
  // bit. A vertical ramp shows up only in terms with no horizontal frequency, so none of those may
  // be among the coefficients.
  for (float c : glimmark::dctCoefficients(stripes.samples())) EXPECT_EQ(c, 0.0f);
}

// The distance is the number of ones in the XOR: 12 ^ 10 is 1100 ^ 1010 = 0110, which has two.
TEST(HammingDistance, CountsDifferingBits) {
  EXPECT_EQ(ph_hamming_distance(0, 0), 0);
  EXPECT_EQ(ph_hamming_distance(0, ~0ull), 64);
  EXPECT_EQ(ph_hamming_distance(0, 5), 2);
  EXPECT_EQ(ph_hamming_distance(12, 10), 2);
}

// A sink that accepts any size: the decoders must still refuse what the limits forbid.
class AcceptingSink : public RowSink {
 public:
  // Accepting every size means a refusal can only come from the decoder, and begun tells whether
  // it came too late.
  bool begin(uint32_t, uint32_t, int) override {
    begun = true;
    return true;
  }
  uint32_t nextWantedRow(uint32_t y) const override { return y; }
  void putRow(uint32_t, const uint8_t*) override {}
  bool begun = false;
};

// Most significant byte first, as PNG stores its integers: 13 becomes 00 00 00 0D.
void appendBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A PNG signature and a valid IHDR, nothing else.
std::vector<uint8_t> pngHeader(uint32_t width, uint32_t height) {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length counts only the IHDR data: two 4-byte sizes and five single bytes.
  appendBigEndian32(file, 13);
  // Taken after the length field, because a PNG chunk's CRC covers its type and data but not its
  // length.
  const size_t chunkStart = file.size();
  for (char c : {'I', 'H', 'D', 'R'}) file.push_back(static_cast<uint8_t>(c));
  appendBigEndian32(file, width);
  appendBigEndian32(file, height);
  for (uint8_t v : {8, 2, 0, 0, 0}) file.push_back(v);  // 8-bit RGB, not interlaced
  // The standard CRC-32, computed bit by bit: it starts from all ones and is complemented when
  // written. A wrong value would let the decoder reject the chunk as damaged, and the size check
  // would go untested.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t k = chunkStart; k < file.size(); ++k) {
    crc ^= file[k];
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  appendBigEndian32(file, ~crc);
  return file;
}

// A baseline JPEG header (SOI, DQT, SOF0, DHT, SOS) with the given size and no scan data.
std::vector<uint8_t> jpegHeader(uint16_t width, uint16_t height) {
  // The segment length 0x43 = 67 counts its own 2 bytes, the table id and the 64 entries appended
  // next.
  std::vector<uint8_t> f = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00};
  f.insert(f.end(), 64, 1);
  // SOF0 stores the height before the width, each high byte first: 16384 is written as 40 00. The
  // rest declares 8-bit samples and one component.
  f.insert(f.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
                     static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x01, 0x01, 0x11, 0x00});
  // One DC table with a single code of length 1 and one AC table likewise.
  for (uint8_t cls : {0x00, 0x10}) {
    // Length 0x14 = 20 covers itself (2), the class byte, 16 counts and one symbol. The first
    // count is 1 and the following 15 are zero.
    f.insert(f.end(), {0xFF, 0xC4, 0x00, 0x14, cls, 1});
    f.insert(f.end(), 15, 0);
    f.push_back(0);
  }
  f.insert(f.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
  return f;
}

TEST(Decoders, RefuseOversizedHeadersBeforeAskingTheSink) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool (*decode)(std::FILE*, RowSink&);
  } cases[] = {
      {"png 20000x20000", pngHeader(20000, 20000), glimmark::decodePng},
      {"png 0x10", pngHeader(0, 10), glimmark::decodePng},
      {"jpeg 65500x65500", jpegHeader(65500, 65500), glimmark::decodeJpeg},
      {"jpeg 16384x16384", jpegHeader(16384, 16384), glimmark::decodeJpeg},
  };
  for (const auto& c : cases) {
    // fmemopen takes a non-const buffer, hence the copy. It is declared before the file so that it
    // outlives the stream reading from it.
    std::vector<uint8_t> bytes = c.bytes;
    FilePtr file(fmemopen(bytes.data(), bytes.size(), "rb"));
    ASSERT_TRUE(file);
    AcceptingSink sink;
    EXPECT_FALSE(c.decode(file.get(), sink)) << c.name;
    // The telling check: these files hold no pixel data, so decoding would fail anyway. Only an
    // untouched sink shows that the header was refused first.
    EXPECT_FALSE(sink.begun) << c.name;
  }
}

TEST(ImageFile, UnreadablePathsFailAndLeaveTheHashUntouched) {
  const std::string dir = scratchDir();
  const std::string fifo = dir + "/pipe.jpg";
  // A blocking open of a pipe for reading waits for a writer, and there is none here, so the test
  // also proves that the call returns at all.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  writeFile(dir + "/empty.png", {});
  writeFile(dir + "/text.jpg", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'});
  // Picks the first JPEG row under jpeg/ that is expected to decode; substr(5) drops the prefix
  // because it is added back in front.
  const std::vector<uint8_t> jpeg = readFile(compatImage("jpeg/" + [] {
    for (const CompatRow& row : compatTable()) {
      if (row.format == "jpeg" && row.expected != "0" && row.path.rfind("jpeg/", 0) == 0) return row.path.substr(5);
    }
    return std::string();
  }()));
  writeFile(dir + "/header-only.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 40));
  writeFile(dir + "/png-header-only.png", pngHeader(64, 64));

  const std::string paths[] = {dir + "/missing.jpg", dir, fifo, dir + "/empty.png", dir + "/text.jpg",
                               dir + "/header-only.jpg", dir + "/png-header-only.png", "/dev/null"};
  for (const std::string& path : paths) {
    // A recognisable value, set afresh for each path, so that any write to the output on failure
    // is noticed.
    ulong64 hash = 12345;
    EXPECT_EQ(ph_dct_imagehash(path.c_str(), hash), -1) << path;
    EXPECT_EQ(hash, 12345u) << path;
  }
  ulong64 hash = 12345;
  EXPECT_EQ(ph_dct_imagehash(nullptr, hash), -1);
  EXPECT_EQ(hash, 12345u);
  // rmdir removes only an empty directory, so everything created above has to go first;
  // missing.jpg was never made.
  for (const char* name : {"/pipe.jpg", "/empty.png", "/text.jpg", "/header-only.jpg", "/png-header-only.png"}) {
    std::remove((dir + name).c_str());
  }
  rmdir(dir.c_str());
}

TEST(ImageFile, FormatComesFromTheBytesNotTheName) {
  const std::string png = compatImage("oddities/png-content-named-as.jpg");
  ulong64 hash = 0;
  ASSERT_EQ(ph_dct_imagehash(png.c_str(), hash), 0);
  EXPECT_NE(hash, 0u);
  // The same bytes from memory give the same hash.
  const std::vector<uint8_t> bytes = readFile(png);
  uint64_t fromMemory = 0;
  ASSERT_TRUE(glimmark::hashImageBuffer(bytes.data(), bytes.size(), fromMemory));
  EXPECT_EQ(fromMemory, hash);
}

std::vector<std::string> decodedFixtures() {
  std::vector<std::string> paths;
  for (const CompatRow& row : compatTable()) {
    if (row.expected != "0") paths.push_back(compatImage(row.path));
  }
  return paths;
}

TEST(ImageFile, ManyThreadsGiveTheSameHashesAsOne) {
  const std::vector<std::string> paths = decodedFixtures();
  std::vector<std::string> expected;
  // The reference hashes are computed on this thread before any other starts.
  for (const std::string& p : paths) expected.push_back(hashText(p));
  // Sized before the threads start, so the outer vector never moves and each thread appends only
  // to its own entry, without a lock.
  std::vector<std::vector<std::string>> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // t is captured by value because the loop goes on changing it; the captured references stay
    // valid because the threads are joined below.
    threads.emplace_back([&, t] {
      // Each thread walks the list from its own starting point, so different files overlap.
      for (size_t k = 0; k < paths.size(); ++k) results[t].push_back(hashText(paths[(k + t * 37) % paths.size()]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) {
    for (size_t k = 0; k < paths.size(); ++k) {
      // Undoes the thread's offset: with 100 paths, thread 3 starts at 111 % 100 = 11, so its
      // result 0 belongs to path 11.
      ASSERT_EQ(results[t][k], expected[(k + t * 37) % paths.size()]) << paths[(k + t * 37) % paths.size()];
    }
  }
}

// Records the rows it is given, out of a fixed set of row numbers, and wants either just
// those (so the decoder may skip the rest) or every row.
class RecordingSink : public RowSink {
 public:
  RecordingSink(std::set<uint32_t> rows, bool wantEveryRow) : rows_(std::move(rows)), everyRow_(wantEveryRow) {}
  bool begin(uint32_t width, uint32_t height, int channels) override {
    rowBytes_ = static_cast<size_t>(width) * channels;
    height_ = height;
    return true;
  }
  // Returns the first recorded row at or after y, or the height when none is left, following the
  // same convention as BoxSampler.
  uint32_t nextWantedRow(uint32_t y) const override {
    if (everyRow_) return y;
    auto it = rows_.lower_bound(y);
    return it == rows_.end() ? height_ : *it;
  }
  void putRow(uint32_t y, const uint8_t* samples) override {
    // Rows outside the set are dropped even when every row is wanted, so both modes record the
    // same keys and their maps compare directly. The bytes are copied, and rowBytes_ must already
    // have been set by begin.
    if (rows_.count(y)) recorded[y].assign(samples, samples + rowBytes_);
  }
  std::map<uint32_t, std::vector<uint8_t>> recorded;

 private:
  std::set<uint32_t> rows_;
  bool everyRow_;
  size_t rowBytes_ = 0;
  uint32_t height_ = 0;
};

TEST(JpegDecoder, SkippedRowsLeaveTheReadRowsAsAFullDecodeGivesThem) {
  size_t files = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.expected == "0") continue;
    const std::string path = compatImage(row.path);
    // The rows the hash reads: a sampler sees the header's size, then decoding stops.
    struct SizeProbe : RowSink {
      bool begin(uint32_t w, uint32_t h, int c) override {
        height = h;
        // Inverted on purpose: once the sampler accepts the size, returning false stops the
        // decode, as only the dimensions are needed.
        return !sampler.begin(w, h, c);
      }
      uint32_t nextWantedRow(uint32_t y) const override { return y; }
      void putRow(uint32_t, const uint8_t*) override {}
      BoxSampler sampler;
      uint32_t height = 0;
    } probe;
    {
      FilePtr file(glimmark::openRegularFile(path.c_str()));
      ASSERT_TRUE(file) << path;
      // The result is ignored because the probe itself cuts the decode short. If begin was never
      // reached, height stays 0 and the check for an empty set below fails.
      glimmark::decodeJpeg(file.get(), probe);
    }
    std::set<uint32_t> wanted;
    for (uint32_t y = probe.sampler.nextWantedRow(0); y < probe.height; y = probe.sampler.nextWantedRow(y + 1)) {
      wanted.insert(y);
    }
    ASSERT_FALSE(wanted.empty()) << path;
    RecordingSink skipping(wanted, false), full(wanted, true);
    for (RecordingSink* sink : {&skipping, &full}) {
      // Opened again for each sink, since a decode moves the stream's position.
      FilePtr file(glimmark::openRegularFile(path.c_str()));
      ASSERT_TRUE(glimmark::decodeJpeg(file.get(), *sink)) << path;
    }
    // Without this, two decodes that both missed the same rows would still compare equal.
    ASSERT_EQ(skipping.recorded.size(), wanted.size()) << path;
    EXPECT_TRUE(skipping.recorded == full.recorded) << path;
    ++files;
  }
  std::cout << "skip-equals-full checked on " << files << " JPEG files\n";
  // Keeps the test from passing on an empty or nearly empty selection.
  EXPECT_GT(files, 100u);
}

}  // namespace
}  // namespace glimmark_test
