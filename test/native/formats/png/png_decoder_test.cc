// The PNG decoder's refusals, each for its reason, on files built here. The sample formats
// themselves are the compat table's (PngSuite has every colour type and depth).
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace glimmark_test
