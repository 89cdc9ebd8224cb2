// The GIF, TIFF and WebP decoders on small files built here, byte by byte, where the compat
// table has no file that shows the case. The value a decoder must give is computed from the
// pixels the file was built from, fed straight to the sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dct_hash.h"
#include "image_file.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using Bytes = std::vector<uint8_t>;

// The hash of an image given as rows of 1 or 3 samples per pixel, without any decoder.
uint64_t hashOfPixels(uint32_t width, uint32_t height, int channels, const Bytes& pixels) {
  // The pixels must hold width * height * channels bytes, rows from top to bottom without padding,
  // since each row is found by its byte offset alone. The decoders are expected to feed a sampler
  // the same rows, so equal hashes mean equal pixels as far as the sampler looks.
  glimmark::BoxSampler sampler;
  EXPECT_TRUE(sampler.begin(width, height, channels));
  const size_t rowSize = static_cast<size_t>(width) * channels;
  for (uint32_t y = 0; y < height; ++y) sampler.putRow(y, &pixels[y * rowSize]);
  EXPECT_TRUE(sampler.complete());
  return glimmark::dctHash(sampler.samples());
}

// The hash of an image file held in memory; false when it cannot be read.
bool hashOfFile(const Bytes& file, uint64_t& hash) { return glimmark::hashImageBuffer(file.data(), file.size(), hash); }

// A pattern whose hash is not 0, with `levels` distinct values per pixel.
std::vector<uint8_t> patternIndices(uint32_t width, uint32_t height, uint32_t levels) {
  // The quadratic term, the slope in y and the XOR keep neighbouring pixels different in both
  // directions. With 16 levels, x = 10 and y = 4 give 100 / 7 + 12 + 14 = 40, and 40 % 16 = 8. The
  // cast to a byte needs levels of at most 256, and a frame's levels must not exceed its colour
  // table unless the test wants an index out of range.
  std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      indices[y * width + x] = static_cast<uint8_t>((x * x / 7 + 3 * y + (x ^ y)) % levels);
    }
  }
  return indices;
}

// Writes the low 16 bits, low byte first, and drops anything above them: 300 becomes 2C 01.
void putLe16(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// ---------------------------------------------------------------------------------------
// GIF

struct Rgb {
  uint8_t r, g, b;
};

// The values wrap modulo 256: entry 3 is (122, 186, 17), the last from 273. As 37 is odd, the
// first component differs between any two entries of a table of up to 256, so a wrong index always
// shows as a wrong colour. A shorter table is the start of a longer one.
std::vector<Rgb> testPalette(size_t size) {
  std::vector<Rgb> palette(size);
  for (size_t i = 0; i < size; ++i) {
    palette[i] = {static_cast<uint8_t>(37 * i + 11), static_cast<uint8_t>(255 - 23 * i), static_cast<uint8_t>(91 * i)};
  }
  return palette;
}

// Three bytes per index, in the same order. The palette is read without a bounds check, so an
// index past it must not come here; the tests that use such an index just expect a failure and
// compute no pixels.
Bytes rgbOf(const std::vector<uint8_t>& indices, const std::vector<Rgb>& palette) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), {palette[i].r, palette[i].g, palette[i].b});
  return rgb;
}

// LZW data of 8-bit code size that never grows its code width: a clear code every 250
// literals keeps every code at 9 bits. Returned as the minimum code size byte and the
// data sub-blocks, without the block terminator.
Bytes gifImageData(const std::vector<uint8_t>& indices) {
  // A decoder adds one table entry for each code after the first one following a clear. 250
  // literals therefore add 249 entries, codes 258 to 506, and the width would grow to 10 bits only
  // at 512. A longer run between clear codes would need code widths that the packing below does
  // not produce.
  std::vector<uint16_t> codes;
  const uint16_t clear = 256, end = 257;
  for (size_t i = 0; i < indices.size(); ++i) {
    if (i % 250 == 0) codes.push_back(clear);
    codes.push_back(indices[i]);
  }
  codes.push_back(end);
  Bytes packed;
  uint32_t bits = 0, count = 0;
  for (uint16_t code : codes) {
    // GIF packs codes from the least significant bit up. At most 7 bits are left over from the
    // code before, so 16 bits are in use at the peak. The clear code 256 gives the byte 0x00 and
    // leaves a single 1 bit; a literal 5 after it makes 1 | 5 << 1 = 0x0B.
    bits |= static_cast<uint32_t>(code) << count;
    count += 9;
    while (count >= 8) {
      packed.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  // The bits left of the end code go out in a last byte, filled up with zeros.
  if (count > 0) packed.push_back(static_cast<uint8_t>(bits));
  // The code size is 8 whatever the size of the colour table, so an index past a small table can
  // still be written as a literal.
  Bytes data{8};
  // A sub-block's length is one byte, hence 255 at most. A 40 x 36 image has 1440 literals, 6
  // clear codes and an end code: 1447 * 9 bits make 1628 bytes, which is six full blocks and one
  // of 98.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    data.push_back(static_cast<uint8_t>(n));
    data.insert(data.end(), packed.begin() + at, packed.begin() + at + n);
  }
  return data;
}

// Nothing is padded here, while the flag byte can state powers of two only. A table must have 2,
// 4, 8 and so on up to 256 entries, or a reader would take the bytes after it for colours.
void putColourTable(Bytes& out, const std::vector<Rgb>& table) {
  for (const Rgb& c : table) out.insert(out.end(), {c.r, c.g, c.b});
}

// The size field of a colour table flag byte: the table holds 2^(field+1) entries.
uint8_t tableSizeField(size_t entries) {
  // The loop stops at the first power of two that is large enough: for 16 entries it passes 2, 4
  // and 8 and returns 3.
  uint8_t field = 0;
  while ((2u << field) < entries) ++field;
  return field;
}

// One image of a GIF file. An empty localTable means the global table applies, and a
// transparentIndex of -1 leaves out the graphic control extension. For an interlaced frame,
// indices must hold width * height entries, because whole rows are copied out of it.
struct GifFrame {
  uint32_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // row by row, as displayed
  std::vector<Rgb> localTable;
  bool interlaced = false;
  int transparentIndex = -1;
};

// Rows in the order an interlaced image stores them.
std::vector<uint8_t> interlacedOrder(const std::vector<uint8_t>& indices, uint32_t width, uint32_t height) {
  std::vector<uint8_t> stored;
  // Each pass is a first row and a step. Ten rows are stored as 0, 8, then 4, then 2, 6, then 1,
  // 3, 5, 7, 9.
  const uint32_t passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  for (const auto& pass : passes) {
    for (uint32_t y = pass[0]; y < height; y += pass[1]) {
      stored.insert(stored.end(), indices.begin() + y * width, indices.begin() + (y + 1) * width);
    }
  }
  return stored;
}

void putGifFrame(Bytes& out, const GifFrame& frame) {
  // The graphic control extension applies to the image after it, so it has to come before the
  // descriptor. Its flag byte 0x01 says that the transparent index is valid; the two bytes after
  // that are a delay of zero.
  if (frame.transparentIndex >= 0) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0x01, 0, 0, static_cast<uint8_t>(frame.transparentIndex), 0});
  }
  // The image descriptor takes 10 bytes: this separator, four 16-bit fields and the flags.
  // BrokenFirstImagesCannotBeRead counts on that size, and on no extension before it, to find the
  // pixel data.
  out.push_back(0x2C);
  putLe16(out, frame.left);
  putLe16(out, frame.top);
  putLe16(out, frame.width);
  putLe16(out, frame.height);
  // 0x40 marks interlacing and 0x80 a local table, whose size field sits in the low three bits.
  uint8_t flags = frame.interlaced ? 0x40 : 0;
  if (!frame.localTable.empty()) flags |= 0x80 | tableSizeField(frame.localTable.size());
  out.push_back(flags);
  putColourTable(out, frame.localTable);
  // Just the stored copy is reordered. frame.indices stays in display order, so a test can compute
  // the expected pixels from it for either layout.
  const Bytes data = gifImageData(frame.interlaced ? interlacedOrder(frame.indices, frame.width, frame.height)
                                                   : frame.indices);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0);  // block terminator
}

// Signature, screen descriptor and global table: 13 bytes and 3 for each colour, so 37 with a
// table of 8. An empty table leaves bit 0x80 of the flags clear, which tells a reader that no
// table follows.
Bytes gifHeader(uint32_t screenWidth, uint32_t screenHeight, const std::vector<Rgb>& globalTable) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  putLe16(out, screenWidth);
  putLe16(out, screenHeight);
  out.push_back(globalTable.empty() ? 0x70 : 0xF0 | tableSizeField(globalTable.size()));
  out.insert(out.end(), {0, 0});
  putColourTable(out, globalTable);
  return out;
}

// The frame starts at 0, 0, uses the global table and is neither interlaced nor transparent; tests
// change these fields afterwards.
GifFrame patternFrame(uint32_t width, uint32_t height, uint32_t levels) {
  GifFrame frame;
  frame.width = width;
  frame.height = height;
  frame.indices = patternIndices(width, height, levels);
  return frame;
}

// Each case writes the same indices in another way, and the expected hash comes from the indices
// and the table in force, with no regard to transparency or storage order.
TEST(Gif, FirstImageAtItsOwnSizeWithItsColours) {
  const std::vector<Rgb> global = testPalette(16);
  struct Case {
    const char* name;
    bool interlaced;
    bool localTable;
    int transparentIndex;
  };
  const Case cases[] = {
      {"plain", false, false, -1},
      {"interlaced", true, false, -1},
      {"local table over the global one", false, true, -1},
      {"transparent index keeps its colour", false, false, 3},
      {"interlaced, local table, transparency", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 45 x 77 inside a larger screen, offset: the screen size and position play no part.
    GifFrame frame = patternFrame(45, 77, 16);
    frame.left = 9;
    frame.top = 5;
    frame.interlaced = c.interlaced;
    frame.transparentIndex = c.transparentIndex;
    if (c.localTable) {
      // The same colours in reverse order: a decoder that took the global table would still find
      // every index valid, but give other pixels.
      frame.localTable = testPalette(16);
      std::reverse(frame.localTable.begin(), frame.localTable.end());
    }
    Bytes file = gifHeader(100, 120, global);
    putGifFrame(file, frame);
    file.push_back(0x3B);

    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(file, hash));
    const uint64_t expected = hashOfPixels(45, 77, 3, rgbOf(frame.indices, c.localTable ? frame.localTable : global));
    // A flat picture hashes to 0, as the CMYK rounding case further down relies on. A nonzero
    // expected value makes sure that the pattern can tell right pixels from wrong ones.
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(hash, expected);
  }
}

TEST(Gif, TallImagesPlainOrInterlaced) {
  // 1000 x 300: the decoder takes more than one call into giflib for these rows, and the
  // last interlace pass spans several of them.
  const std::vector<Rgb> palette = testPalette(16);
  // Row 299 is the last one stored in both layouts, since the final interlace pass takes the odd
  // rows up to it. The bad index set below is therefore at the very end of the data either way.
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    GifFrame frame = patternFrame(1000, 300, 16);
    frame.interlaced = interlaced;
    Bytes file = gifHeader(1000, 300, palette);
    putGifFrame(file, frame);
    file.push_back(0x3B);
    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(file, hash));
    EXPECT_EQ(hash, hashOfPixels(1000, 300, 3, rgbOf(frame.indices, palette)));

    // One index past the table in the last pixel stored, a row the sampler does not read.
    frame.indices.back() = 16;
    // The table has 16 entries, so 15 is the last valid index. The file must fail as a whole
    // although the wrong pixel would not change the hash: indices are to be checked in the rows
    // that are not sampled, too.
    Bytes bad = gifHeader(1000, 300, palette);
    putGifFrame(bad, frame);
    bad.push_back(0x3B);
    EXPECT_FALSE(hashOfFile(bad, hash));
  }
}

TEST(Gif, WhatFollowsTheFirstImageIsNeverRead) {
  const std::vector<Rgb> palette = testPalette(8);
  const GifFrame first = patternFrame(40, 36, 8);
  uint64_t reference = 0;
  {
    Bytes file = gifHeader(40, 36, palette);
    putGifFrame(file, first);
    file.push_back(0x3B);
    // The reference is tied to the known pixels first. The cases below compare with it, and
    // without that step they could agree on a wrong value.
    ASSERT_TRUE(hashOfFile(file, reference));
    EXPECT_EQ(reference, hashOfPixels(40, 36, 3, rgbOf(first.indices, palette)));
  }
  struct Case {
    const char* name;
    Bytes tail;
    bool dropBlockTerminator;
  };
  Bytes secondFrame;
  // Five levels instead of eight give the second frame other pixels, so reading it in place of the
  // first, or over it, would change the hash.
  putGifFrame(secondFrame, patternFrame(40, 36, 5));
  const Case cases[] = {
      {"a second frame", secondFrame, false},
      {"junk instead of a trailer", {0x00, 0xFF, 0x13, 0x37}, false},
      {"no trailer", {}, false},
      {"no block terminator either", {}, true},
      {"a second frame cut short", Bytes(secondFrame.begin(), secondFrame.begin() + 20), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = gifHeader(40, 36, palette);
    putGifFrame(file, first);
    // The terminator is the last byte putGifFrame wrote, so it has to be dropped before the tail
    // is added.
    if (c.dropBlockTerminator) file.pop_back();
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(file, hash));
    EXPECT_EQ(hash, reference);
  }
}

TEST(Gif, BrokenFirstImagesCannotBeRead) {
  const std::vector<Rgb> palette = testPalette(8);
  const GifFrame frame = patternFrame(40, 36, 8);
  Bytes whole = gifHeader(40, 36, palette);
  // Taken while the file is just header and table, so it is also where the image descriptor
  // begins: 37 for this palette.
  const size_t headerSize = whole.size();
  putGifFrame(whole, frame);
  whole.push_back(0x3B);
  // The last of the seven sub-blocks holds 98 bytes, so the case that cuts 40 bytes before this
  // point ends inside it.
  const size_t dataEnd = whole.size() - 2;  // before the block terminator and trailer
  const size_t firstBlock = headerSize + 12;   // descriptor, code size, first size byte
  ASSERT_EQ(whole[firstBlock - 1], 255);

  // With neither a global nor a local table, the indices have no colours to stand for.
  Bytes noTable = gifHeader(40, 36, {});
  putGifFrame(noTable, frame);
  noTable.push_back(0x3B);

  // Indices up to 7 against a table of 4 entries.
  Bytes indexPastTable = gifHeader(40, 36, testPalette(4));
  putGifFrame(indexPastTable, frame);
  indexPastTable.push_back(0x3B);

  // An end code after half the pixels, the sub-blocks closed properly.
  Bytes endsEarly = gifHeader(40, 36, palette);
  GifFrame half = frame;
  // The descriptor still promises 40 x 36, so 720 of the 1440 pixels are missing when the end code
  // comes. Halving the indices works because the frame is not interlaced: reordering would read
  // rows that are no longer there.
  half.indices.resize(half.indices.size() / 2);
  putGifFrame(endsEarly, half);
  endsEarly.push_back(0x3B);

  Bytes tooLarge = gifHeader(40, 36, palette);
  // One pixel of data is enough, since the size in the descriptor is overwritten below. Width and
  // height follow the separator, left and top, which take 5 bytes.
  GifFrame huge = patternFrame(1, 1, 1);
  putGifFrame(tooLarge, huge);
  tooLarge.push_back(0x3B);
  // Width and height of the image descriptor: 65535 x 65535.
  for (size_t k = 0; k < 4; ++k) tooLarge[headerSize + 5 + k] = 0xFF;

  // The first sub-block ends between two codes: its 2040 bits hold 226 whole ones, the clear code
  // and 225 of the 1440 pixels. A reader that ends the data there without an error from the stream
  // still has to notice the shortfall.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"no colour table", noTable},
      {"an index past the table", indexPastTable},
      {"an end code before the last pixel", endsEarly},
      {"data ending inside the last sub-block", Bytes(whole.begin(), whole.begin() + dataEnd - 40)},
      {"data ending inside the first sub-block", Bytes(whole.begin(), whole.begin() + firstBlock + 100)},
      // Where a missing terminator is stood in for: the pixels still missing must tell.
      {"data ending after the first sub-block", Bytes(whole.begin(), whole.begin() + firstBlock + 255)},
      {"a trailer before any image", [&] { Bytes b(whole.begin(), whole.begin() + headerSize); b.push_back(0x3B); return b; }()},
      {"an image larger than the pixel limit", tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t hash = 0;
    EXPECT_FALSE(hashOfFile(c.file, hash));
  }
}


// ---------------------------------------------------------------------------------------
// TIFF

// An uncompressed TIFF, built from a function giving each stored sample.
struct TiffImage {
  // The sample function must be set before buildTiff or tiffPixels runs, and must return values
  // that fit in `bits`, as they are packed without a mask. It describes the picture; the other
  // fields describe how it is stored and labelled.
  uint32_t width = 0, height = 0;
  uint16_t bits = 8, samplesPerPixel = 1, photometric = 1, sampleFormat = 1;
  bool separatePlanes = false;
  bool bigEndian = false;
  uint32_t rowsPerStrip = 0;             // 0: the whole image in one strip
  // tileWidth alone selects tiles, but tileHeight must be set with it: buildTiff steps down the
  // image by it, and a step of 0 would never end.
  uint32_t tileWidth = 0, tileHeight = 0;  // tiled when set
  std::vector<uint16_t> colourMap;         // red, then green, then blue entries
  std::vector<uint16_t> extraSamples;
  // A value of -1 leaves the tag out of the file.
  int inkSet = -1, orientation = -1;
  size_t dataCut = 0;            // bytes dropped from the end of the file
  // Changes the two size tags alone. The tiles are still laid out with tileWidth and tileHeight,
  // so the claim can be huge while the file stays small.
  uint32_t claimedTileSize = 0;  // written as the tile size instead of the real one
  std::function<uint32_t(uint32_t x, uint32_t y, uint32_t sample)> sample;
};

// Collects bytes in the byte order of the file. The order is fixed at construction, and the pixel
// data and the directory must be built with the same one, because a TIFF states it once for both.
class TiffBytes {
 public:
  explicit TiffBytes(bool bigEndian) : big_(bigEndian) {}
  void put16(uint32_t v) {
    if (big_) bytes.insert(bytes.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void put32(uint32_t v) {
    // The halves are ordered here and the bytes inside them by put16: 0x00012345 becomes 00 01 23
    // 45 in big-endian order and 45 23 01 00 in little-endian order.
    if (big_) { put16(v >> 16); put16(v & 0xFFFF); }
    else { put16(v & 0xFFFF); put16(v >> 16); }
  }
  Bytes bytes;

 private:
  bool big_;
};

// Rows of `columns` samples of one plane, packed most significant bit first, each row
// starting on a byte; samples outside the image are 0.
void packRows(TiffBytes& out, const TiffImage& image, uint32_t left, uint32_t top, uint32_t columns, uint32_t rows,
              int plane) {
  // With separate planes a pass writes the one sample named by `plane`; otherwise the samples of a
  // pixel lie side by side and `plane` is not used.
  const uint32_t perPixel = image.separatePlanes ? 1 : image.samplesPerPixel;
  for (uint32_t y = top; y < top + rows; ++y) {
    uint32_t bitBuffer = 0, bitCount = 0;
    for (uint32_t x = left; x < left + columns; ++x) {
      for (uint32_t s = 0; s < perPixel; ++s) {
        const uint32_t sample = image.separatePlanes ? plane : s;
        // Tiles on the right and bottom edges reach past the image but are stored at full size, so
        // the rest is filled with zeros. The sample function is not called for places outside the
        // image.
        const uint32_t v = x < image.width && y < image.height ? image.sample(x, y, sample) : 0;
        if (image.bits == 32) {
          out.put32(v);
        } else if (image.bits == 16) {
          out.put16(v);
        } else if (image.bits == 8) {
          out.bytes.push_back(static_cast<uint8_t>(v));
        } else {
          // Depths of 1, 2 and 4 divide 8, so the count meets 8 exactly and no sample is split
          // between bytes. Four 2-bit samples 1, 2, 3, 0 make 01 10 11 00, which is 0x6C.
          bitBuffer = (bitBuffer << image.bits) | v;
          bitCount += image.bits;
          if (bitCount == 8) out.bytes.push_back(static_cast<uint8_t>(bitBuffer)), bitBuffer = 0, bitCount = 0;
        }
      }
    }
    // A row's last bits are moved to the top of their byte. 45 one-bit samples fill five bytes and
    // leave 5 bits, which are shifted left by 3.
    if (bitCount > 0) out.bytes.push_back(static_cast<uint8_t>(bitBuffer << (8 - bitCount)));
  }
}

// The file is an 8-byte header, the directory, the arrays that do not fit in it, then the image
// data. The data is built first, because the number and sizes of its chunks decide how large the
// directory's arrays are; the chunk offsets can be filled in only after that.
Bytes buildTiff(const TiffImage& image) {
  const bool tiled = image.tileWidth > 0;
  const int planes = image.separatePlanes ? image.samplesPerPixel : 1;
  // The image data, chunk by chunk (strips or tiles), plane after plane.
  TiffBytes data(image.bigEndian);
  // The starts count from the beginning of the image data and become file offsets once dataStart
  // is known.
  std::vector<uint32_t> chunkStarts, chunkSizes;
  for (int plane = 0; plane < planes; ++plane) {
    if (tiled) {
      // A 45 x 37 image with tiles of 16 takes three across and three down, nine full tiles for
      // each plane.
      for (uint32_t top = 0; top < image.height; top += image.tileHeight) {
        for (uint32_t left = 0; left < image.width; left += image.tileWidth) {
          chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
          packRows(data, image, left, top, image.tileWidth, image.tileHeight, plane);
          chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
        }
      }
    } else {
      const uint32_t rowsPerStrip = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
      for (uint32_t top = 0; top < image.height; top += rowsPerStrip) {
        chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
        // The last strip holds just the rows that remain: 37 rows in strips of 7 make five full
        // strips and one of 2 rows.
        packRows(data, image, 0, top, image.width, std::min(rowsPerStrip, image.height - top), plane);
        chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
      }
    }
  }

  struct Entry {
    uint16_t tag, type;  // 3: SHORT, 4: LONG
    std::vector<uint32_t> values;
  };
  // The depth is stated once for every sample of a pixel, and so is the sample format, even though
  // the values are equal.
  const std::vector<uint32_t> perSample(image.samplesPerPixel, image.bits);
  std::vector<Entry> entries = {
      {256, 4, {image.width}},
      {257, 4, {image.height}},
      {258, 3, perSample},
      {259, 3, {1}},
      {262, 3, {image.photometric}},
      {277, 3, {image.samplesPerPixel}},
      {284, 3, {image.separatePlanes ? 2u : 1u}},
      {339, 3, std::vector<uint32_t>(image.samplesPerPixel, image.sampleFormat)},
  };
  if (tiled) {
    entries.push_back({322, 4, {image.claimedTileSize > 0 ? image.claimedTileSize : image.tileWidth}});
    entries.push_back({323, 4, {image.claimedTileSize > 0 ? image.claimedTileSize : image.tileHeight}});
    entries.push_back({324, 4, {}});  // offsets, filled in below
    entries.push_back({325, 4, chunkSizes});
  } else {
    entries.push_back({273, 4, {}});
    entries.push_back({278, 4, {image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height}});
    entries.push_back({279, 4, chunkSizes});
  }
  if (!image.colourMap.empty()) entries.push_back({320, 3, {image.colourMap.begin(), image.colourMap.end()}});
  if (!image.extraSamples.empty()) entries.push_back({338, 3, {image.extraSamples.begin(), image.extraSamples.end()}});
  if (image.inkSet >= 0) entries.push_back({332, 3, {static_cast<uint32_t>(image.inkSet)}});
  if (image.orientation >= 0) entries.push_back({274, 3, {static_cast<uint32_t>(image.orientation)}});
  // A TIFF directory lists its tags in ascending order, and the entries above were not added that
  // way. The sort must come before the file is written, as the arrays are placed in the order of
  // the entries.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  auto byteSize = [](const Entry& e) { return static_cast<uint32_t>(e.values.size() * (e.type == 3 ? 2 : 4)); };
  // Two bytes for the number of entries, 12 for each entry and 4 for the offset of the next
  // directory.
  const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  uint32_t arraysSize = 0;
  for (const Entry& e : entries) {
    // The offset entries are still empty here, so byteSize would give 0 for them; their size is
    // taken from the number of chunks. Values of up to 4 bytes stay inside the entry and need no
    // room in the arrays.
    const uint32_t size = e.tag == 273 || e.tag == 324 ? 4 * static_cast<uint32_t>(chunkStarts.size()) : byteSize(e);
    if (size > 4) arraysSize += (size + 1) & ~1u;
  }
  // An 8-bit RGB image in one strip has 11 entries, so a directory of 138 bytes. Depth and sample
  // format are three SHORTs each, 12 bytes of arrays, and the data starts at 8 + 138 + 12 = 158.
  const uint32_t dataStart = 8 + ifdSize + arraysSize;
  for (Entry& e : entries) {
    if (e.tag == 273 || e.tag == 324) {
      for (uint32_t start : chunkStarts) e.values.push_back(dataStart + start);
    }
  }

  TiffBytes out(image.bigEndian);
  out.bytes = image.bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  out.put32(8);
  out.put16(static_cast<uint32_t>(entries.size()));
  uint32_t arrayAt = 8 + ifdSize;
  auto putValues = [&](const Entry& e) {
    for (uint32_t v : e.values) e.type == 3 ? out.put16(v) : out.put32(v);
  };
  for (const Entry& e : entries) {
    out.put16(e.tag);
    out.put16(e.type);
    out.put32(static_cast<uint32_t>(e.values.size()));
    if (byteSize(e) > 4) {
      out.put32(arrayAt);
      arrayAt += (byteSize(e) + 1) & ~1u;
    } else {
      // Short values stand at the front of the 4-byte field in either byte order: a single SHORT 8
      // is 00 08 00 00 in a big-endian file.
      putValues(e);
      for (uint32_t pad = byteSize(e); pad < 4; ++pad) out.bytes.push_back(0);
    }
  }
  out.put32(0);  // no further directory
  // The arrays must follow in the order of the loop above, which has already handed out their
  // offsets one after another.
  for (const Entry& e : entries) {
    if (byteSize(e) <= 4) continue;
    putValues(e);
    if (byteSize(e) % 2 != 0) out.bytes.push_back(0);
  }
  out.bytes.insert(out.bytes.end(), data.bytes.begin(), data.bytes.end());
  // Cut at the very end, so the directory still claims the full sizes and the loss is in the last
  // strip or tile.
  out.bytes.resize(out.bytes.size() - image.dataCut);
  return out.bytes;
}

// Stored samples with some structure in every channel.
uint32_t tiffPattern(uint32_t x, uint32_t y, uint32_t sample, uint16_t bits) {
  // The shift needs a depth below 32; the test of 32-bit samples asks for 16-bit values instead.
  const uint32_t max = bits == 16 ? 0xFFFF : (1u << bits) - 1;
  const uint32_t mixed = x * x * (sample + 1) + 5 * y * y + 977 * (x ^ y) + 131 * sample;
  // The shifted copy mixes higher bits into the low ones, which are all that small depths keep.
  // For x = 3, y = 2, sample 1 and 4 bits, mixed is 1146, 1146 ^ 35 = 1113, and the remainder by
  // 16 is 9.
  return (mixed ^ (mixed >> 5)) % (max + 1);
}

TiffImage patternTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samplesPerPixel, uint16_t photometric) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  image.samplesPerPixel = samplesPerPixel;
  image.photometric = photometric;
  // The depth is captured by value. Changing image.bits later does not reach this function, so a
  // test that does so has to set a new one.
  image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits); };
  return image;
}

// The pixels a TIFF must decode to, from its stored samples, computed per pixel.
Bytes tiffPixels(const TiffImage& image, int channels,
                 const std::function<void(const std::vector<uint32_t>& stored, uint8_t* pixel)>& convert) {
  // The samples come straight from the function, not from packed bytes, so planes, tiles, strips
  // and byte order have no influence on the expected pixels. convert gets the stored samples of
  // one pixel and must fill `channels` bytes.
  Bytes pixels(static_cast<size_t>(image.width) * image.height * channels);
  std::vector<uint32_t> stored(image.samplesPerPixel);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      for (uint32_t s = 0; s < image.samplesPerPixel; ++s) stored[s] = image.sample(x, y, s);
      convert(stored, &pixels[(static_cast<size_t>(y) * image.width + x) * channels]);
    }
  }
  return pixels;
}

uint8_t scaled(uint32_t v, uint16_t bits) {
  if (bits == 16) return static_cast<uint8_t>(v >> 8);
  // The division is exact for 1, 2, 4 and 8 bits, where the maximum divides 255, so there is no
  // rounding to agree on: a 4-bit 7 becomes 7 * 17 = 119.
  return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
}

void expectTiffDecodesTo(const TiffImage& image, int channels, const Bytes& pixels) {
  uint64_t hash = 0;
  // A failed ASSERT leaves this function but not its caller, so the remaining cases of a test
  // still run.
  ASSERT_TRUE(hashOfFile(buildTiff(image), hash));
  const uint64_t expected = hashOfPixels(image.width, image.height, channels, pixels);
  EXPECT_NE(expected, 0u);
  EXPECT_EQ(hash, expected);
}

TEST(Tiff, GrayAndRgbSamplesOfEveryDepthAndLayout) {
  struct Case {
    const char* name;
    uint16_t bits, samplesPerPixel, photometric;
    bool separatePlanes, bigEndian;
    uint32_t rowsPerStrip, tileSize;
  };
  const Case cases[] = {
      {"gray 1 bit", 1, 1, 1, false, false, 7, 0},
      {"gray 2 bits", 2, 1, 1, false, false, 0, 0},
      {"gray 4 bits, tiled", 4, 1, 1, false, false, 0, 16},
      {"gray 8 bits, min-is-white", 8, 1, 0, false, false, 5, 0},
      {"gray 4 bits, min-is-white, big-endian", 4, 1, 0, false, true, 0, 0},
      {"gray 16 bits, big-endian, high byte", 16, 1, 1, false, true, 3, 0},
      {"gray 16 bits with alpha, tiled", 16, 2, 1, false, false, 0, 32},
      {"RGB 8 bits, strips", 8, 3, 2, false, false, 4, 0},
      {"RGB 2 bits", 2, 3, 2, false, false, 0, 0},
      {"RGB 16 bits, little-endian", 16, 3, 2, false, false, 9, 0},
      {"RGB 16 bits, big-endian, separate planes", 16, 3, 2, true, true, 6, 0},
      {"RGBA 8 bits, separate planes", 8, 4, 2, true, false, 0, 0},
      {"RGBA 8 bits, separate planes, tiled", 8, 4, 2, true, false, 0, 16},
      {"RGB 4 bits, tiled", 4, 3, 2, false, true, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither 45 nor 37 is a multiple of 8 or 16, so 1-bit rows end in a partial byte and the edge
    // tiles contain padding.
    TiffImage image = patternTiff(45, 37, c.bits, c.samplesPerPixel, c.photometric);
    image.separatePlanes = c.separatePlanes;
    image.bigEndian = c.bigEndian;
    image.rowsPerStrip = c.rowsPerStrip;
    image.tileWidth = image.tileHeight = c.tileSize;
    const bool gray = c.photometric < 2;
    // A sample beyond the colour channels has to be declared as extra. The expected pixels leave
    // it out.
    if (c.samplesPerPixel == (gray ? 2 : 4)) image.extraSamples = {2};  // unassociated alpha
    const bool inverted = c.photometric == 0;
    const uint16_t bits = c.bits;
    expectTiffDecodesTo(image, gray ? 1 : 3, tiffPixels(image, gray ? 1 : 3, [&](const std::vector<uint32_t>& s, uint8_t* p) {
                          if (gray) {
                            // Min-is-white is turned round after scaling: a 4-bit 7 is 119, and
                            // 255 - 119 = 136.
                            p[0] = inverted ? 255 - scaled(s[0], bits) : scaled(s[0], bits);
                          } else {
                            for (int k = 0; k < 3; ++k) p[k] = scaled(s[k], bits);
                          }
                        }));
  }
}

TEST(Tiff, PaletteCmykAndStoredColourKeptAsIs) {
  {
    SCOPED_TRACE("palette of 4-bit indices: the high byte of each entry");
    TiffImage image = patternTiff(45, 37, 4, 1, 3);
    // The high byte of an entry is i * 16 + channel * 40, wrapped to 8 bits: index 15 in the third
    // channel gives 320, stored as 64.
    for (int channel = 0; channel < 3; ++channel) {
      // Low bytes that would change the colour if they were used.
      for (uint32_t i = 0; i < 16; ++i) image.colourMap.push_back(static_cast<uint16_t>((i * 16 + channel * 40) << 8 | 0xFF));
    }
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [&](const std::vector<uint32_t>& s, uint8_t* p) {
                          // The map holds 16 entries for one channel before those of the next, so
                          // index 5 takes its second channel from entry 21, whose high byte is
                          // 120.
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(image.colourMap[k * 16 + s[0]] >> 8);
                        }));
  }
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "CMYK with alpha, tiled" : "CMYK with alpha");
    TiffImage image = patternTiff(45, 37, 8, 5, 5);
    image.extraSamples = {2};
    image.inkSet = 1;
    if (tiled) image.tileWidth = image.tileHeight = 16;
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [](const std::vector<uint32_t>& s, uint8_t* p) {
                          // Adding 127 before the division rounds to the nearest value. An ink of
                          // 50 with K = 100 gives 205 * 155 = 31775, and 31902 / 255 = 125, where
                          // plain division would give 124. The fifth sample, the alpha, is not
                          // used.
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(((255 - s[k]) * (255 - s[3]) + 127) / 255);
                        }));
  }
  {
    SCOPED_TRACE("CMYK rounds to the nearest value");
    // With K = 100, inks of 1 and 2 both give round(154.4) = round(153.8) = 154, but 154
    // and 153 when truncated: a pattern of the two is flat only when rounded.
    TiffImage image = patternTiff(45, 37, 8, 4, 5);
    image.sample = [](uint32_t x, uint32_t y, uint32_t s) { return s == 3 ? 100u : 1u + ((x / 3 + y / 4) % 2); };
    Bytes truncated = tiffPixels(image, 3, [](const std::vector<uint32_t>& s, uint8_t* p) {
      for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((255 - s[k]) * (255 - s[3]) / 255);
    });
    // Shows that the case can tell the two apart: if the truncated picture were flat as well, a
    // result of 0 would prove nothing.
    ASSERT_NE(hashOfPixels(45, 37, 3, truncated), 0u);
    // The expected result is 0, so the variable starts at another value and a hash that was never
    // written cannot pass.
    uint64_t hash = 1;
    ASSERT_TRUE(hashOfFile(buildTiff(image), hash));
    EXPECT_EQ(hash, 0u);
  }
  {
    SCOPED_TRACE("associated alpha and a bottom-up Orientation change nothing");
    TiffImage image = patternTiff(45, 37, 8, 4, 2);
    image.extraSamples = {1};
    image.orientation = 4;
    // Alpha stays below 64 while the colours go up to 255, so dividing by alpha or blending with
    // it would change the pixels visibly.
    image.sample = [](uint32_t x, uint32_t y, uint32_t s) { return s == 3 ? (x * 7 + y) % 64 : tiffPattern(x, y, s, 8); };
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [](const std::vector<uint32_t>& s, uint8_t* p) {
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(s[k]);
                        }));
  }
}

TEST(Tiff, UnsupportedOrDamagedImagesCannotBeRead) {
  struct Case {
    const char* name;
    std::function<void(TiffImage&)> change;
  };
  // Cutting 100 bytes takes less than one 135-byte row, from the last strip. Cutting 10 bytes from
  // the tiles hits nothing but padding, as the last tile covers rows 32 to 47 of a 37-row image;
  // the incomplete tile must still be refused.
  const Case cases[] = {
      {"float samples", [](TiffImage& t) { t.sampleFormat = 3; }},
      {"signed samples", [](TiffImage& t) { t.sampleFormat = 2; }},
      {"32-bit samples", [](TiffImage& t) { t.bits = 32; }},
      {"CIELab", [](TiffImage& t) { t.photometric = 8; }},
      {"YCbCr without JPEG compression", [](TiffImage& t) { t.photometric = 6; }},
      {"16-bit CMYK", [](TiffImage& t) { t.photometric = 5, t.samplesPerPixel = 4, t.bits = 16, t.inkSet = 1; }},
      {"an ink set other than CMYK", [](TiffImage& t) { t.photometric = 5, t.samplesPerPixel = 4, t.inkSet = 2; }},
      {"RGB with two samples", [](TiffImage& t) { t.samplesPerPixel = 2; }},
      {"strip data cut short", [](TiffImage& t) { t.rowsPerStrip = 8, t.dataCut = 100; }},
      {"tile data cut short", [](TiffImage& t) { t.tileWidth = t.tileHeight = 16, t.dataCut = 10; }},
      {"a tile far larger than the image",
       [](TiffImage& t) { t.tileWidth = t.tileHeight = 16, t.claimedTileSize = 1u << 16; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiffImage image = patternTiff(45, 37, 8, 3, 2);
    // The change has to come first, because the sample function below is made for the depth it
    // leaves. The base is an 8-bit RGB image, and each case spoils one property of it or sets the
    // few that belong together.
    c.change(image);
    // Valid sample values for the depth set by the case; the sizes come from the header.
    const uint16_t bits = image.bits;
    image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits == 32 ? 16 : bits); };
    const Bytes file = buildTiff(image);
    uint64_t hash = 0;
    EXPECT_FALSE(hashOfFile(file, hash));
  }
}


// ---------------------------------------------------------------------------------------
// WebP

void putLe24(Bytes& out, uint32_t v) {
  // Bits above the 24th are dropped, so a value has to be below 2^24.
  putLe16(out, v & 0xFFFF);
  out.push_back(static_cast<uint8_t>(v >> 16));
}
void putLe32(Bytes& out, uint32_t v) {
  putLe16(out, v & 0xFFFF);
  putLe16(out, v >> 16);
}
// The size field counts the payload alone, without the 8 header bytes or the pad byte. A 3-byte
// payload takes 12 bytes in the file and states 3. Every chunk thus ends at an even distance from
// its start.
void putChunk(Bytes& out, const char* fourcc, const Bytes& payload) {
  out.insert(out.end(), fourcc, fourcc + 4);
  putLe32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) out.push_back(0);
}
Bytes riffWebp(const Bytes& chunks) {
  Bytes out{'R', 'I', 'F', 'F'};
  // The RIFF size leaves out the 8 bytes up to and including itself, but counts the four letters
  // of WEBP, hence the 4.
  putLe32(out, static_cast<uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// The image chunk (VP8 or VP8L, header included) of a simple-format WebP file.
Bytes imageChunkOf(const Bytes& file) {
  EXPECT_GE(file.size(), 20u);
  // The chunk header follows the 12-byte RIFF header: four letters, then the size from byte 16.
  // The top byte is cast because shifting it as an int could reach the sign bit.
  const uint32_t size = file[16] | file[17] << 8 | file[18] << 16 | static_cast<uint32_t>(file[19]) << 24;
  EXPECT_TRUE(std::equal(file.begin() + 12, file.begin() + 15, "VP8"));
  // Header and pad byte are copied along, so the result can go into another container as it is. A
  // chunk of 5 bytes gives 8 + 5 + 1 = 14.
  return Bytes(file.begin() + 12, file.begin() + 20 + size + size % 2);
}

// A frame's place on the canvas and its image. Left and top are stored halved, so they must be
// even. Width and height should be those of the image inside the chunk, which nothing here
// compares.
struct AnimationFrame {
  uint32_t left, top, width, height;
  Bytes imageChunk;
};

Bytes animatedWebp(uint32_t canvasWidth, uint32_t canvasHeight, const std::vector<AnimationFrame>& frames) {
  Bytes chunks, header{0x02, 0, 0, 0};  // the animation flag
  // Sizes are stored less one, an 80-pixel canvas as 79, so a size of 0 cannot be expressed.
  putLe24(header, canvasWidth - 1);
  putLe24(header, canvasHeight - 1);
  putChunk(chunks, "VP8X", header);
  putChunk(chunks, "ANIM", {0x10, 0x20, 0x30, 0xFF, 0, 0});  // a background colour, endless loop
  for (const AnimationFrame& f : frames) {
    Bytes frame;
    // An offset of 6 is stored as 3.
    putLe24(frame, f.left / 2);
    putLe24(frame, f.top / 2);
    putLe24(frame, f.width - 1);
    putLe24(frame, f.height - 1);
    putLe24(frame, 100);  // duration
    frame.push_back(0);   // blend, no disposal
    // The image chunk keeps its own header and lies inside the ANMF payload, after the 16 bytes of
    // frame fields.
    frame.insert(frame.end(), f.imageChunk.begin(), f.imageChunk.end());
    putChunk(chunks, "ANMF", frame);
  }
  // With an empty frame list the file is just the VP8X and ANIM chunks, well formed but with no
  // picture.
  return riffWebp(chunks);
}

// A compat fixture and the hash the compat table expects for it.
struct CompatWebp {
  Bytes bytes;
  uint64_t expected;
};
CompatWebp compatWebp(const std::string& path) {
  for (const CompatRow& row : compatTable()) {
    if (row.path == path) return {readFile(compatImage(path)), std::stoull(row.expected)};
  }
  // The failure is recorded but does not stop the test, which goes on with empty bytes and an
  // expected hash of 0.
  ADD_FAILURE() << path << " is not in the compat table";
  return {};
}

TEST(Webp, AnAnimationHashesItsFirstFrameAloneAtItsOwnSize) {
  // 23 x 42 and 75 x 100, both lossless.
  const CompatWebp small = compatWebp("webp/test-sdlimage-sample-23x42-lossless.webp");
  const CompatWebp large = compatWebp("webp/test-goimage-gopher-doc-2bpp-lossless-75x100-lossless.webp");
  // With equal hashes, neither case could show which of the two frames was decoded.
  ASSERT_NE(small.expected, large.expected);
  // The same two frames in both orders: the result must follow the one that comes first, not the
  // larger one or the one on top. A hash of the whole 80 x 110 canvas would be expected to match
  // neither.
  const struct {
    const char* name;
    std::vector<AnimationFrame> frames;
    uint64_t expected;
  } cases[] = {
      {"a small first frame, offset on the canvas",
       {{6, 4, 23, 42, imageChunkOf(small.bytes)}, {0, 0, 75, 100, imageChunkOf(large.bytes)}},
       small.expected},
      {"a first frame filling the canvas",
       {{0, 0, 75, 100, imageChunkOf(large.bytes)}, {6, 4, 23, 42, imageChunkOf(small.bytes)}},
       large.expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(animatedWebp(80, 110, c.frames), hash));
    EXPECT_EQ(hash, c.expected);
  }
}

TEST(Webp, DamagedFilesCannotBeRead) {
  const CompatWebp still = compatWebp("webp/test-libwebp-test-128x128-lossy.webp");
  const CompatWebp small = compatWebp("webp/test-sdlimage-sample-23x42-lossless.webp");
  // Lossless data has structure that garbage breaks; lossy data decodes to noise.
  Bytes corruptData = small.bytes;
  // The payload begins at byte 20 with the signature byte and the 4 bytes of size and flags of
  // VP8L. Starting at 30 leaves them as they are, so the file still opens with valid dimensions
  // and the damage is met in the compressed data.
  for (size_t k = 30; k < corruptData.size(); ++k) corruptData[k] ^= 0x5A;
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"cut in the middle of the image", Bytes(still.bytes.begin(), still.bytes.begin() + still.bytes.size() / 2)},
      {"only the RIFF header", Bytes(still.bytes.begin(), still.bytes.begin() + 12)},
      {"corrupt lossless data", corruptData},
      {"an animation without frames", animatedWebp(80, 110, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t hash = 0;
    EXPECT_FALSE(hashOfFile(c.file, hash));
  }
}

}  // namespace
}  // namespace glimmark_test
