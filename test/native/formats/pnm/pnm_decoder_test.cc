// The PNM reader on small files built here byte by byte: header tokens, every depth and
// scaling, tall files read in bands, and files that must be refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace glimmark_test {
namespace {


// The expected rows are literals, not computed from the file, so a reader that scales, pads or
// splits tokens differently cannot agree with them by sharing the same arithmetic.
TEST(Pnm, HeadersDepthsAndScaling) {
  // Samples 0x01FF and 0x0180 share the high byte 1 but scale apart: (511 * 255 + 32767) div 65535
  // is 2, while 384 gives 1. In the P4 case a row of 10 pixels takes two bytes, so 0b10000000,
  // 0b01000000 blackens pixels 0 and 9 and the last six bits are padding.
  const struct {
    const char* name;
    Bytes file;
    int channels;
    // One entry for each image row, with the channels of a pixel side by side and samples already
    // scaled to 0..255.
    Rows expected;
  } cases[] = {
      {"P5, comments between and inside the tokens' separators",
       text("P5#a\n2#b\n 1 # c\n255\n") + Bytes{0, 200}, 1, {{0, 200}}},
      {"P5, a comment after maxval ends the header with its line break",
       text("P5 2 1 255#c\n") + Bytes{7, 8}, 1, {{7, 8}}},
      {"P5, one white-space byte only: the next is a sample", text("P5 2 1 255\n\n\x05"), 1, {{10, 5}}},
      // (v * 255 + 7) div 15
      {"P5 maxval 15, rounded", text("P5 3 1 15\n") + Bytes{1, 8, 15}, 1, {{17, 136, 255}}},
      // (v * 255 + 32767) div 65535, big-endian: neither the high nor the low byte
      {"P5 16-bit, maxval 65535", text("P5 3 1 65535\n") + Bytes{0x01, 0xFF, 0x01, 0x80, 0xFF, 0xFF}, 1, {{2, 1, 255}}},
      // (v * 255 + 500) div 1000
      {"P6 16-bit, maxval 1000", text("P6 1 2 1000\n") + Bytes{0x03, 0xE8, 0x01, 0xF4, 0, 2, 0, 0, 0, 1, 0, 0}, 3,
       {{255, 128, 1}, {0, 0, 0}}},
      {"P6 8-bit, extra bytes after the image ignored", text("P6 1 2 255\n") + Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 3,
       {{1, 2, 3}, {4, 5, 6}}},
      {"P4, rows padded to a byte, 1 is black", text("P4 10 2\n") + Bytes{0b10000000, 0b01000000, 0xFF, 0},
       1, {{0, 255, 255, 255, 255, 255, 255, 255, 255, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 255, 255}}},
      {"P1, digits packed or spaced, comments allowed", text("P1\n3 2\n101# x\n0 1\t1"), 1,
       {{0, 255, 0}, {255, 0, 0}}},
      {"P2 maxval 15, ending at the end of the file", text("P2 2 2 15\n0 15\n\n1   8"), 1, {{0, 255}, {17, 136}}},
      {"P3 maxval 65535", text("P3 1 1\r65535\r65535 32768 1"), 3, {{255, 128, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRows("pnm", c.file, c.channels, c.expected);
  }
}

// The maxvals lie on both sides of 255, where samples grow from one byte to two, and include odd
// and even values, since maxval / 2 is exact only for even ones.
TEST(Pnm, EveryValueOfAwkwardMaxvalsRounds) {
  for (const uint32_t maxval : {2u, 3u, 254u, 256u, 257u, 1000u, 32767u, 65521u, 65534u, 65535u}) {
    SCOPED_TRACE(maxval);
    // One row holding every value from 0 to maxval.
    Bytes file = text("P5 " + std::to_string(maxval + 1) + " 1 " + std::to_string(maxval) + "\n");
    Bytes expected;
    for (uint32_t v = 0; v <= maxval; ++v) {
      // Samples take two bytes, high byte first, as soon as maxval passes 255, even for values
      // that would fit in one.
      if (maxval > 255) file.push_back(static_cast<uint8_t>(v >> 8));
      file.push_back(static_cast<uint8_t>(v));
      // Adding half of maxval before dividing rounds to the nearest value, halves upwards: with
      // maxval 2, v = 1 gives (255 + 1) div 2 = 128, where truncation gives 127.
      expected.push_back(static_cast<uint8_t>((uint64_t{v} * 255 + maxval / 2) / maxval));
    }
    expectRows("pnm", file, 1, {expected});
  }
}

TEST(Pnm, TallBinaryFiles) {
  // 700 x 150: the reader takes these rows in several reads, for every depth.
  const uint32_t width = 700, height = 150;
  const struct {
    char kind;
    // For P4 the 1 is never written to the header; it only keeps the generated values at 0 or 1.
    uint32_t maxval;  // P4: none
  } cases[] = {{'4', 1}, {'5', 200}, {'5', 255}, {'6', 1000}, {'6', 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("P") + c.kind + " maxval " + std::to_string(c.maxval));
    const int channels = c.kind == '6' ? 3 : 1;
    const bool wide = c.maxval > 255;
    Bytes file = text(std::string("P") + c.kind + " 700 150" + (c.kind == '4' ? "" : " " + std::to_string(c.maxval)) + "\n");
    Rows expected(height);
    for (uint32_t y = 0; y < height; ++y) {
      // Starts as zeros for each row, 88 bytes for 700 pixels, so the four padding bits at the end
      // stay 0.
      Bytes packed((width + 7) / 8);
      for (uint32_t x = 0; x < width; ++x) {
        for (int k = 0; k < channels; ++k) {
          // The offset for k makes the channels of a pixel differ, so swapped channels would show.
          // The modulus keeps samples within maxval, which the refusal check below relies on: only
          // the sample it changes is out of range.
          const uint32_t v = (x * 7 + y * 13 + k * 101) % (c.maxval + 1);
          if (c.kind == '4') {
            // The leftmost pixel is the most significant bit: x = 9 goes to byte 1, shifted left
            // by 6.
            packed[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
            expected[y].push_back(v == 1 ? 0 : 255);
            continue;
          }
          if (wide) file.push_back(static_cast<uint8_t>(v >> 8));
          file.push_back(static_cast<uint8_t>(v));
          expected[y].push_back(static_cast<uint8_t>((v * 255 + c.maxval / 2) / c.maxval));
        }
      }
      if (c.kind == '4') file = file + packed;
    }
    expectRows("pnm", file, channels, expected);
    // P4 has no maxval, and with 255 or 65535 no stored sample can exceed it, so only maxvals 200
    // and 1000 go on.
    if (c.kind == '4' || c.maxval == 255 || c.maxval == 65535) continue;
    // A sample above maxval in the last row, which the sink does not want.
    file.back() = static_cast<uint8_t>(c.maxval + 1);
    // The low byte is already in place. For maxval 1000 the last sample becomes 1001, stored as
    // 0x03, 0xE9.
    if (wide) file[file.size() - 2] = static_cast<uint8_t>((c.maxval + 1) >> 8);
    // The sink wants row 0 only, while the bad sample is in row 149, so the reader must check
    // samples in rows it does not deliver.
    RecordingSink sink({0});
    EXPECT_EQ(decodeBytes("pnm", file, sink), DecodeStatus::Corrupt);
  }
}

// The status tells damage from missing data, so the bad-maxval cases carry enough sample bytes
// that running out of data cannot be the reason for refusal. The short files lack exactly one
// unit: P4 9 2 needs two bytes a row, four in all, and gets three.
TEST(Pnm, MalformedFilesAreRefusedForTheirReason) {
  const struct {
    const char* name;
    Bytes file;
    DecodeStatus status;
  } cases[] = {
      {"binary sample above maxval, in a row the sink does not want", text("P5 1 2 15\n") + Bytes{3, 16}, DecodeStatus::Corrupt},
      {"16-bit sample above maxval", text("P5 1 2 1000\n") + Bytes{0, 0, 0x03, 0xE9}, DecodeStatus::Corrupt},
      {"plain sample above maxval", text("P2 1 2 15\n3 16"), DecodeStatus::Corrupt},
      {"binary data one byte short", text("P6 1 2 255\n") + Bytes{1, 2, 3, 4, 5}, DecodeStatus::Truncated},
      {"P4 data one byte short", text("P4 9 2\n") + Bytes{0, 0, 0}, DecodeStatus::Truncated},
      {"plain data one sample short", text("P3 1 2 255\n1 2 3 4 5"), DecodeStatus::Truncated},
      {"P1 data one digit short", text("P1 2 2 1 0 1"), DecodeStatus::Truncated},
      {"P1 digit 2", text("P1 2 1 12"), DecodeStatus::Corrupt},
      {"plain sample followed by a letter", text("P2 2 1 255 12a 3"), DecodeStatus::Corrupt},
      {"maxval 0", text("P5 1 1 0\n") + Bytes{0}, DecodeStatus::Corrupt},
      {"maxval 65536", text("P5 1 1 65536\n") + Bytes{0, 0}, DecodeStatus::Corrupt},
      {"maxval 4294967295", text("P5 1 1 4294967295\n") + Bytes{0, 0}, DecodeStatus::Corrupt},
      {"no white space after maxval", text("P5 1 1 255") + Bytes{7}, DecodeStatus::Corrupt},
      {"no white space after the magic", text("P51 1 255\n") + Bytes{7}, DecodeStatus::NotAnImage},
      {"letter inside the width", text("P5 1x 1 255\n") + Bytes{7}, DecodeStatus::Corrupt},
      {"width 0", text("P5 0 1 255\n") + Bytes{7}, DecodeStatus::TooLarge},
      {"header cut short", text("P5 1 1"), DecodeStatus::Truncated},
  };
  for (const auto& c : cases) {
    RecordingSink sink({0});
    EXPECT_EQ(decodeBytes("pnm", c.file, sink), c.status) << c.name;
  }
}

// 65536 x 65537 is 2^32 + 65536, which would wrap to a harmless 65536 in 32 bits, and the 20-digit
// width does not fit even in 64 bits.
TEST(Pnm, SizesAreCheckedBeforeTheSinkIsAsked) {
  // The first ones are within the pixel limit but far beyond what 1 KB can hold.
  const std::string headers[] = {"P5 16383 16383 255\n", "P6 16383 16383 65535\n", "P4 16383 16383\n",
                                 "P2 268402689 1 255\n", "P1 16383 16383\n", "P5 65536 65537 255\n",
                                 "P2 99999999999999999999 1 255\n"};
  for (const std::string& header : headers) {
    RecordingSink sink;
    // The character 1 serves as a binary sample and as a plain digit, so the filler itself is no
    // reason to refuse the file.
    const DecodeStatus status = decodeBytes("pnm", text(header) + Bytes(1024, '1'), sink);
    // Either status will do, as a size may be refused for its pixel count or for the data it
    // lacks; what matters is that beginCalls stays 0.
    EXPECT_TRUE(status == DecodeStatus::TooLarge || status == DecodeStatus::Truncated) << header;
    EXPECT_EQ(sink.beginCalls, 0) << header;
  }
}

}  // namespace
}  // namespace glimmark_test
