// A progressive JPEG's coefficients in memory the process kept: what that memory held before
// must not show. Every progressive compat JPEG, whole and cut short (where the rows no scan
// reached are the zeros libjpeg's arrays start with), decodes to the same rows in a kept block
// full of garbage as in a fresh one, whose memory comes zeroed from the system.
// And the size of that memory is known from the header alone, before the decode.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image_file.h"
#include "large_buffer.h"
#include "memory_budget.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::LargeBuffer;

struct Decoded {
  DecodeStatus status = DecodeStatus::CannotOpen;
  RowDigestSink rows;
  bool reusedGarbage = false;  // the decode took the block of garbage and gave it back
};

// Decodes with nothing kept, or, when `dirty` is set, with only a block full of garbage kept, as
// large as the memory limit allows.
Decoded decodeAfterGarbage(const Bytes& jpeg, bool dirty) {
  Decoded decoded;
  LargeBuffer::setKeptBound(0);
  LargeBuffer::setKeptBound(LargeBuffer::kUnbounded);
  if (dirty) {
    const size_t garbageBytes = static_cast<size_t>(glimmark::MemoryReservation::limit()) / (2 << 20) * (2 << 20);
    LargeBuffer garbage(garbageBytes);
    std::memset(garbage.data(), 0xA5, garbageBytes);
  }
  const uint64_t reused = LargeBuffer::counts().reused;
  decoded.status = decodeBytes("jpeg", jpeg, decoded.rows);
  decoded.reusedGarbage = dirty && LargeBuffer::counts().reused == reused + 1;
  return decoded;
}

TEST(JpegCoefficientMemory, WhatTheKeptMemoryHeldDoesNotShow) {
  size_t decoded[2] = {0, 0};  // whole files, and files cut short, that decode
  size_t reused = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.path.find("progressive") == std::string::npos || row.expected == "0") continue;
    const Bytes whole = readFile(compatImage(row.path));
    for (const size_t kept : {whole.size(), whole.size() / 2, whole.size() / 5}) {
      const Bytes jpeg(whole.begin(), whole.begin() + kept);
      const Decoded fresh = decodeAfterGarbage(jpeg, false);
      const Decoded dirty = decodeAfterGarbage(jpeg, true);
      SCOPED_TRACE(row.path + ", " + std::to_string(kept) + " of " + std::to_string(whole.size()) + " bytes");
      // A file cut short may still fail (a marker cut in half, say), but alike both times.
      ASSERT_EQ(dirty.status, fresh.status);
      EXPECT_EQ(dirty.rows.digests, fresh.rows.digests);
      if (fresh.status == DecodeStatus::Ok) ++decoded[kept == whole.size() ? 0 : 1];
      // Coefficients larger than the bound take a block of their own.
      if (dirty.reusedGarbage) ++reused;
    }
  }
  EXPECT_GT(decoded[0], 15u) << "whole files";
  EXPECT_GT(decoded[1], 15u) << "files cut short";
  EXPECT_GT(reused, 40u) << "decodes that took the block of garbage";
}

struct Component {
  uint8_t h, v;  // sampling factors
};

// A JPEG file up to its first scan, without scan data: SOI, the segments of `before`, a frame
// header of kind `sof` (0xC0 baseline, 0xC2 progressive, ...), and a scan header over the first
// `inScan` components.
Bytes jpegUpToFirstScan(uint8_t sof, uint16_t width, uint16_t height, const std::vector<Component>& components,
                        size_t inScan, const Bytes& before = {}, uint8_t precision = 8) {
  Bytes f = {0xFF, 0xD8};
  f = f + before;
  f.insert(f.end(), {0xFF, sof});
  putBe16(f, static_cast<uint32_t>(8 + 3 * components.size()));
  f.push_back(precision);
  putBe16(f, height);
  putBe16(f, width);
  f.push_back(static_cast<uint8_t>(components.size()));
  for (size_t c = 0; c < components.size(); ++c) {
    f.insert(f.end(), {static_cast<uint8_t>(c + 1), static_cast<uint8_t>(components[c].h << 4 | components[c].v), 0});
  }
  f.insert(f.end(), {0xFF, 0xDA});
  putBe16(f, static_cast<uint32_t>(6 + 2 * inScan));
  f.push_back(static_cast<uint8_t>(inScan));
  for (size_t c = 0; c < inScan; ++c) f.insert(f.end(), {static_cast<uint8_t>(c + 1), 0x00});
  const bool progressive = sof == 0xC2;
  f.insert(f.end(), {0, static_cast<uint8_t>(progressive ? 0 : 63), 0});  // a first DC scan, or every coefficient
  return f;
}

// `count` segments of kind `marker`, each of `length` bytes with its length field.
Bytes segments(uint8_t marker, size_t count, uint16_t length) {
  Bytes out;
  for (size_t n = 0; n < count; ++n) {
    out.insert(out.end(), {0xFF, marker});
    putBe16(out, length);
    out.insert(out.end(), length - 2, 0x20);
  }
  return out;
}

TEST(JpegCoefficientMemory, TheHeaderSaysWhatTheArraysTake) {
  const std::vector<Component> yuv420 = {{2, 2}, {1, 1}, {1, 1}}, yuv422 = {{2, 1}, {1, 1}, {1, 1}};
  const std::vector<Component> yuv444 = {{1, 1}, {1, 1}, {1, 1}};
  // 227 x 149 at 4:2:0: luma 29 x 19 blocks, padded to 30 x 20 for its 2 x 2 sampling; each
  // chroma 15 x 10. 900 blocks of 64 two-byte coefficients.
  constexpr uint64_t k420 = (30 * 20 + 2 * 15 * 10) * 128;
  const struct {
    const char* name;
    Bytes file;
    uint64_t bytes;
  } cases[] = {
      {"baseline, one scan of every component", jpegUpToFirstScan(0xC0, 227, 149, yuv420, 3), 0},
      {"extended sequential, one scan", jpegUpToFirstScan(0xC1, 227, 149, yuv420, 3), 0},
      {"progressive 4:2:0", jpegUpToFirstScan(0xC2, 227, 149, yuv420, 3), k420},
      {"progressive 4:2:0 whose first scan is of luma alone", jpegUpToFirstScan(0xC2, 227, 149, yuv420, 1), k420},
      {"baseline with a scan per component, which libjpeg buffers whole", jpegUpToFirstScan(0xC0, 227, 149, yuv420, 1),
       k420},
      // Luma 5 x 3 blocks, padded to 6 x 3; chroma 3 x 3 each.
      {"progressive 4:2:2, 33 x 17", jpegUpToFirstScan(0xC2, 33, 17, yuv422, 3), (6 * 3 + 2 * 3 * 3) * 128},
      {"progressive gray, 100 x 50", jpegUpToFirstScan(0xC2, 100, 50, {{1, 1}}, 1), 13 * 7 * 128},
      {"progressive CMYK, 16 x 16", jpegUpToFirstScan(0xC2, 16, 16, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, 4), 4 * 4 * 128},
      // Segments libjpeg does not read are seeked past, not read.
      {"progressive behind 256 KB of APP1 segments",
       jpegUpToFirstScan(0xC2, 227, 149, yuv420, 3, segments(0xE1, 4, 65535)), k420},
      // The reads stop after the first MiB, whatever the segments still claim.
      {"progressive whose frame header lies past a MiB of small segments",
       jpegUpToFirstScan(0xC2, 227, 149, yuv420, 3, segments(0xFE, 11000, 100)), 0},
      // What the decoder refuses before it holds the arrays holds nothing.
      {"progressive past the pixel limit", jpegUpToFirstScan(0xC2, 16384, 16384, {{1, 1}}, 1), 0},
      {"progressive past the memory budget, 1.5 GB of coefficients",
       jpegUpToFirstScan(0xC2, 16000, 16000, yuv444, 3), 0},
      {"two components", jpegUpToFirstScan(0xC2, 64, 64, {{1, 1}, {1, 1}}, 2), 0},
      {"12-bit samples", jpegUpToFirstScan(0xC2, 64, 64, yuv444, 3, {}, 12), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glimmark::memoryToDecode(c.file.data(), c.file.size()), c.bytes) << c.name;
  }
  // A file cut before its first scan header, or inside its frame header, has no arrays to take.
  // (Cut inside the scan header, it has: libjpeg reads the end it makes up as the last fields,
  // and allocates the arrays before it finds them wrong.)
  const Bytes whole = jpegUpToFirstScan(0xC2, 227, 149, yuv420, 3);
  const size_t scanHeader = 2 + 6 + 2 * 3;
  EXPECT_EQ(glimmark::memoryToDecode(whole.data(), whole.size() - 3), k420);
  for (const size_t cut : {whole.size() - scanHeader, size_t{10}, size_t{3}}) {
    EXPECT_EQ(glimmark::memoryToDecode(whole.data(), cut), 0u) << "cut to " << cut << " bytes";
  }
}

// Every compat JPEG decoded with nothing kept, which then keeps the block of its coefficients (1 MiB
// or more come from a LargeBuffer, in whole huge pages): that block is what the header said.
TEST(JpegCoefficientMemory, TheDecodeTakesWhatTheHeaderSaid) {
  constexpr size_t kHugePage = size_t{2} << 20;
  size_t heavy = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg") continue;
    const std::string path = compatImage(row.path);
    const uint64_t said = glimmark::memoryToDecode(path.c_str());
    LargeBuffer::setKeptBound(0);
    LargeBuffer::setKeptBound(LargeBuffer::kUnbounded);
    glimmark::hashFile(path.c_str());
    const size_t kept = LargeBuffer::kept();
    if (said > 0 && said < LargeBuffer::kSmallest) continue;  // from the ordinary allocator
    EXPECT_EQ(kept, (said + kHugePage - 1) / kHugePage * kHugePage) << row.path << ": the header said " << said;
    if (said > 0) ++heavy;
  }
  EXPECT_GT(heavy, 15u);
}

}  // namespace
}  // namespace glimmark_test
