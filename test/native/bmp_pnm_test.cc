// The BMP and PNM readers on small files built here byte by byte, for the cases the compat
// table has no file for: exact decoded samples (field scaling, RLE skips, header tokens),
// files that must be refused, and rows read selectively giving the same samples.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "decoder.h"

namespace glimmark_test {
namespace {

using Bytes = std::vector<uint8_t>;
using Rows = std::vector<Bytes>;  // top row first

// unique_ptr calls its deleter for non-null pointers alone, so a failed fmemopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Records what a decoder delivers. With `onlyRows` set it wants just those rows; with
// `onlyColumns` set it reads, and records, just those columns of each row.
class RecordingSink : public glimmark::RowSink {
 public:
  // An empty set or list means no restriction, so this sink cannot ask for no rows at all. A
  // one-row image relies on that in expectRows: it has no odd rows, and its "odd rows" read
  // becomes a read of row 0.
  explicit RecordingSink(std::set<uint32_t> onlyRows = {}, std::vector<uint32_t> onlyColumns = {})
      : onlyRows_(std::move(onlyRows)), onlyColumns_(std::move(onlyColumns)) {}

  // The height stored here is also what nextWantedRow returns for "no more rows", so a decoder has
  // to call begin first; until then that value is 0.
  bool begin(uint32_t w, uint32_t h, int c) override {
    ++beginCalls;
    width = w;
    height = h;
    channels = c;
    return true;
  }
  // Gives the first wanted row at or after y. With rows {1, 3} of 4 wanted, 2 gives 3 and 4 gives
  // 4, the height, which ends a decoder's loop. Without a restriction y comes back unchanged, even
  // past the last row.
  uint32_t nextWantedRow(uint32_t y) const override {
    if (onlyRows_.empty()) return y;
    auto it = onlyRows_.lower_bound(y);
    return it == onlyRows_.end() ? height : *it;
  }
  void putRow(uint32_t y, const uint8_t* samples) override {
    // Counted apart from the samples because a second delivery of a row overwrites the first in
    // `rows` and would otherwise go unnoticed.
    ++deliveries[y];
    if (onlyColumns_.empty()) {
      rows[y].assign(samples, samples + static_cast<size_t>(width) * channels);
    } else {
      // The full row is copied before the columns are picked, so `samples` must point at width *
      // channels readable bytes even when a few columns are wanted. What the other columns hold is
      // not recorded, so a decoder may leave them unconverted.
      rows[y] = columnsOf(Bytes(samples, samples + static_cast<size_t>(width) * channels), channels, onlyColumns_);
    }
  }
  std::vector<uint32_t> columnsRead() const override { return onlyColumns_; }

  // The samples of the given columns of a row, in order.
  static Bytes columnsOf(const Bytes& row, int channels, const std::vector<uint32_t>& columns) {
    Bytes picked;
    for (uint32_t x : columns) {
      // Column x covers the bytes from x * channels up to (x + 1) * channels: with 3 channels,
      // column 2 is bytes 6 to 8. Columns are not checked against the row's length.
      picked.insert(picked.end(), row.begin() + x * channels, row.begin() + (x + 1) * channels);
    }
    return picked;
  }

  int beginCalls = 0;
  uint32_t width = 0, height = 0;
  int channels = 0;
  // Keyed by row number, so the order of delivery does not matter and bottom-up files compare like
  // top-down ones.
  std::map<uint32_t, Bytes> rows;
  std::map<uint32_t, int> deliveries;

 private:
  std::set<uint32_t> onlyRows_;
  std::vector<uint32_t> onlyColumns_;
};

using DecodeFunction = bool (*)(std::FILE*, glimmark::RowSink&);

// The bytes are taken by value because fmemopen wants a writable pointer and the stream reads
// straight from this buffer. The parameter outlives `file`, so the stream is closed before its
// memory goes.
bool decodeBytes(DecodeFunction decode, Bytes bytes, RecordingSink& sink) {
  std::unique_ptr<std::FILE, FileCloser> file(fmemopen(bytes.data(), bytes.size(), "rb"));
  // A stream that could not be opened also returns false, which the tests for malformed files
  // would take for a refusal; the explicit failure keeps the two apart.
  if (!file) ADD_FAILURE() << "fmemopen failed";
  return file && decode(file.get(), sink);
}

// Decodes wanting every row, wanting only the odd ones, and wanting the odd ones in every
// other column counted from the last, and checks each against the expected rows.
void expectRows(DecodeFunction decode, const Bytes& bytes, int channels, const Rows& expected) {
  const uint32_t height = static_cast<uint32_t>(expected.size());
  // `expected` needs at least one row, and the width comes from the first: 6 bytes at 3 channels
  // make 2 pixels.
  const uint32_t width = static_cast<uint32_t>(expected.front().size() / channels);
  std::set<uint32_t> oddRows;
  for (uint32_t y = 1; y < height; y += 2) oddRows.insert(y);
  std::vector<uint32_t> someColumns;
  // Starting at (width - 1) % 2 makes the last column part of the list: width 3 gives 0 and 2,
  // width 4 gives 1 and 3, width 1 gives 0. The list is thus never empty, which the sink would
  // read as all columns.
  for (uint32_t x = (width - 1) % 2; x < width; x += 2) someColumns.push_back(x);
  const struct {
    std::set<uint32_t> rows;
    std::vector<uint32_t> columns;
    const char* name;
  } reads[] = {{{}, {}, "every row"}, {oddRows, {}, "odd rows"}, {oddRows, someColumns, "odd rows, some columns"}};
  for (const auto& read : reads) {
    SCOPED_TRACE(read.name);
    RecordingSink sink(read.rows, read.columns);
    // A failed ASSERT leaves expectRows, so the remaining reads of this case are skipped while the
    // caller's loop goes on to its next case.
    ASSERT_TRUE(decodeBytes(decode, bytes, sink));
    EXPECT_EQ(sink.beginCalls, 1);
    EXPECT_EQ(sink.height, height);
    EXPECT_EQ(sink.channels, channels);
    for (uint32_t y = 0; y < height; ++y) {
      // Unwanted rows are passed over here; if one was delivered all the same, the row count after
      // the loop shows it.
      if (!read.rows.empty() && read.rows.count(y) == 0) continue;
      EXPECT_EQ(sink.deliveries[y], 1) << "row " << y;
      const Bytes want =
          read.columns.empty() ? expected[y] : RecordingSink::columnsOf(expected[y], channels, read.columns);
      EXPECT_EQ(sink.rows[y], want) << "row " << y;
    }
    // The lookups above have created an entry for each row asked for, missing or not, so this
    // count can differ only when the decoder delivered an extra row. Missing rows are caught by
    // the delivery count.
    EXPECT_EQ(sink.rows.size(), read.rows.empty() ? height : read.rows.size());
  }
}

// Bits above the low 16 are dropped, which lets callers pass a sign-extended or wider value.
void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first: a height of -2 arrives as 0xFFFFFFFE and is stored as FE FF FF FF.
void putLe32(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}
// The left operand is a copy that gets extended, so chained pieces are joined in order without
// changing the named ones.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// A literal passed here ends at its first zero byte, so samples of value 0 are appended as Bytes
// instead.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------
// BMP

struct BmpLayout {
  // The test tables fill these fields by position, so moving or inserting a field changes the
  // meaning of every table entry.
  uint32_t headerSize = 40;
  int32_t width = 0;
  // Negative for rows stored top-down, positive for bottom-up.
  int32_t height = 0;
  uint16_t bits = 24;
  uint32_t compression = 0;
  // 0 stands for the full palette of the bit depth, so such layouts bring 16 or 256 entries.
  uint32_t coloursUsed = 0;
  std::vector<uint32_t> headerMasks;  // stored at offset 40 of a V2 or later header
  Bytes beforePixels;                 // masks after a 40-byte header, palette
  Bytes pixels;                       // as stored, rows padded
};

// Builds the file from the layout without checking that its fields agree, which is what lets the
// malformed cases combine, say, RLE4 with 8 bits. Sizes and offsets are computed from the real
// bytes, so a case fails for the field it changes and not for a stale offset.
Bytes bmpFile(const BmpLayout& layout) {
  Bytes header;
  putLe32(header, layout.headerSize);
  // The 12-byte header stores 16-bit dimensions and ends after the bit count, so compression,
  // coloursUsed and headerMasks are ignored for it.
  if (layout.headerSize == 12) {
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
    for (uint32_t mask : layout.headerMasks) putLe32(header, mask);
    // The fields above take 40 bytes, so masks start at offset 40 and the rest is zero: a 64-byte
    // header gets 24 zero bytes. Masks given with a 40-byte header would be cut off here, which is
    // why those go into beforePixels.
    header.resize(layout.headerSize, 0);
  }
  // The file header is 14 bytes: "BM" and three 32-bit fields. With a 40-byte header and a palette
  // of four 4-byte entries the pixels start at 14 + 40 + 16 = 70.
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

// Entries are stored blue, green, red and a zero byte; the 12-byte header takes the same order
// without the fourth byte.
Bytes palette4(const std::vector<Colour>& colours) {
  Bytes out;
  for (const Colour& c : colours) out.insert(out.end(), {c.b, c.g, c.r, 0});
  return out;
}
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
Bytes le32Pixels(std::initializer_list<uint32_t> values) { return masks(values); }

// Red and blue differ in every entry, so swapped channels change each colour. Entry 0 is not
// black, so a pixel filled with index 0 cannot be mistaken for zeroed memory.
const std::vector<Colour> kPalette = {{10, 20, 30}, {200, 100, 50}, {0, 0, 255}, {7, 77, 177}};

// Rows of palette colours, top row first.
Rows paletteRows(const std::vector<std::vector<int>>& indices) {
  Rows rows;
  for (const auto& line : indices) {
    Bytes row;
    // Indices must be 0 to 3; they are not checked against kPalette.
    for (int i : line) row.insert(row.end(), {kPalette[i].r, kPalette[i].g, kPalette[i].b});
    rows.push_back(row);
  }
  return rows;
}

TEST(Bmp, DecodesEveryHeaderAndPixelLayout) {
  // Bottom-up cases store the second row first, each row padded to 4 bytes: 2 2 1 0, then 0 1 2 0.
  // The top-down case stores the same rows the other way round.
  const Rows indexed = paletteRows({{0, 1, 2}, {2, 2, 1}});
  Bytes fullPalette16 = palette4(kPalette);
  fullPalette16.resize(16 * 4, 0);
  Bytes fullPalette256 = palette4(kPalette);
  fullPalette256.resize(256 * 4, 0);
  // In the 4-bit case 0x22 0x10 reads as 2, 2, 1 and an unused nibble. For 5-bit fields 16 gives
  // (4080 + 15) div 31 = 132. For 10-bit fields 2 gives 1021 div 1023 = 0 while 3 gives 1276 div
  // 1023 = 1, so the pair pins down the rounding.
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
    expectRows(glimmark::decodeBmp, bmpFile(c.layout), 3, c.expected);
  }
}

// A palette of 4 entries that the end of the file cuts after 2 keeps those 2. The data
// offset points at the second entry, so the pixel is that entry's blue byte.
TEST(Bmp, PaletteCutShortByTheEndOfTheFileKeepsItsEntries) {
  for (uint8_t index : {1, 2}) {
    // The palette starts at offset 54, the data at 58 and the file ends at 62. Four entries are
    // declared, but there is room for two, the second being the four pixel bytes themselves.
    BmpLayout layout{40, 1, 1, 8, 0, 4, {}, palette4({kPalette[0]}), {index, 99, 98, 0}};
    const Bytes file = bmpFile(layout);
    RecordingSink sink;
    if (index == 1) {
      ASSERT_TRUE(decodeBytes(glimmark::decodeBmp, file, sink));
      // Entry 1 is the bytes 1, 99, 98 read as blue, green, red.
      EXPECT_EQ(sink.rows[0], (Bytes{98, 99, 1}));
    } else {
      EXPECT_FALSE(decodeBytes(glimmark::decodeBmp, file, sink)) << "index 2 past the 2 entries present";
    }
  }
}

Bytes rle(std::initializer_list<uint8_t> codes) { return Bytes(codes); }

// In the first case the run leaves the position at column 2 of the bottom row, and the delta moves
// it to column 3 of the middle row. Whatever the codes jump over must come out as palette entry 0.
TEST(Bmp, RunLengthEncodingFillsSkippedPixelsWithIndexZero) {
  Bytes fullPalette16 = palette4(kPalette);
  fullPalette16.resize(16 * 4, 0);
  const struct {
    const char* name;
    BmpLayout layout;
    Rows expected;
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
       paletteRows({{3, 3}})},
      {"RLE4: alternating nibbles, literal nibbles, an early end of bitmap",
       {40, 5, 3, 4, 2, 0, {}, fullPalette16,
        rle({7, 0x12, 0, 0,      // 1 2 1 2 1, the last two of seven dropped
             0, 3, 0x31, 0x20,   // literal 3 1 2: two bytes, already even
             0, 1})},
       paletteRows({{0, 0, 0, 0, 0}, {3, 1, 2, 0, 0}, {1, 2, 1, 2, 1}})},
  };
  // The odd-rows read of a three-row image wants the middle row alone, yet the codes of the
  // unwanted bottom row decide where it starts, so a decoder has to follow them too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectRows(glimmark::decodeBmp, bmpFile(c.layout), 3, c.expected);
  }
}

TEST(Bmp, MalformedFilesCannotBeRead) {
  // A valid file on its own: 2 pixels take 6 bytes plus 2 of padding, twice, hence 16 bytes. Each
  // case derived from it should be refused for its own change.
  const BmpLayout rgb{40, 2, 2, 24, 0, 0, {}, {}, Bytes(16, 9)};
  // The layout is passed by value, so a change made for one case does not carry over to the next.
  auto with = [](BmpLayout layout, auto change) {
    change(layout);
    return bmpFile(layout);
  };
  const BmpLayout shortPalette{40, 3, 2, 8, 0, 2, {}, palette4({kPalette[0], kPalette[1]}), {1, 1, 1, 0, 0, 1, 1, 0}};
  // Top-down, so that the row cut short (into its pixels, not just its padding) is one
  // the sink does not want.
  Bytes truncated = with(rgb, [](BmpLayout& l) { l.height = -2; });
  // Three bytes are the 2 of padding and 1 of the last pixel. Dropping the padding alone would not
  // do, since the layout test above expects such a file to be read.
  truncated.resize(truncated.size() - 3);
  Bytes hugeHeader = bmpFile(rgb);
  // Bytes 14 to 17 hold the header size, the first field after the 14-byte file header.
  hugeHeader[14] = hugeHeader[15] = hugeHeader[16] = hugeHeader[17] = 0xFF;
  Bytes offsetPastEnd = bmpFile(rgb);
  // Byte 13 is the top byte of the data offset, which turns 54 into 0x7F000036.
  offsetPastEnd[13] = 0x7F;
  Bytes notBm = bmpFile(rgb);
  notBm[1] = 'A';

  // The height -2^31 is here because it has no positive counterpart in 32 bits, so negating it to
  // count top-down rows would overflow. The run-length case {3, 1, 0, 0, 2} stops in the middle of
  // a code, with the top row still undecoded.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"palette index past a 2-entry palette",
       with(shortPalette, [](BmpLayout& l) { l.pixels = {1, 2, 1, 0, 0, 1, 1, 0}; })},
      {"pixel array shorter than the image", truncated},
      {"data offset past the end of the file", offsetPastEnd},
      {"header size 0xFFFFFFFF", hugeHeader},
      {"header size 41", with(rgb, [](BmpLayout& l) { l.headerSize = 41; })},
      {"bit count 2", with(shortPalette, [](BmpLayout& l) { l.bits = 2; })},
      {"bit count 0", with(rgb, [](BmpLayout& l) { l.bits = 0; })},
      {"JPEG compression", with(rgb, [](BmpLayout& l) { l.compression = 4; })},
      {"BITFIELDS on 24 bits", with(rgb, [](BmpLayout& l) { l.compression = 3; l.beforePixels = masks({0xFF0000, 0xFF00, 0xFF}); })},
      {"mask with a gap", with(rgb, [](BmpLayout& l) { l.bits = 16; l.compression = 3; l.beforePixels = masks({0xF00F, 0x07E0, 0x001F}); })},
      {"RLE8 on 4 bits", with(shortPalette, [](BmpLayout& l) { l.bits = 4; l.compression = 1; l.pixels = rle({0, 1}); })},
      {"RLE4 on 8 bits", with(shortPalette, [](BmpLayout& l) { l.compression = 2; l.pixels = rle({0, 1}); })},
      {"RLE8 with top-down rows", with(shortPalette, [](BmpLayout& l) { l.height = -2; l.compression = 1; l.pixels = rle({0, 1}); })},
      {"RLE8 ending before its image", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({3, 1, 0, 0, 2}); })},
      {"RLE8 literal run cut short", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({0, 3, 1}); })},
      {"RLE8 run with an index past the palette", with(shortPalette, [](BmpLayout& l) { l.compression = 1; l.pixels = rle({2, 2, 0, 1}); })},
      {"width 0", with(rgb, [](BmpLayout& l) { l.width = 0; })},
      {"negative width", with(rgb, [](BmpLayout& l) { l.width = -2; })},
      {"height 0", with(rgb, [](BmpLayout& l) { l.height = 0; })},
      {"height -2^31", with(rgb, [](BmpLayout& l) { l.height = INT32_MIN; })},
      {"not BM", notBm},
  };
  for (const auto& c : cases) {
    RecordingSink sink({0});  // the bad index sits in a row this sink does not want
    EXPECT_FALSE(decodeBytes(glimmark::decodeBmp, c.file, sink)) << c.name;
  }
}

// A sink may allocate in begin, so a size the file cannot back has to be refused before that call.
// 16383 x 16383 at 24 bits needs about 805 MB of pixels, and these files bring 1 KB.
TEST(Bmp, SizesAreCheckedBeforeTheSinkIsAsked) {
  const BmpLayout layouts[] = {
      {40, 16383, 16383, 24, 0, 0, {}, {}, Bytes(1024, 0)},  // within the limit, far beyond the file
      {40, 16383, 16383, 8, 1, 0, {}, Bytes(1024, 0), {}},   // RLE with no data at all
      {40, 20000, 20000, 24, 0, 0, {}, {}, Bytes(1024, 0)},  // past the pixel limit
      {12, 65535, 65535, 24, 0, 0, {}, {}, Bytes(1024, 0)},
  };
  for (const BmpLayout& layout : layouts) {
    RecordingSink sink;
    EXPECT_FALSE(decodeBytes(glimmark::decodeBmp, bmpFile(layout), sink)) << layout.width << "x" << layout.height;
    EXPECT_EQ(sink.beginCalls, 0) << layout.width << "x" << layout.height;
  }
}

// ---------------------------------------------------------------------------------------
// PNM

TEST(Pnm, HeadersDepthsAndScaling) {
  // Worked values: maxval 15 turns 8 into 2047 div 15 = 136. The 16-bit sample 0x01FF is 511 and
  // gives 163072 div 65535 = 2, and 0x0180 gives 1. In the P4 case each row of 10 pixels takes 2
  // bytes, whose 6 spare bits must not become pixels.
  const struct {
    const char* name;
    Bytes file;
    int channels;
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
    expectRows(glimmark::decodePnm, c.file, c.channels, c.expected);
  }
}

TEST(Pnm, EveryValueOfAwkwardMaxvalsRounds) {
  // 254, 256 and 257 lie around the step from one-byte to two-byte samples, which comes above 255.
  for (const uint32_t maxval : {2u, 3u, 254u, 256u, 257u, 1000u, 32767u, 65521u, 65534u, 65535u}) {
    SCOPED_TRACE(maxval);
    // One row holding every value from 0 to maxval.
    Bytes file = text("P5 " + std::to_string(maxval + 1) + " 1 " + std::to_string(maxval) + "\n");
    Bytes expected;
    for (uint32_t v = 0; v <= maxval; ++v) {
      // Two-byte samples are stored high byte first, the reverse of the BMP helpers.
      if (maxval > 255) file.push_back(static_cast<uint8_t>(v >> 8));
      file.push_back(static_cast<uint8_t>(v));
      // Adding half of maxval before dividing rounds to nearest, halves upwards: maxval 2 turns 1
      // into 256 div 2 = 128.
      expected.push_back(static_cast<uint8_t>((uint64_t{v} * 255 + maxval / 2) / maxval));
    }
    expectRows(glimmark::decodePnm, file, 1, {expected});
  }
}

TEST(Pnm, TallBinaryFiles) {
  // 700 x 150: the reader takes these rows in several reads, for every depth.
  const uint32_t width = 700, height = 150;
  const struct {
    char kind;
    uint32_t maxval;  // P4: none
  } cases[] = {{'4', 1}, {'5', 200}, {'5', 255}, {'6', 1000}, {'6', 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("P") + c.kind + " maxval " + std::to_string(c.maxval));
    const int channels = c.kind == '6' ? 3 : 1;
    const bool wide = c.maxval > 255;
    Bytes file = text(std::string("P") + c.kind + " 700 150" + (c.kind == '4' ? "" : " " + std::to_string(c.maxval)) + "\n");
    Rows expected(height);
    for (uint32_t y = 0; y < height; ++y) {
      // 700 pixels take 88 bytes, the last of them with 4 unused bits.
      Bytes packed((width + 7) / 8);
      for (uint32_t x = 0; x < width; ++x) {
        for (int k = 0; k < channels; ++k) {
          // The factors make values change along the row, between rows and between channels, so a
          // shifted or repeated read shows up. The modulus keeps them from 0 to maxval, and to 0
          // or 1 for P4.
          const uint32_t v = (x * 7 + y * 13 + k * 101) % (c.maxval + 1);
          if (c.kind == '4') {
            // The leftmost pixel goes into the top bit: pixel 9 is bit 6 of byte 1.
            packed[x / 8] |= static_cast<uint8_t>(v << (7 - x % 8));
            expected[y].push_back(v == 1 ? 0 : 255);
            continue;
          }
          if (wide) file.push_back(static_cast<uint8_t>(v >> 8));
          file.push_back(static_cast<uint8_t>(v));
          // The largest sum, 65535 * 255 + 32767, still fits in 32 bits.
          expected[y].push_back(static_cast<uint8_t>((v * 255 + c.maxval / 2) / c.maxval));
        }
      }
      if (c.kind == '4') file = file + packed;
    }
    expectRows(glimmark::decodePnm, file, channels, expected);
    // These kinds have no stored value above maxval: a P4 bit is 0 or 1, and 255 and 65535 fill
    // their one or two bytes. That leaves maxval 200 and 1000.
    if (c.kind == '4' || c.maxval == 255 || c.maxval == 65535) continue;
    // A sample above maxval in the last row, which the sink does not want.
    file.back() = static_cast<uint8_t>(c.maxval + 1);
    // For maxval 1000 the bad sample is 1001, 0x03E9: the low byte 0xE9 was written last in the
    // file, and 0x03 goes before it.
    if (wide) file[file.size() - 2] = static_cast<uint8_t>((c.maxval + 1) >> 8);
    RecordingSink sink({0});
    EXPECT_FALSE(decodeBytes(glimmark::decodePnm, file, sink));
  }
}

TEST(Pnm, MalformedFilesCannotBeRead) {
  // Several values sit one step past what is allowed: sample 16 for maxval 15, 0x03E9 = 1001 for
  // maxval 1000, and maxval 65536. The maxval 4294967295 is the largest 32-bit number, so adding
  // to it in 32 bits would wrap.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"binary sample above maxval, in a row the sink does not want", text("P5 1 2 15\n") + Bytes{3, 16}},
      {"16-bit sample above maxval", text("P5 1 2 1000\n") + Bytes{0, 0, 0x03, 0xE9}},
      {"plain sample above maxval", text("P2 1 2 15\n3 16")},
      {"binary data one byte short", text("P6 1 2 255\n") + Bytes{1, 2, 3, 4, 5}},
      {"P4 data one byte short", text("P4 9 2\n") + Bytes{0, 0, 0}},
      {"plain data one sample short", text("P3 1 2 255\n1 2 3 4 5")},
      {"P1 data one digit short", text("P1 2 2 1 0 1")},
      {"P1 digit 2", text("P1 2 1 12")},
      {"plain sample followed by a letter", text("P2 2 1 255 12a 3")},
      {"maxval 0", text("P5 1 1 0\n") + Bytes{0}},
      {"maxval 65536", text("P5 1 1 65536\n") + Bytes{0, 0}},
      {"maxval 4294967295", text("P5 1 1 4294967295\n") + Bytes{0, 0}},
      {"no white space after maxval", text("P5 1 1 255") + Bytes{7}},
      {"no white space after the magic", text("P51 1 255\n") + Bytes{7}},
      {"letter inside the width", text("P5 1x 1 255\n") + Bytes{7}},
      {"width 0", text("P5 0 1 255\n") + Bytes{7}},
      {"header cut short", text("P5 1 1")},
  };
  for (const auto& c : cases) {
    // Wanting row 0 alone puts the damage of the two-row cases into a row the sink skips; the file
    // must be refused all the same.
    RecordingSink sink({0});
    EXPECT_FALSE(decodeBytes(glimmark::decodePnm, c.file, sink)) << c.name;
  }
}

TEST(Pnm, SizesAreCheckedBeforeTheSinkIsAsked) {
  // The first ones are within the pixel limit but far beyond what 1 KB can hold.
  const std::string headers[] = {"P5 16383 16383 255\n", "P6 16383 16383 65535\n", "P4 16383 16383\n",
                                 "P2 268402689 1 255\n", "P1 16383 16383\n", "P5 65536 65537 255\n",
                                 "P2 99999999999999999999 1 255\n"};
  // 65536 x 65537 wraps to 65536 in 32 bits and would look small, and the twenty-digit width does
  // not fit in 64 bits either. The width 268402689 is 16383 squared, the same pixel count in a
  // single row.
  for (const std::string& header : headers) {
    RecordingSink sink;
    // The filler is the digit 1, so for P1 each byte is a valid pixel and the refusal has to come
    // from there being too few of them.
    EXPECT_FALSE(decodeBytes(glimmark::decodePnm, text(header) + Bytes(1024, '1'), sink)) << header;
    EXPECT_EQ(sink.beginCalls, 0) << header;
  }
}

}  // namespace
}  // namespace glimmark_test
