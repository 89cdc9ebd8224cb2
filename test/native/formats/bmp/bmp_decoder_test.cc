// The BMP reader on small files built here byte by byte, for the cases the compat table
// has no file for: exact decoded samples (field scaling, RLE skips), files that must be
// refused, and rows read selectively giving the same samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace glimmark_test {
namespace {


// Each test describes a BMP as a BmpLayout, bmpFile turns that into file bytes, and the result
// goes through the decoder by format name. The expected rows are built from the same palette as
// the file, listed top row first in R, G, B order, while the stored pixels keep the file's own row
// and byte order. Good layouts are checked sample by sample. Refused ones are checked for their
// status, and oversized ones also for never having started the sink. The serialiser checks
// nothing, so a layout can contradict itself on purpose.
struct BmpLayout {
  // Chooses the form of the header: 12 gives the short one with 16-bit sizes and no compression or
  // colour count, anything else the 40-byte fields padded up to this size. The test tables fill
  // this struct by position, so reordering the fields would silently change their meaning.
  uint32_t headerSize = 40;
  int32_t width = 0;
  // Positive stores the bottom row first, negative the top row first; pixels must be listed in the
  // matching order.
  int32_t height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  // 0 stands for the full palette of the bit depth, so those cases supply 16 or 256 entries; 3 or
  // 4 announces a short one.
  uint32_t coloursUsed = 0;
  std::vector<uint32_t> headerMasks;  // stored at offset 40 of a V2 or later header
  Bytes beforePixels;                 // masks after a 40-byte header, palette
  Bytes pixels;                       // as stored, rows padded
};

// Builds the header first because the data offset and the file size depend on its length. The
// fields are written as given, without checking that they agree with each other or with the
// pixels.
Bytes bmpFile(const BmpLayout& layout) {
  Bytes header;
  putLe32(header, layout.headerSize);
  if (layout.headerSize == 12) {
    // This header has 16-bit sizes, so only the low half is kept: 65535 is stored as 0xFF 0xFF,
    // and a negative height cannot be expressed.
    putLe16(header, static_cast<uint32_t>(layout.width));
    putLe16(header, static_cast<uint32_t>(layout.height));
    putLe16(header, 1);
    putLe16(header, layout.bits);
  } else {
    putLe32(header, static_cast<uint32_t>(layout.width));
    putLe32(header, static_cast<uint32_t>(layout.height));
    putLe16(header, 1);
    putLe16(header, layout.bits);
    putLe32(header, layout.compression);
    putLe32(header, static_cast<uint32_t>(layout.pixels.size()));
    putLe32(header, 2835);
    putLe32(header, 2835);
    putLe32(header, layout.coloursUsed);
    putLe32(header, 0);
    // Exactly 40 bytes have been written by now, which puts the first mask at offset 40 of the
    // header.
    for (uint32_t mask : layout.headerMasks) putLe32(header, mask);
    // Zeroes stand in for the fields of longer headers: a size of 108 with three masks has 52
    // bytes written and 56 added. With a size of 40 this would cut the masks off again, which is
    // why masks for such a header go into beforePixels.
    header.resize(layout.headerSize, 0);
  }
  // The 14 bytes are the file header written below. A 40-byte header with a 4-entry palette gives
  // 14 + 40 + 16 = 70.
  const uint32_t dataOffset = static_cast<uint32_t>(14 + header.size() + layout.beforePixels.size());
  Bytes file = text("BM");
  putLe32(file, static_cast<uint32_t>(dataOffset + layout.pixels.size()));
  putLe32(file, 0);
  putLe32(file, dataOffset);
  return file + header + layout.beforePixels + layout.pixels;
}

struct Colour {
  uint8_t r, g, b;
};

// Entries are stored as B, G, R and a zero byte, the reverse of the order in Colour.
Bytes palette4(const std::vector<Colour>& colours) {
  Bytes out;
  for (const Colour& c : colours) out.insert(out.end(), {c.b, c.g, c.r, 0});
  return out;
}
// The 12-byte header goes with entries of three bytes, without the fourth filler byte.
Bytes palette3(const std::vector<Colour>& colours) {
  Bytes out;
  for (const Colour& c : colours) out.insert(out.end(), {c.b, c.g, c.r});
  return out;
}
Bytes masks(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) putLe32(out, v);
  return out;
}
Bytes le16Pixels(std::initializer_list<uint32_t> values) {
  Bytes out;
  for (uint32_t v : values) putLe16(out, v);
  return out;
}
// A 32-bit pixel and a mask are both stored as a little-endian 32-bit word, so one writer serves
// both.
Bytes le32Pixels(std::initializer_list<uint32_t> values) { return masks(values); }

// Index 0 is deliberately usable as a marker: it is not black, so a pixel filled with index 0
// differs from one left at zero. Entries with three different components also reveal swapped
// channels.
const std::vector<Colour> kPalette = {{10, 20, 30}, {200, 100, 50}, {0, 0, 255}, {7, 77, 177}};

// Rows of palette colours, top row first.
Rows paletteRows(const std::vector<std::vector<int>>& indices) {
  Rows rows;
  for (const auto& line : indices) {
    Bytes row;
    for (int i : line) row.insert(row.end(), {kPalette[i].r, kPalette[i].g, kPalette[i].b});
    rows.push_back(row);
  }
  return rows;
}

// The expected numbers follow the rounding given beside the cases. With 5 bits, 16 becomes (4080 +
// 15) div 31 = 132 and 1 becomes 270 div 31 = 8. With 6 bits, 1 becomes 286 div 63 = 4. With 10
// bits, 2 becomes 1021 div 1023 = 0 but 3 becomes 1276 div 1023 = 1, which pins down where
// rounding turns.
TEST(Bmp, DecodesEveryHeaderAndPixelLayout) {
  // The two rows differ, so a picture decoded upside down fails.
  const Rows indexed = paletteRows({{0, 1, 2}, {2, 2, 1}});
  Bytes fullPalette16 = palette4(kPalette);
  // The entries added after the four real ones are zero, and no pixel uses them.
  fullPalette16.resize(16 * 4, 0);
  Bytes fullPalette256 = palette4(kPalette);
  fullPalette256.resize(256 * 4, 0);
  const struct {
    const char* name;
    BmpLayout layout;
    Rows expected;
  } cases[] = {
      {"8-bit, short palette, bottom-up",
       {40, 3, 2, 8, 0, 3, {}, palette4(kPalette), {2, 2, 1, 0, 0, 1, 2, 0}},
       indexed},
      {"8-bit, full palette, top-down",
       {40, 3, -2, 8, 0, 0, {}, fullPalette256, {0, 1, 2, 0, 2, 2, 1, 0}},
       indexed},
      {"4-bit, high nibble first", {40, 3, 2, 4, 0, 0, {}, fullPalette16, {0x22, 0x10, 0, 0, 0x01, 0x20, 0, 0}}, indexed},
      {"1-bit, most significant bit first",
       {40, 3, 2, 1, 0, 2, {}, palette4(kPalette), {0b01100000, 0, 0, 0, 0b10100000, 0, 0, 0}},
       paletteRows({{1, 0, 1}, {0, 1, 1}})},
      {"OS/2 1.x header, 3-byte palette entries",
       {12, 3, 2, 8, 0, 0, {}, palette3(kPalette), {2, 2, 1, 0, 0, 1, 2, 0}},
       indexed},
      {"V5 header, palette after it", {124, 3, 2, 8, 0, 3, {}, palette4(kPalette), {2, 2, 1, 0, 0, 1, 2, 0}}, indexed},
      {"24-bit B, G, R; the last row without its padding",
       {40, 2, 2, 24, 0, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12}},
       {{9, 8, 7, 12, 11, 10}, {3, 2, 1, 6, 5, 4}}},
      {"OS/2 2.x 64-byte header, 24-bit", {64, 1, 1, 24, 0, 0, {}, {}, {1, 2, 3, 0}}, {{3, 2, 1}}},
      {"32-bit, fourth byte ignored", {40, 2, 1, 32, 0, 0, {}, {}, {1, 2, 3, 0x77, 4, 5, 6, 0xFF}}, {{3, 2, 1, 6, 5, 4}}},
      // 5 bits: v -> (255 v + 15) div 31.
      {"16-bit without masks is 5-5-5",
       {40, 3, 1, 16, 0, 0, {}, {}, le16Pixels({0x7C01, 16 << 10 | 1 << 5, 0x8000}) + Bytes{0, 0}},
       {{255, 0, 8, 132, 8, 0, 0, 0, 0}}},
      // 6 bits: v -> (255 v + 31) div 63.
      {"16-bit 5-6-5, masks after a 40-byte header",
       {40, 2, 1, 16, 3, 0, {}, masks({0xF800, 0x07E0, 0x001F}), le16Pixels({1 << 5, 0xFFFF})},
       {{0, 4, 0, 255, 255, 255}}},
      {"16-bit 5-6-5, masks after a 40-byte header, then a palette that is not used",
       {40, 1, 1, 16, 3, 2, {}, masks({0xF800, 0x07E0, 0x001F}) + palette4(kPalette), le16Pixels({31 << 11, 0})},
       {{255, 0, 0}}},
      // 10 bits: v -> (255 v + 511) div 1023; the two top bits are neither colour.
      {"32-bit, 10-bit fields in a V4 header",
       {108, 3, 1, 32, 3, 0, {0x3FF00000, 0x000FFC00, 0x000003FF}, {},
        le32Pixels({0xC0000000u | 2u << 20 | 3u << 10 | 1023u, 512u << 20, 1u})},
       {{0, 1, 255, 128, 0, 0, 0, 0, 0}}},
      {"ALPHABITFIELDS: four masks after a 40-byte header, alpha ignored",
       {40, 1, 1, 32, 6, 0, {}, masks({0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}), le32Pixels({0x12345678})},
       {{0x34, 0x56, 0x78}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRows("bmp", bmpFile(c.layout), 3, c.expected);
  }
}

// A palette of 4 entries that the end of the file cuts after 2 keeps those 2. The data
// offset points at the second entry, so the pixel is that entry's blue byte.
TEST(Bmp, PaletteCutShortByTheEndOfTheFileKeepsItsEntries) {
  for (uint8_t index : {1, 2}) {
    // The palette starts at byte 54 and the 62-byte file ends 8 bytes later, room for two entries.
    // The data offset is 58, so the bytes index, 99, 98, 0 are both the second entry and the pixel
    // row. Index 1 therefore shows B = 1, G = 99, R = 98.
    BmpLayout layout{40, 1, 1, 8, 0, 4, {}, palette4({kPalette[0]}), {index, 99, 98, 0}};
    const Bytes file = bmpFile(layout);
    RecordingSink sink;
    if (index == 1) {
      // Stops the test on failure, so that rows[0] is not read from a sink that received nothing.
      ASSERT_EQ(decodeBytes("bmp", file, sink), DecodeStatus::Ok);
      EXPECT_EQ(sink.rows[0], (Bytes{98, 99, 1}));
    } else {
      EXPECT_EQ(decodeBytes("bmp", file, sink), DecodeStatus::Corrupt) << "index 2 past the 2 entries present";
    }
  }
}

Bytes rle(std::initializer_list<uint8_t> codes) { return Bytes(codes); }

// In the first case the bottom run ends at column 2, and the delta moves to column 3 of the middle
// row. Columns 0 to 2 there, and columns 2 to 4 of the bottom row, were never written and must
// show palette entry 0.
TEST(Bmp, RunLengthEncodingFillsSkippedPixelsWithIndexZero) {
  Bytes fullPalette16 = palette4(kPalette);
  fullPalette16.resize(16 * 4, 0);
  const struct {
    const char* name;
    BmpLayout layout;
    Rows expected;
    // The worst warning expected from a decode that still succeeds. A stream that fills its last
    // pixel but lacks the end marker gives the whole picture and reports Truncated.
    glimmark::Damage damage = glimmark::Damage::None;
  } cases[] = {
      {"RLE8: run, delta, end of line, literal run, end of bitmap",
       {40, 5, 3, 8, 1, 4, {}, palette4(kPalette),
        rle({2, 1,                // bottom row: two of index 1
             0, 2, 1, 1,          // delta: up one row, right one, to column 3
             1, 3, 0, 0,          // one of index 3, then the end of line skips the last pixel
             0, 3, 2, 3, 1, 0,    // literal run of three, padded to an even length
             0, 1})},
       paletteRows({{2, 3, 1, 0, 0}, {0, 0, 0, 3, 0}, {1, 1, 0, 0, 0}})},
      {"RLE8: pixels past the end of a row are dropped; a missing end marker after the last pixel",
       {40, 2, 1, 8, 1, 4, {}, palette4(kPalette), rle({5, 3})},
       paletteRows({{3, 3}}), glimmark::Damage::Truncated},
      {"RLE4: alternating nibbles, literal nibbles, an early end of bitmap",
       {40, 5, 3, 4, 2, 0, {}, fullPalette16,
        rle({7, 0x12, 0, 0,      // 1 2 1 2 1, the last two of seven dropped
             0, 3, 0x31, 0x20,   // literal 3 1 2: two bytes, already even
             0, 1})},
       paletteRows({{0, 0, 0, 0, 0}, {3, 1, 2, 0, 0}, {1, 2, 1, 2, 1}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRows("bmp", bmpFile(c.layout), 3, c.expected);
    EXPECT_EQ(hashBytes(bmpFile(c.layout)).warnings.worst(), c.damage);
  }
}

TEST(Bmp, MalformedFilesAreRefusedForTheirReason) {
  const BmpLayout rgb{40, 2, 2, 24, 0, 0, {}, {}, Bytes(16, 9)};
  // Takes the layout by value, so each case changes its own copy and the shared base stays as it
  // was.
  auto with = [](BmpLayout layout, auto change) {
    change(layout);
    return bmpFile(layout);
  };
  // Every index here is 0 or 1 and so lies inside the palette; a refusal comes from what the case
  // changes.
  const BmpLayout shortPalette{40, 3, 2, 8, 0, 2, {}, palette4({kPalette[0], kPalette[1]}), {1, 1, 1, 0, 0, 1, 1, 0}};
  // Top-down, so that the row cut short (into its pixels, not just its padding) is one
  // the sink does not want.
  Bytes truncated = with(rgb, [](BmpLayout& l) { l.height = -2; });
  // Each row takes 8 bytes, 6 of samples and 2 of padding. Dropping 3 leaves the second row with 5
  // of its 6 sample bytes.
  truncated.resize(truncated.size() - 3);
  Bytes hugeHeader = bmpFile(rgb);
  // Bytes 14 to 17 hold the header size. They are patched afterwards because putting this size in
  // the layout would make bmpFile pad the header to 4 GB.
  hugeHeader[14] = hugeHeader[15] = hugeHeader[16] = hugeHeader[17] = 0xFF;
  Bytes offsetPastEnd = bmpFile(rgb);
  // Byte 13 is the top byte of the data offset, which goes from 54 to 0x7F000036.
  offsetPastEnd[13] = 0x7F;
  Bytes notBm = bmpFile(rgb);
  notBm[1] = 'A';

  const struct {
    const char* name;
    Bytes file;
    DecodeStatus status;
  } cases[] = {
      {"palette index past a 2-entry palette",
       with(shortPalette, [](BmpLayout& l) { l.pixels = {1, 2, 1, 0, 0, 1, 1, 0}; }), DecodeStatus::Corrupt},
      {"pixel array shorter than the image", truncated, DecodeStatus::Truncated},
      {"data offset past the end of the file", offsetPastEnd, DecodeStatus::Truncated},
      {"header size 0xFFFFFFFF", hugeHeader, DecodeStatus::Unsupported},
      {"header size 41", with(rgb, [](BmpLayout& l) { l.headerSize = 41; }), DecodeStatus::Unsupported},
      {"bit count 2", with(shortPalette, [](BmpLayout& l) { l.bits = 2; }), DecodeStatus::Unsupported},
      {"bit count 0", with(rgb, [](BmpLayout& l) { l.bits = 0; }), DecodeStatus::Unsupported},
      {"JPEG compression", with(rgb, [](BmpLayout& l) { l.compression = 4; }), DecodeStatus::Unsupported},
      {"BITFIELDS on 24 bits", with(rgb, [](BmpLayout& l) { l.compression = 3; l.beforePixels = masks({0xFF0000, 0xFF00, 0xFF}); }), DecodeStatus::Corrupt},
      {"mask with a gap", with(rgb, [](BmpLayout& l) { l.bits = 16; l.compression = 3; l.beforePixels = masks({0xF00F, 0x07E0, 0x001F}); }), DecodeStatus::Corrupt},
      {"RLE8 on 4 bits", with(shortPalette, [](BmpLayout& l) { l.bits = 4; l.compression = 1; l.pixels = rle({0, 1}); }), DecodeStatus::Corrupt},
      {"RLE4 on 8 bits", with(shortPalette, [](BmpLayout& l) { l.compression = 2; l.pixels = rle({0, 1}); }), DecodeStatus::Corrupt},
      {"RLE8 with top-down rows", with(shortPalette, [](BmpLayout& l) { l.height = -2; l.compression = 1; l.pixels = rle({0, 1}); }), DecodeStatus::Corrupt},
      {"RLE8 ending before its image", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({3, 1, 0, 0, 2}); }), DecodeStatus::Truncated},
      {"RLE8 literal run cut short", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({0, 3, 1}); }), DecodeStatus::Truncated},
      {"RLE8 run with an index past the palette", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({2, 2, 0, 1}); }), DecodeStatus::Corrupt},
      {"width 0", with(rgb, [](BmpLayout& l) { l.width = 0; }), DecodeStatus::TooLarge},
      {"negative width", with(rgb, [](BmpLayout& l) { l.width = -2; }), DecodeStatus::TooLarge},
      {"height 0", with(rgb, [](BmpLayout& l) { l.height = 0; }), DecodeStatus::TooLarge},
      {"height -2^31", with(rgb, [](BmpLayout& l) { l.height = INT32_MIN; }), DecodeStatus::TooLarge},
      {"not BM", notBm, DecodeStatus::NotAnImage},
  };
  for (const auto& c : cases) {
    RecordingSink sink({0});  // the bad index sits in a row this sink does not want
    EXPECT_EQ(decodeBytes("bmp", c.file, sink), c.status) << c.name;
  }
}

// The first layout needs 49152 bytes for each of 16383 rows, about 805 MB, but has 1024. In the
// second, those 1024 bytes are a full 256-entry palette and the file ends where the pixels should
// start.
TEST(Bmp, SizesAreCheckedBeforeTheSinkIsAsked) {
  const BmpLayout layouts[] = {
      {40, 16383, 16383, 24, 0, 0, {}, {}, Bytes(1024, 0)},  // within the limit, far beyond the file
      {40, 16383, 16383, 8, 1, 0, {}, Bytes(1024, 0), {}},   // RLE with no data at all
      {40, 20000, 20000, 24, 0, 0, {}, {}, Bytes(1024, 0)},  // past the pixel limit
      {12, 65535, 65535, 24, 0, 0, {}, {}, Bytes(1024, 0)},
  };
  for (const BmpLayout& layout : layouts) {
    RecordingSink sink;
    const DecodeStatus status = decodeBytes("bmp", bmpFile(layout), sink);
    // Either refusal will do, since it depends on which check a layout meets first; what counts is
    // that the sink was not started for a picture that cannot be delivered.
    EXPECT_TRUE(status == DecodeStatus::TooLarge || status == DecodeStatus::Truncated) << layout.width << "x" << layout.height;
    EXPECT_EQ(sink.beginCalls, 0) << layout.width << "x" << layout.height;
  }
}

}  // namespace
}  // namespace glimmark_test
