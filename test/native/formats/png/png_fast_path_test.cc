// The PNG fast path against libpng: for every compat PNG libpng decodes, the fast path gives
// the same rows or declines; for each kind of damage, built here from a good file, it declines,
// or answers as libpng does from the one inflate, and the decoder gives what libpng alone gives.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "byte_order.h"
#include "hash/dct_hash.h"
#include "formats/png/png_decoder.h"
#include "image_file.h"
#include "large_buffer.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::ImageSource;

std::optional<DecodeStatus> fastOnly(const Bytes& file, glimmark::RowSink& sink) {
  ImageSource source = ImageSource::ofMemory(file.data(), file.size());
  return glimmark::decodePngFastOnly(source, sink);
}

DecodeStatus streaming(const Bytes& file, glimmark::RowSink& sink) {
  ImageSource source = ImageSource::ofMemory(file.data(), file.size());
  return glimmark::decodePngStreaming(source, sink);
}

// The rows and columns the hash reads of an image of this size.
void samplerReads(uint32_t width, uint32_t height, int channels, std::set<uint32_t>& rows,
                  std::vector<uint32_t>& columns) {
  glimmark::BoxSampler sampler;
  ASSERT_TRUE(sampler.begin(width, height, channels));
  for (uint32_t y = sampler.nextWantedRow(0); y < height; y = sampler.nextWantedRow(y + 1)) rows.insert(y);
  columns = sampler.columnsRead();
}

TEST(PngFastPath, GivesLibpngsRowsForEveryCompatPngOrDeclines) {
  size_t fast = 0, declined = 0;
  std::vector<std::string> declinedFiles;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "png") continue;
    const Bytes file = readFile(compatImage(row.path));
    RecordingSink libpng;
    if (streaming(file, libpng) != DecodeStatus::Ok) {
      RecordingSink unused;
      const std::optional<DecodeStatus> result = fastOnly(file, unused);
      EXPECT_TRUE(!result || *result != DecodeStatus::Ok) << row.path << ": decoded by the fast path, not by libpng";
      continue;
    }
    RecordingSink every;
    const std::optional<DecodeStatus> result = fastOnly(file, every);
    if (!result) {
      ++declined;
      declinedFiles.push_back(row.path);
      continue;
    }
    ASSERT_EQ(*result, DecodeStatus::Ok) << row.path;
    ++fast;
    EXPECT_EQ(every.beginCalls, 1) << row.path;
    EXPECT_EQ(every.width, libpng.width) << row.path;
    EXPECT_EQ(every.channels, libpng.channels) << row.path;
    ASSERT_EQ(every.rows.size(), libpng.rows.size()) << row.path;
    for (const auto& [y, samples] : libpng.rows) {
      ASSERT_EQ(every.rows[y], samples) << row.path << ": row " << y;
    }
    // The hash's own reads, where only the rows and columns it needs are unfiltered.
    std::set<uint32_t> rows;
    std::vector<uint32_t> columns;
    samplerReads(libpng.width, libpng.height, libpng.channels, rows, columns);
    RecordingSink sampled(rows, columns);
    ASSERT_EQ(fastOnly(file, sampled), DecodeStatus::Ok) << row.path;
    for (const uint32_t y : rows) {
      ASSERT_EQ(sampled.deliveries[y], 1) << row.path << ": row " << y;
      ASSERT_EQ(sampled.rows[y], RecordingSink::columnsOf(libpng.rows[y], libpng.channels, columns))
          << row.path << ": row " << y << ", the columns the hash reads";
    }
  }
  std::cout << "fast path: " << fast << " compat PNGs decoded as libpng decodes them, " << declined
            << " declined:\n";
  for (const std::string& name : declinedFiles) std::cout << "  " << name << "\n";
  EXPECT_GT(fast, 200u);
}

// A file built chunk by chunk, so that each case below changes one thing of a good one.
struct Chunk {
  std::string type;
  Bytes data;
};

Bytes ihdr(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType, uint8_t interlace = 0) {
  Bytes fields;
  putBe32(fields, width);
  putBe32(fields, height);
  fields.insert(fields.end(), {depth, colourType, 0, 0, interlace});
  return fields;
}

Bytes pngOf(const std::vector<Chunk>& chunks) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const Chunk& chunk : chunks) appendPngChunk(png, chunk.type.c_str(), chunk.data);
  return png;
}

// Flips a bit of the CRC of the chunk of this type (the `nth` of them).
Bytes withBadCrc(Bytes png, const char* type, int nth = 0) {
  for (size_t at = 8; at + 12 <= png.size();) {
    const uint32_t length =
        uint32_t{png[at]} << 24 | uint32_t{png[at + 1]} << 16 | uint32_t{png[at + 2]} << 8 | png[at + 3];
    if (std::memcmp(&png[at + 4], type, 4) == 0 && nth-- == 0) {
      png[at + 8 + length] ^= 0x10;
      return png;
    }
    at += 12 + length;
  }
  ADD_FAILURE() << "no chunk " << type;
  return png;
}

// Rows of `rowBytes` bytes, each after a filter type byte (0 to 4 in turn, or `filterOf`).
Bytes filteredRows(uint32_t height, size_t rowBytes, uint8_t (*filterOf)(uint32_t) = nullptr) {
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(filterOf != nullptr ? filterOf(y) : static_cast<uint8_t>(y % 5));
    for (size_t x = 0; x < rowBytes; ++x) rows.push_back(static_cast<uint8_t>(x * 29 + y * 113 + (x * y) % 7));
  }
  return rows;
}

// A 9 x 7 RGB image in two IDAT chunks, with a suggested palette and tRNS before them and a text
// chunk after; and a 6 x 5 palette image of 3 entries and 8 bits an index.
struct GoodFiles {
  Bytes rows = filteredRows(7, 27);
  Bytes stream = storedZlib(rows);
  Bytes firstHalf = Bytes(stream.begin(), stream.begin() + stream.size() / 2);
  Bytes secondHalf = Bytes(stream.begin() + stream.size() / 2, stream.end());
  Bytes transparency = {0, 1, 0, 2, 0, 3};

  std::vector<Chunk> rgb() const {
    return {{"IHDR", ihdr(9, 7, 8, 2)},     {"PLTE", {1, 2, 3, 4, 5, 6}}, {"tRNS", transparency},
            {"IDAT", firstHalf},           {"IDAT", secondHalf},         {"tEXt", text("Comment\0made here")},
            {"IEND", {}}};
  }
  // The RGB file with this as its image data, in one IDAT chunk.
  Bytes rgbWith(const Bytes& imageData) const {
    std::vector<Chunk> chunks = rgb();
    chunks.erase(chunks.begin() + 4);
    chunks[3] = {"IDAT", imageData};
    return pngOf(chunks);
  }
  // Indices 0, 1 and 2 over rows filtered as None, so that the stored bytes are the indices.
  Bytes indices = [] {
    Bytes rows;
    for (uint32_t y = 0; y < 5; ++y) {
      rows.push_back(0);
      for (uint32_t x = 0; x < 6; ++x) rows.push_back(static_cast<uint8_t>((x + y) % 3));
    }
    return rows;
  }();
  std::vector<Chunk> palette() const {
    return {{"IHDR", ihdr(6, 5, 8, 3)}, {"PLTE", {10, 20, 30, 40, 50, 60, 70, 80, 90}}, {"tRNS", {0, 128}},
            {"IDAT", storedZlib(indices)}, {"IEND", {}}};
  }
};

// Replaces, inserts or removes chunks of a good list.
std::vector<Chunk> replaced(std::vector<Chunk> chunks, size_t at, const Chunk& chunk) {
  chunks[at] = chunk;
  return chunks;
}
std::vector<Chunk> inserted(std::vector<Chunk> chunks, size_t at, const Chunk& chunk) {
  chunks.insert(chunks.begin() + at, chunk);
  return chunks;
}
std::vector<Chunk> removed(std::vector<Chunk> chunks, size_t at) {
  chunks.erase(chunks.begin() + at);
  return chunks;
}

void expectSameAsLibpng(const Bytes& file, const std::string& name) {
  RecordingSink decoded, libpng;
  const DecodeStatus status = streaming(file, libpng);
  EXPECT_EQ(decodeBytes("png", file, decoded), status) << name;
  // A refused file's rows are whatever came before the refusal.
  if (status == DecodeStatus::Ok) {
    EXPECT_EQ(decoded.rows, libpng.rows) << name;
  }
  EXPECT_EQ(decoded.beginCalls, libpng.beginCalls) << name;
  EXPECT_EQ(decoded.warnings().worst(), libpng.warnings().worst()) << name;
}

TEST(PngFastPath, TakesTheGoodFilesTheDamagedCasesStartFrom) {
  const GoodFiles good;
  for (const auto& [name, file] : {std::pair{"RGB", pngOf(good.rgb())}, {"palette", pngOf(good.palette())}}) {
    RecordingSink fast, libpng;
    EXPECT_EQ(fastOnly(file, fast), DecodeStatus::Ok) << name;
    ASSERT_EQ(streaming(file, libpng), DecodeStatus::Ok) << name;
    EXPECT_EQ(fast.rows, libpng.rows) << name;
  }
}

TEST(PngFastPath, DeclinesEveryKindOfDamageAndTheDecoderGivesLibpngsAnswer) {
  const GoodFiles good;
  const Bytes rgb = pngOf(good.rgb());
  Bytes badBlock = good.stream;
  badBlock[2] = 0x06;  // a block of the reserved type 3
  Bytes badAdler = good.stream;
  badAdler.back() ^= 1;
  Bytes badFilter = good.rows;
  badFilter[3 * 28] = 5;
  Bytes pastPalette = good.indices;
  pastPalette[2 * 7 + 4] = 3;  // the palette has 3 entries
  const Bytes longText(8000001, 'x');
  // What only the inflated data show, the fast path answers itself, from its one inflate.
  const struct {
    const char* name;
    Bytes file;
  } answered[] = {
      {"a stream a byte short", good.rgbWith(storedZlib(Bytes(good.rows.begin(), good.rows.end() - 1)))},
      {"a block of the reserved type", good.rgbWith(badBlock)},
      {"a wrong Adler-32", good.rgbWith(badAdler)},
      {"a stream cut inside its Adler-32", good.rgbWith(Bytes(good.stream.begin(), good.stream.end() - 2))},
      {"filter type 5", good.rgbWith(storedZlib(badFilter))},
  };
  for (const auto& c : answered) {
    RecordingSink fast, libpng;
    const DecodeStatus expected = streaming(c.file, libpng);
    const uint64_t inflatesBefore = glimmark::pngDecodeCounts().fastInflates;
    EXPECT_EQ(fastOnly(c.file, fast), std::optional<DecodeStatus>(expected)) << c.name;
    EXPECT_EQ(glimmark::pngDecodeCounts().fastInflates, inflatesBefore + 1) << c.name;
    EXPECT_EQ(fast.beginCalls, libpng.beginCalls) << c.name;
    expectSameAsLibpng(c.file, c.name);
  }
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      // CRC errors in the critical chunks, and in the ancillary chunks, which libpng warns of.
      {"a CRC error in IHDR", withBadCrc(rgb, "IHDR")},
      {"a CRC error in PLTE", withBadCrc(rgb, "PLTE")},
      {"a CRC error in the second IDAT", withBadCrc(rgb, "IDAT", 1)},
      {"a CRC error in IEND", withBadCrc(rgb, "IEND")},
      {"a CRC error in tRNS", withBadCrc(rgb, "tRNS")},
      {"a CRC error in tEXt", withBadCrc(rgb, "tEXt")},
      // Image data too long, which libpng reads on past the image, or not zlib.
      {"a stream a byte long", good.rgbWith(storedZlib(good.rows + Bytes{0}))},
      {"bytes after the stream", pngOf(replaced(good.rgb(), 4, {"IDAT", good.secondHalf + Bytes{0, 0}}))},
      {"a zlib header that is not deflate", good.rgbWith(Bytes{0x79} + Bytes(good.stream.begin() + 1, good.stream.end()))},
      {"no image data", pngOf(removed(removed(good.rgb(), 4), 3))},
      // A wrong Adler-32 alone in the last chunk: libpng reads it only after the last row.
      {"a wrong Adler-32 in a chunk of its own",
       pngOf(inserted(replaced(good.rgb(), 4, {"IDAT", Bytes(good.secondHalf.begin(), good.secondHalf.end() - 4)}), 5,
                      {"IDAT", Bytes(badAdler.end() - 4, badAdler.end())}))},
      // Chunks out of order, or of kinds the fast path does not take.
      {"PLTE after the image data", pngOf(inserted(removed(good.rgb(), 1), 4, {"PLTE", {1, 2, 3}}))},
      {"tRNS after the image data", pngOf(inserted(removed(good.rgb(), 2), 4, {"tRNS", good.transparency}))},
      {"tRNS before PLTE", pngOf(inserted(removed(good.palette(), 2), 1, {"tRNS", {0}}))},
      {"an ancillary chunk between IDAT chunks", pngOf(inserted(good.rgb(), 4, {"tEXt", text("a\0b")}))},
      {"a chunk before IHDR", pngOf(inserted(good.rgb(), 0, {"tEXt", text("a\0b")}))},
      {"a second IHDR", pngOf(inserted(good.rgb(), 1, {"IHDR", ihdr(9, 7, 8, 2)}))},
      {"an unknown critical chunk", pngOf(inserted(good.rgb(), 1, {"WHAT", {1}}))},
      {"a chunk name that is not letters", pngOf(inserted(good.rgb(), 1, {"te1t", {1}}))},
      {"an ancillary chunk longer than libpng reads", pngOf(inserted(good.rgb(), 1, {"tEXt", longText}))},
      {"PLTE in a gray image", pngOf({{"IHDR", ihdr(9, 7, 8, 0)}, {"PLTE", {1, 2, 3}},
                                      {"IDAT", storedZlib(filteredRows(7, 9))}, {"IEND", {}}})},
      {"tRNS of the wrong length", pngOf(replaced(good.rgb(), 2, {"tRNS", {0, 1}}))},
      {"a palette image without PLTE", pngOf(removed(removed(good.palette(), 2), 1))},
      {"a palette index past the palette", pngOf(replaced(good.palette(), 3, {"IDAT", storedZlib(pastPalette)}))},
      {"interlace method 2", pngOf(replaced(good.rgb(), 0, {"IHDR", ihdr(9, 7, 8, 2, 2)}))},
      {"16 bits a palette index", pngOf(replaced(good.palette(), 0, {"IHDR", ihdr(6, 5, 16, 3)}))},
      // Files that end early.
      {"no IEND", pngOf(removed(good.rgb(), 6))},
      {"cut inside the image data", Bytes(rgb.begin(), rgb.begin() + rgb.size() / 2)},
      {"cut inside the chunk after the image data", Bytes(rgb.begin(), rgb.end() - 20)},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(fastOnly(c.file, sink), std::nullopt) << c.name;
    EXPECT_EQ(sink.beginCalls, 0) << c.name << ": the sink was told before the fast path declined";
    expectSameAsLibpng(c.file, c.name);
  }
}

TEST(PngFastPath, LeavesAnImageLargerThanTheMemoryBudgetToLibpng) {
  // 268 MB of 8-bit gray, interlaced, in a 1.7 MB file: its budget allows about 235 MB.
  const Bytes file = grayPng(16383, 16383, true, zeroStream(grayImageDataBytes(16383, 16383, true)));
  RecordingSink sink({0});
  EXPECT_EQ(fastOnly(file, sink), std::nullopt);
  EXPECT_EQ(sink.beginCalls, 0);
}

// What the fast path counts as held for a file: the image data (what its IDAT chunks hold, or,
// in a file without IEND, all that follows the signature and IHDR); the inflated image; a row of
// RGB for the sink and 5 bytes a row; 64 KiB of working memory and the record of one chunk.
uint64_t fastPathHolds(uint64_t imageData, uint64_t inflated, uint32_t width, uint32_t height) {
  return imageData + inflated + uint64_t{width} * 3 + uint64_t{height} * 5 + 65536 + 16;
}

TEST(PngFastPath, TheHeaderSaysWhatItWillHold) {
  const struct {
    const char* name;
    Bytes file;
    uint64_t inflated;  // 0: the fast path will not take the file
    uint64_t imageData = 0;  // what the IDAT chunks hold, when the file has IEND
  } cases[] = {
      {"RGB, 8 bits, 100 x 50", pngHeader(100, 50, 8, 2), 50 * (1 + 300)},
      {"RGBA, 8 bits, 100 x 50", pngHeader(100, 50, 8, 6), 50 * (1 + 400)},
      {"RGB, 16 bits, 100 x 50", pngHeader(100, 50, 16, 2), 50 * (1 + 600)},
      {"gray, 1 bit, 100 x 50", pngHeader(100, 50, 1, 0), 50 * (1 + 13)},
      {"palette, 4 bits, 99 x 3", pngHeader(99, 3, 4, 3), 3 * (1 + 50)},
      // The seven passes of a 10 x 10 image: 2 x 2, 1 x 2, 3 x 1, 2 x 3, 5 x 2, 5 x 5 and 10 x 5
      // pixels, each row with its filter type byte.
      {"RGB, 8 bits, 10 x 10, interlaced", pngHeader(10, 10, 8, 2, true), 14 + 8 + 10 + 21 + 32 + 80 + 155},
      {"gray, 8 bits, 1000 x 999, interlaced", pngHeader(1000, 999, 8, 0, true), grayImageDataBytes(1000, 999, true)},
      // A larger file brings more image data to copy.
      {"gray, 8 bits, 100 x 50, with 100 KB of image data", grayPng(100, 50, false, Bytes(100000, 0)), 50 * (1 + 100),
       100000},
      // What follows IEND is not image data.
      {"the same with 1 MB after IEND", grayPng(100, 50, false, Bytes(100000, 0)) + Bytes(1000000, 0), 50 * (1 + 100),
       100000},
      // 200 MB inflated, within the work budget but not the memory budget: read a band at a time.
      {"RGBA, 8 bits, 10000 x 5000", pngHeader(10000, 5000, 8, 6), 0},
      {"past the pixel limit", pngHeader(20000, 20000, 8, 0), 0},
      {"past libpng's limit on a side", pngHeader(1000001, 1, 8, 0), 0},
      {"colour type 18", pngHeader(32, 32, 8, 18), 0},
      {"RGB of 4 bits", pngHeader(32, 32, 4, 2), 0},
      {"interlace method 2", [] {
         Bytes f = pngHeader(32, 32, 8, 2);
         f[28] = 2;
         return f;
       }(), 0},
      {"cut inside IHDR", [] {
         Bytes f = pngHeader(100, 50, 8, 2);
         f.resize(24);
         return f;
       }(), 0},
      {"another chunk first", [] {
         Bytes f = pngHeader(100, 50, 8, 2);
         std::memcpy(&f[12], "gAMA", 4);
         return f;
       }(), 0},
  };
  for (const auto& c : cases) {
    const uint32_t width = c.file.size() >= 24 ? glimmark::be32(&c.file[16]) : 0;
    const uint32_t height = c.file.size() >= 24 ? glimmark::be32(&c.file[20]) : 0;
    const uint64_t imageData = c.imageData > 0 ? c.imageData : c.file.size() - 33;
    const uint64_t expected = c.inflated > 0 ? fastPathHolds(imageData, c.inflated, width, height) : 0;
    EXPECT_EQ(glimmark::memoryToDecode(c.file.data(), c.file.size()), expected) << c.name;
  }
}

// Every compat PNG decoded on a fresh thread, which then keeps the block of the fast path's image
// data and inflated image when it is 1 MiB or more, in whole huge pages: the header's figure,
// which bounds the image data by the file's size, comes to that block or one huge page more.
TEST(PngFastPath, TheDecodeHoldsWhatTheHeaderSaid) {
  constexpr uint64_t kHugePage = uint64_t{2} << 20;
  const size_t bound = glimmark::LargeBuffer::keptBound();
  glimmark::LargeBuffer::setKeptBound(size_t{1} << 32);
  size_t heavy = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "png") continue;
    const std::string path = compatImage(row.path);
    const uint64_t said = glimmark::memoryToDecode(path.c_str());
    uint64_t kept = 0;
    std::thread([&] {
      glimmark::hashFile(path.c_str());
      kept = glimmark::LargeBuffer::keptByThisThread();
    }).join();
    if (said == 0) {
      EXPECT_EQ(kept, 0u) << row.path;
    }
    if (said < 2 * kHugePage) continue;  // what the ordinary allocator serves, or one huge page
    ++heavy;
    const uint64_t pages = (said + kHugePage - 1) / kHugePage * kHugePage;
    EXPECT_TRUE(kept == pages || kept + kHugePage == pages) << row.path << ": said " << said << ", kept " << kept;
  }
  glimmark::LargeBuffer::setKeptBound(bound);
  EXPECT_GT(heavy, 5u);
}

}  // namespace
}  // namespace glimmark_test
