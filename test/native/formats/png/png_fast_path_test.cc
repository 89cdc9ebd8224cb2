// The PNG fast paths, the whole image at once and streamed, against libpng: for every compat PNG
// libpng decodes, each gives the same rows or declines; for each kind of damage, built here from a
// good file, each declines, or answers as libpng does from the one inflate, and the decoder gives
// what libpng alone gives.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "byte_order.h"
#include "hash/dct_hash.h"
#include "formats/png/png_decoder.h"
#include "formats/png/png_whole_image.h"
#include "image_file.h"
#include "large_buffer.h"
#include "memory_budget.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::ImageSource;
using glimmark::PngFastRoute;

constexpr PngFastRoute kRoutes[] = {PngFastRoute::WholeImage, PngFastRoute::Streamed};
const char* nameOf(PngFastRoute route) { return route == PngFastRoute::WholeImage ? "whole image" : "streamed"; }

std::optional<DecodeStatus> fastOnly(const Bytes& file, glimmark::RowSink& sink,
                                     PngFastRoute route = PngFastRoute::Chosen) {
  ImageSource source = ImageSource::ofMemory(file.data(), file.size());
  return glimmark::decodePngFastOnly(source, sink, route);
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
  for (const PngFastRoute route : kRoutes) {
    SCOPED_TRACE(nameOf(route));
    size_t fast = 0, declined = 0;
    std::vector<std::string> declinedFiles;
    for (const CompatRow& row : compatTable()) {
      if (row.format != "png") continue;
      const Bytes file = readFile(compatImage(row.path));
      RecordingSink libpng;
      if (streaming(file, libpng) != DecodeStatus::Ok) {
        RecordingSink unused;
        const std::optional<DecodeStatus> result = fastOnly(file, unused, route);
        EXPECT_TRUE(!result || *result != DecodeStatus::Ok) << row.path << ": decoded by the fast path, not by libpng";
        continue;
      }
      RecordingSink every;
      const std::optional<DecodeStatus> result = fastOnly(file, every, route);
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
      ASSERT_EQ(fastOnly(file, sampled, route), DecodeStatus::Ok) << row.path;
      for (const uint32_t y : rows) {
        ASSERT_EQ(sampled.deliveries[y], 1) << row.path << ": row " << y;
        ASSERT_EQ(sampled.rows[y], RecordingSink::columnsOf(libpng.rows[y], libpng.channels, columns))
            << row.path << ": row " << y << ", the columns the hash reads";
      }
    }
    std::cout << nameOf(route) << ": " << fast << " compat PNGs decoded as libpng decodes them, " << declined
              << " declined:\n";
    for (const std::string& name : declinedFiles) std::cout << "  " << name << "\n";
    EXPECT_GT(fast, 200u);
  }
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
  for (const PngFastRoute route : kRoutes) {
    for (const auto& [name, file] : {std::pair{"RGB", pngOf(good.rgb())}, {"palette", pngOf(good.palette())}}) {
      RecordingSink fast, libpng;
      EXPECT_EQ(fastOnly(file, fast, route), DecodeStatus::Ok) << name << ", " << nameOf(route);
      ASSERT_EQ(streaming(file, libpng), DecodeStatus::Ok) << name;
      EXPECT_EQ(fast.rows, libpng.rows) << name << ", " << nameOf(route);
    }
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
    for (const PngFastRoute route : kRoutes) {
      RecordingSink fast, libpng;
      const DecodeStatus expected = streaming(c.file, libpng);
      const uint64_t inflatesBefore = glimmark::pngDecodeCounts().fastInflates;
      EXPECT_EQ(fastOnly(c.file, fast, route), std::optional<DecodeStatus>(expected)) << c.name << ", " << nameOf(route);
      EXPECT_EQ(glimmark::pngDecodeCounts().fastInflates, inflatesBefore + 1) << c.name << ", " << nameOf(route);
      EXPECT_EQ(fast.beginCalls, libpng.beginCalls) << c.name << ", " << nameOf(route);
    }
    expectSameAsLibpng(c.file, c.name);
  }
  // What the stream shows only once it is read, the streamed path declines after beginning the
  // sink and before giving it a row (the decoder then reads with libpng into the same sink); the
  // whole-image path, which has the whole stream before it begins the sink, declines before.
  const struct {
    const char* name;
    Bytes file;
  } met[] = {
      {"a CRC error in the second IDAT", withBadCrc(rgb, "IDAT", 1)},
      {"a stream a byte long", good.rgbWith(storedZlib(good.rows + Bytes{0}))},
      {"bytes after the stream", pngOf(replaced(good.rgb(), 4, {"IDAT", good.secondHalf + Bytes{0, 0}}))},
      {"a palette index past the palette", pngOf(replaced(good.palette(), 3, {"IDAT", storedZlib(pastPalette)}))},
  };
  for (const auto& c : met) {
    for (const PngFastRoute route : kRoutes) {
      RecordingSink sink;
      EXPECT_EQ(fastOnly(c.file, sink, route), std::nullopt) << c.name << ", " << nameOf(route);
      EXPECT_EQ(sink.beginCalls, route == PngFastRoute::Streamed ? 1 : 0) << c.name << ", " << nameOf(route);
      EXPECT_TRUE(sink.rows.empty()) << c.name << ", " << nameOf(route) << ": a row was given before the fast path declined";
    }
    expectSameAsLibpng(c.file, c.name);
  }
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      // CRC errors in the critical chunks, and in the ancillary chunks, which libpng warns of.
      {"a CRC error in IHDR", withBadCrc(rgb, "IHDR")},
      {"a CRC error in PLTE", withBadCrc(rgb, "PLTE")},
      {"a CRC error in IEND", withBadCrc(rgb, "IEND")},
      {"a CRC error in tRNS", withBadCrc(rgb, "tRNS")},
      {"a CRC error in tEXt", withBadCrc(rgb, "tEXt")},
      // Image data too long, which libpng reads on past the image, or not zlib.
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
      {"interlace method 2", pngOf(replaced(good.rgb(), 0, {"IHDR", ihdr(9, 7, 8, 2, 2)}))},
      {"16 bits a palette index", pngOf(replaced(good.palette(), 0, {"IHDR", ihdr(6, 5, 16, 3)}))},
      // Files that end early.
      {"no IEND", pngOf(removed(good.rgb(), 6))},
      {"cut inside the image data", Bytes(rgb.begin(), rgb.begin() + rgb.size() / 2)},
      {"cut inside the chunk after the image data", Bytes(rgb.begin(), rgb.end() - 20)},
  };
  for (const auto& c : cases) {
    for (const PngFastRoute route : kRoutes) {
      RecordingSink sink;
      EXPECT_EQ(fastOnly(c.file, sink, route), std::nullopt) << c.name << ", " << nameOf(route);
      EXPECT_EQ(sink.beginCalls, 0) << c.name << ", " << nameOf(route) << ": the sink was told before the fast path declined";
    }
    expectSameAsLibpng(c.file, c.name);
  }
}

// Each pass of an interlaced image larger than its memory budget is streamed like any other.
TEST(PngFastPath, StreamsAnImageLargerThanTheMemoryBudget) {
  // 268 MB of 8-bit gray, interlaced, in a 1.7 MB file: its budget allows about 235 MB.
  const Bytes file = grayPng(16383, 16383, true, zeroStream(grayImageDataBytes(16383, 16383, true)));
  RecordingSink sink({0, 16382}, {0, 5, 16382});
  EXPECT_EQ(fastOnly(file, sink), DecodeStatus::Ok);
  EXPECT_EQ(sink.rows[0], Bytes(3, 0));
  EXPECT_EQ(sink.rows[16382], Bytes(3, 0));
}

// A sink that reads every pixel of a large image is left to libpng, which gives rows as it reads
// them, rather than have the fast path keep them all until the stream has ended.
TEST(PngFastPath, LeavesASinkOfEveryPixelOfALargeImageToLibpng) {
  Bytes rows;
  for (uint32_t y = 0; y < 8200; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < 8200; ++x) rows.push_back(static_cast<uint8_t>(x ^ y));
  }
  const Bytes file = grayPng(8200, 8200, false, storedZlib(rows));
  RowDigestSink every, libpng;
  EXPECT_EQ(fastOnly(file, every), std::nullopt);
  const glimmark::PngDecodeCounts before = glimmark::pngDecodeCounts();
  EXPECT_EQ(decodeBytes("png", file, every), DecodeStatus::Ok);
  EXPECT_EQ(glimmark::pngDecodeCounts().libpngReads, before.libpngReads + 1);
  ASSERT_EQ(streaming(file, libpng), DecodeStatus::Ok);
  EXPECT_EQ(every.digests, libpng.digests);
}

// What the header says a fast path holds: a small image whole, whatever follows IEND; a larger
// one a few rows and the inflater; 0 for the headers it declines.
TEST(PngFastPath, TheHeaderSaysWhatTheRouteHolds) {
  const uint64_t rgb = glimmark::memoryToDecode(pngHeader(100, 50, 8, 2).data(), 33);
  EXPECT_GT(rgb, 50u * 301);  // the inflated image
  EXPECT_LT(rgb, uint64_t{512} << 10);
  const Bytes small = grayPng(100, 50, false, Bytes(100000, 0));
  const Bytes tail = small + Bytes(1000000, 0);
  EXPECT_EQ(glimmark::memoryToDecode(small.data(), small.size()), glimmark::memoryToDecode(tail.data(), tail.size()));
  // 36 MB of RGB fits the whole-image bound; 72 MB is streamed.
  const uint64_t under = glimmark::memoryToDecode(pngHeader(4000, 3000, 8, 2).data(), 33);
  EXPECT_GT(under, 3000u * 12001);
  EXPECT_LE(under, glimmark::kLargestHeld);
  EXPECT_LT(glimmark::memoryToDecode(pngHeader(8000, 3000, 8, 2).data(), 33), glimmark::MemoryReservation::kLight);
  // The window's three rows of 800 KB of 16-bit RGBA held, where 240 MB would be inflated.
  const Bytes wide = pngHeader(100000, 300, 16, 6);
  const uint64_t wideHolds = glimmark::memoryToDecode(wide.data(), wide.size());
  EXPECT_GT(wideHolds, 3 * 800000u);
  EXPECT_LT(wideHolds, 4 * 800000u + (uint64_t{512} << 10));
  EXPECT_LT(glimmark::memoryToDecode(pngHeader(20000, 10000, 8, 6).data(), 33), glimmark::MemoryReservation::kLight);
  EXPECT_LT(glimmark::memoryToDecode(pngHeader(10000, 5000, 8, 6).data(), 33), glimmark::MemoryReservation::kLight);
  const struct {
    const char* name;
    Bytes file;
  } declined[] = {
      {"past the pixel limit", pngHeader(20000, 20000, 8, 0)},
      {"past libpng's limit on a side", pngHeader(1000001, 1, 8, 0)},
      {"colour type 18", pngHeader(32, 32, 8, 18)},
      {"RGB of 4 bits", pngHeader(32, 32, 4, 2)},
      {"interlace method 2", [] {
         Bytes f = pngHeader(32, 32, 8, 2);
         f[28] = 2;
         return f;
       }()},
      {"cut inside IHDR", [] {
         Bytes f = pngHeader(100, 50, 8, 2);
         f.resize(24);
         return f;
       }()},
      {"another chunk first", [] {
         Bytes f = pngHeader(100, 50, 8, 2);
         std::memcpy(&f[12], "gAMA", 4);
         return f;
       }()},
  };
  for (const auto& c : declined) EXPECT_EQ(glimmark::memoryToDecode(c.file.data(), c.file.size()), 0u) << c.name;
}

// Every compat PNG fits the whole-image bound and is inflated at once, into a kept block; an image
// past the bound is streamed, takes no block, and never waits for the process's memory bound.
TEST(PngFastPath, EveryCompatPngIsInflatedWholeAndLargerOnesAreStreamed) {
  size_t taken = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "png") continue;
    const uint64_t said = glimmark::memoryToDecode(compatImage(row.path).c_str());
    EXPECT_LE(said, glimmark::kLargestHeld) << row.path;
    if (said > 0) ++taken;
  }
  EXPECT_GT(taken, 200u);
  const Bytes large = grayPng(8200, 8200, false, zeroStream(grayImageDataBytes(8200, 8200, false)));
  EXPECT_LT(glimmark::memoryToDecode(large.data(), large.size()), glimmark::MemoryReservation::kLight);
  const glimmark::PngDecodeCounts before = glimmark::pngDecodeCounts();
  const glimmark::LargeBuffer::Counts buffers = glimmark::LargeBuffer::counts();
  EXPECT_EQ(glimmark::hashMemory(large.data(), large.size()).status, DecodeStatus::Ok);
  EXPECT_EQ(glimmark::pngDecodeCounts().fastInflates, before.fastInflates + 1);
  EXPECT_EQ(glimmark::pngDecodeCounts().libpngReads, before.libpngReads);
  EXPECT_EQ(glimmark::LargeBuffer::counts().mapped + glimmark::LargeBuffer::counts().reused, buffers.mapped + buffers.reused)
      << "no large buffer";
}

}  // namespace
}  // namespace glimmark_test
