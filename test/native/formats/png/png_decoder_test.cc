// The PNG decoder's refusals, each for its reason, on files built here. The sample formats
// themselves are the compat table's (PngSuite has every colour type and depth).
#include <gtest/gtest.h>

#include <string>

#include "formats/png/png_decoder.h"
#include "image_source.h"
#include "memory_budget.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

// 8-bit gray rows, each with filter type 0 before it.
Bytes grayRows(uint32_t width, uint32_t height) {
  Bytes rows;
  for (uint32_t y = 0; y < height; ++y) {
    rows.push_back(0);
    for (uint32_t x = 0; x < width; ++x) rows.push_back(static_cast<uint8_t>(x * 37 + y * 11));
  }
  return rows;
}

TEST(Png, AGoodFileGivesItsRows) {
  const Bytes png = grayPng(5, 3, false, storedZlib(grayRows(5, 3)));
  Rows expected;
  for (uint32_t y = 0; y < 3; ++y) {
    Bytes row;
    for (uint32_t x = 0; x < 5; ++x) row.push_back(static_cast<uint8_t>(x * 37 + y * 11));
    expected.push_back(row);
  }
  expectRows("png", png, 1, expected);
}

TEST(Png, DamagedFilesAreRefusedForTheirReason) {
  const Bytes good = grayPng(40, 30, false, storedZlib(grayRows(40, 30)));
  Bytes badCrc = good;
  badCrc[good.size() - 12 - 1] ^= 0x01;  // the last byte of the IDAT chunk's CRC, before IEND
  // A valid chunk whose zlib stream starts with a block of the reserved type.
  Bytes badStream = storedZlib(grayRows(40, 30));
  badStream[2] = 0x07;
  Bytes afterIend = good;
  afterIend.resize(good.size() - 12);  // no IEND: the file ends right after the image data
  // The image needs 30 rows of 41 bytes; the stream goes on inflating 16 MB of zeros.
  Bytes longStream = grayPng(40, 30, false, zeroStream(uint64_t{16} << 20));
  const struct {
    const char* name;
    Bytes file;
    DecodeStatus status;
  } cases[] = {
      {"cut inside the image data", Bytes(good.begin(), good.begin() + good.size() / 2), DecodeStatus::Truncated},
      {"ending before IEND", afterIend, DecodeStatus::Truncated},
      {"a CRC error in IDAT", badCrc, DecodeStatus::Corrupt},
      {"a zlib stream that breaks its format", grayPng(40, 30, false, badStream), DecodeStatus::Corrupt},
      {"a stream that goes on far past the image", longStream, DecodeStatus::OverBudget},
      {"16-bit RGBA at the pixel limit: 2.1 GB to inflate", pngHeader(16383, 16383, 16, 6), DecodeStatus::OverBudget},
      {"a signature alone", Bytes(good.begin(), good.begin() + 8), DecodeStatus::Truncated},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(decodeBytes("png", c.file, sink), c.status) << c.name;
  }
}

// Rows of zeros, filter bytes included, in a stream about 160 times smaller.
Bytes rowsOfZeros(uint32_t width, uint32_t height) { return zeroStream(grayImageDataBytes(width, height, false)); }

// Bytes that are not image data buy no budget: the same image with megabytes of zeros after IEND,
// or in a metadata chunk before it, is weighed as the image alone.
TEST(Png, BytesThatAreNotImageDataBuyNothing) {
  // 2.1 MB of image data, 16 MB inflated: the fast path takes it.
  const Bytes small = grayPng(4000, 4000, false, rowsOfZeros(4000, 4000));
  Bytes withText = small;
  withText.resize(small.size() - 12);
  appendPngChunk(withText, "zTXt", Bytes(4u << 20, 0));
  appendPngChunk(withText, "IEND", {});
  const uint64_t alone = glimmark::memoryToDecode(small.data(), small.size());
  ASSERT_GT(alone, 0u);
  const Bytes tail = small + Bytes(12u << 20, 0);
  EXPECT_EQ(glimmark::memoryToDecode(tail.data(), tail.size()), alone) << "12 MB after IEND";
  EXPECT_EQ(glimmark::memoryToDecode(withText.data(), withText.size()), alone) << "4 MB of zTXt";

  // 16383 x 16383 gray, 268 MB inflated from 1.7 MB: streamed by the fast path, which holds a
  // few rows whatever the zeros, and inflates it once.
  const Bytes large = grayPng(16383, 16383, false, rowsOfZeros(16383, 16383));
  const uint64_t largeAlone = glimmark::memoryToDecode(large.data(), large.size());
  EXPECT_GT(largeAlone, 0u);
  EXPECT_LT(largeAlone, glimmark::MemoryReservation::kLight);
  for (const uint64_t zeros : {uint64_t{0}, uint64_t{12} << 20}) {
    const Bytes file = large + Bytes(zeros, 0);
    EXPECT_EQ(glimmark::memoryToDecode(file.data(), file.size()), largeAlone) << zeros;
    RecordingSink sink({0, 16382});
    const glimmark::PngDecodeCounts before = glimmark::pngDecodeCounts();
    EXPECT_EQ(decodeBytes("png", file, sink), DecodeStatus::Ok) << zeros;
    EXPECT_EQ(glimmark::pngDecodeCounts().fastInflates, before.fastInflates + 1) << zeros;
    EXPECT_EQ(glimmark::pngDecodeCounts().libpngReads, before.libpngReads) << zeros;
    EXPECT_EQ(sink.rows[16382], Bytes(16383, 0)) << zeros;
  }
}

// With the zeros after IEND the work budget grew with them; now the image's own bytes decide.
TEST(Png, ATailAfterIendBuysNoWork) {
  // RGBA, 1.07 GB inflated from 6.7 MB: past the work budget of its own bytes, within that of
  // 47 MB.
  const Bytes file = [] {
    Bytes f = pngHeader(16383, 16383, 8, 6);
    appendPngChunk(f, "IDAT", zeroStream(uint64_t{16383} * (16383 * 4 + 1)));
    appendPngChunk(f, "IEND", {});
    return f;
  }();
  const Bytes padded = file + Bytes(uint64_t{40} << 20, 0);
  for (const Bytes* f : {&file, &padded}) {
    RecordingSink sink;
    EXPECT_EQ(decodeBytes("png", *f, sink), DecodeStatus::OverBudget) << f->size();
    EXPECT_EQ(sink.beginCalls, 0);
  }
}

// A wrong Adler-32: libpng refuses the file when the read of image data that ends the stream
// holds the checksum, and warns, taking the picture, when the checksum comes in a read of its
// own. The decoder gives the same answers, inflating the stream once.
TEST(Png, AWrongChecksumGetsLibpngsAnswerFromOneInflate) {
  const uint32_t width = 300, height = 200;
  Bytes stream = zeroStream(grayImageDataBytes(width, height, false));
  stream.back() ^= 1;
  const Bytes inOne = grayPng(width, height, false, stream);
  Bytes apart = pngHeader(width, height, 8, 0);
  appendPngChunk(apart, "IDAT", Bytes(stream.begin(), stream.end() - 4));
  appendPngChunk(apart, "IDAT", Bytes(stream.end() - 4, stream.end()));
  appendPngChunk(apart, "IEND", {});

  const glimmark::PngDecodeCounts before = glimmark::pngDecodeCounts();
  RecordingSink refused;
  EXPECT_EQ(decodeBytes("png", inOne, refused), DecodeStatus::Corrupt);
  const glimmark::PngDecodeCounts afterOne = glimmark::pngDecodeCounts();
  EXPECT_EQ(afterOne.fastInflates, before.fastInflates + 1);
  EXPECT_EQ(afterOne.libpngReads, before.libpngReads);

  RecordingSink taken;
  EXPECT_EQ(decodeBytes("png", apart, taken), DecodeStatus::Ok);
  EXPECT_EQ(glimmark::pngDecodeCounts().fastInflates, afterOne.fastInflates);  // declined up front
  EXPECT_EQ(taken.rows.size(), height);
  EXPECT_EQ(taken.warnings().worst(), glimmark::Damage::Error);
  ASSERT_FALSE(taken.warnings().list().empty());
  EXPECT_NE(taken.warnings().list()[0].message.find("incorrect data check"), std::string::npos);

  for (const Bytes* file : {&inOne, static_cast<const Bytes*>(&apart)}) {
    RecordingSink libpng;
    glimmark::ImageSource source = glimmark::ImageSource::ofMemory(file->data(), file->size());
    EXPECT_EQ(glimmark::decodePngStreaming(source, libpng), file == &inOne ? DecodeStatus::Corrupt : DecodeStatus::Ok);
  }
}

// What libpng overlooks is reported, by level; a clean file reports nothing.
TEST(Png, LibpngsWarningsAreReported) {
  const Bytes good = grayPng(40, 30, false, storedZlib(grayRows(40, 30)));
  Bytes badText = good;
  badText.resize(good.size() - 12);
  appendPngChunk(badText, "tEXt", text("Comment\0x"));
  badText[badText.size() - 1] ^= 1;
  appendPngChunk(badText, "IEND", {});
  // The stream ends with the image, and a stray byte follows it in the same chunk.
  Bytes extra = storedZlib(grayRows(40, 30));
  extra.push_back(0);
  const struct {
    const char* name;
    Bytes file;
    glimmark::Damage damage;
    const char* words;
  } cases[] = {
      {"a clean file", good, glimmark::Damage::None, ""},
      {"a CRC error in tEXt", badText, glimmark::Damage::Error, "CRC error"},
      {"a byte after the stream", grayPng(40, 30, false, extra), glimmark::Damage::Error, "Extra compressed data"},
  };
  for (const auto& c : cases) {
    RecordingSink sink;
    ASSERT_EQ(decodeBytes("png", c.file, sink), DecodeStatus::Ok) << c.name;
    EXPECT_EQ(sink.rows.size(), 30u) << c.name;
    EXPECT_EQ(sink.warnings().worst(), c.damage) << c.name;
    if (c.damage != glimmark::Damage::None) {
      ASSERT_FALSE(sink.warnings().list().empty()) << c.name;
      EXPECT_NE(sink.warnings().list()[0].message.find(c.words), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace glimmark_test
