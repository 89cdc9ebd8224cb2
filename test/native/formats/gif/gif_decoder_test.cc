// The GIF decoder on small files built here, byte by byte, where the compat table has no
// file that shows the case. The value it must give is computed from the pixels the file
// was built from, fed straight to the sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace glimmark_test {
namespace {

// A pattern whose hash is not 0, with `levels` distinct values per pixel.
std::vector<uint8_t> patternIndices(uint32_t width, uint32_t height, uint32_t levels) {
  std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      indices[y * width + x] = static_cast<uint8_t>((x * x / 7 + 3 * y + (x ^ y)) % levels);
    }
  }
  return indices;
}



struct Rgb {
  uint8_t r, g, b;
};

std::vector<Rgb> testPalette(size_t size) {
  std::vector<Rgb> palette(size);
  for (size_t i = 0; i < size; ++i) {
    palette[i] = {static_cast<uint8_t>(37 * i + 11), static_cast<uint8_t>(255 - 23 * i), static_cast<uint8_t>(91 * i)};
  }
  return palette;
}

Bytes rgbOf(const std::vector<uint8_t>& indices, const std::vector<Rgb>& palette) {
  Bytes rgb;
  for (uint8_t i : indices) rgb.insert(rgb.end(), {palette[i].r, palette[i].g, palette[i].b});
  return rgb;
}

// LZW data of 8-bit code size that never grows its code width: a clear code every 250
// literals keeps every code at 9 bits. Returned as the minimum code size byte and the
// data sub-blocks, without the block terminator.
Bytes gifImageData(const std::vector<uint8_t>& indices) {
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
    bits |= static_cast<uint32_t>(code) << count;
    count += 9;
    while (count >= 8) {
      packed.push_back(static_cast<uint8_t>(bits));
      bits >>= 8;
      count -= 8;
    }
  }
  if (count > 0) packed.push_back(static_cast<uint8_t>(bits));
  Bytes data{8};
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    data.push_back(static_cast<uint8_t>(n));
    data.insert(data.end(), packed.begin() + at, packed.begin() + at + n);
  }
  return data;
}

void putColourTable(Bytes& out, const std::vector<Rgb>& table) {
  for (const Rgb& c : table) out.insert(out.end(), {c.r, c.g, c.b});
}

// The size field of a colour table flag byte: the table holds 2^(field+1) entries.
uint8_t tableSizeField(size_t entries) {
  uint8_t field = 0;
  while ((2u << field) < entries) ++field;
  return field;
}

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
  const uint32_t passes[4][2] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};
  for (const auto& pass : passes) {
    for (uint32_t y = pass[0]; y < height; y += pass[1]) {
      stored.insert(stored.end(), indices.begin() + y * width, indices.begin() + (y + 1) * width);
    }
  }
  return stored;
}

void putGifFrame(Bytes& out, const GifFrame& frame) {
  if (frame.transparentIndex >= 0) {
    out.insert(out.end(), {0x21, 0xF9, 4, 0x01, 0, 0, static_cast<uint8_t>(frame.transparentIndex), 0});
  }
  out.push_back(0x2C);
  putLe16(out, frame.left);
  putLe16(out, frame.top);
  putLe16(out, frame.width);
  putLe16(out, frame.height);
  uint8_t flags = frame.interlaced ? 0x40 : 0;
  if (!frame.localTable.empty()) flags |= 0x80 | tableSizeField(frame.localTable.size());
  out.push_back(flags);
  putColourTable(out, frame.localTable);
  const Bytes data = gifImageData(frame.interlaced ? interlacedOrder(frame.indices, frame.width, frame.height)
                                                   : frame.indices);
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(0);  // block terminator
}

Bytes gifHeader(uint32_t screenWidth, uint32_t screenHeight, const std::vector<Rgb>& globalTable) {
  Bytes out{'G', 'I', 'F', '8', '9', 'a'};
  putLe16(out, screenWidth);
  putLe16(out, screenHeight);
  out.push_back(globalTable.empty() ? 0x70 : 0xF0 | tableSizeField(globalTable.size()));
  out.insert(out.end(), {0, 0});
  putColourTable(out, globalTable);
  return out;
}

GifFrame patternFrame(uint32_t width, uint32_t height, uint32_t levels) {
  GifFrame frame;
  frame.width = width;
  frame.height = height;
  frame.indices = patternIndices(width, height, levels);
  return frame;
}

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
      frame.localTable = testPalette(16);
      std::reverse(frame.localTable.begin(), frame.localTable.end());
    }
    Bytes file = gifHeader(100, 120, global);
    putGifFrame(file, frame);
    file.push_back(0x3B);

    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(file, hash));
    const uint64_t expected = hashOfPixels(45, 77, 3, rgbOf(frame.indices, c.localTable ? frame.localTable : global));
    EXPECT_NE(expected, 0u);
    EXPECT_EQ(hash, expected);
  }
}

TEST(Gif, TallImagesPlainOrInterlaced) {
  // 1000 x 300: the decoder takes more than one call into giflib for these rows, and the
  // last interlace pass spans several of them.
  const std::vector<Rgb> palette = testPalette(16);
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
    Bytes bad = gifHeader(1000, 300, palette);
    putGifFrame(bad, frame);
    bad.push_back(0x3B);
    EXPECT_EQ(hashBytes(bad).status, DecodeStatus::Corrupt);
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
    ASSERT_TRUE(hashOfFile(file, reference));
    EXPECT_EQ(reference, hashOfPixels(40, 36, 3, rgbOf(first.indices, palette)));
  }
  struct Case {
    const char* name;
    Bytes tail;
    bool dropBlockTerminator;
    glimmark::Damage damage;  // what the result reports
  };
  Bytes secondFrame;
  putGifFrame(secondFrame, patternFrame(40, 36, 5));
  using glimmark::Damage;
  const Case cases[] = {
      {"a second frame", secondFrame, false, Damage::None},
      {"junk instead of a trailer", {0x00, 0xFF, 0x13, 0x37}, false, Damage::None},
      {"no trailer", {}, false, Damage::None},
      // The picture is whole, but the data end before the image's own data do.
      {"no block terminator either", {}, true, Damage::Truncated},
      {"a second frame cut short", Bytes(secondFrame.begin(), secondFrame.begin() + 20), false, Damage::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes file = gifHeader(40, 36, palette);
    putGifFrame(file, first);
    if (c.dropBlockTerminator) file.pop_back();
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    const glimmark::ImageHash result = hashBytes(file);
    ASSERT_EQ(result.status, DecodeStatus::Ok);
    EXPECT_EQ(result.hash, reference);
    EXPECT_EQ(result.warnings.worst(), c.damage);
  }
}

TEST(Gif, BrokenFirstImagesAreRefusedForTheirReason) {
  const std::vector<Rgb> palette = testPalette(8);
  const GifFrame frame = patternFrame(40, 36, 8);
  Bytes whole = gifHeader(40, 36, palette);
  const size_t headerSize = whole.size();
  putGifFrame(whole, frame);
  whole.push_back(0x3B);
  const size_t dataEnd = whole.size() - 2;  // before the block terminator and trailer
  const size_t firstBlock = headerSize + 12;   // descriptor, code size, first size byte
  ASSERT_EQ(whole[firstBlock - 1], 255);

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
  half.indices.resize(half.indices.size() / 2);
  putGifFrame(endsEarly, half);
  endsEarly.push_back(0x3B);

  Bytes tooLarge = gifHeader(40, 36, palette);
  GifFrame huge = patternFrame(1, 1, 1);
  putGifFrame(tooLarge, huge);
  tooLarge.push_back(0x3B);
  // Width and height of the image descriptor: 65535 x 65535.
  for (size_t k = 0; k < 4; ++k) tooLarge[headerSize + 5 + k] = 0xFF;

  const struct {
    const char* name;
    Bytes file;
    DecodeStatus status;
  } cases[] = {
      {"no colour table", noTable, DecodeStatus::Corrupt},
      {"an index past the table", indexPastTable, DecodeStatus::Corrupt},
      {"an end code before the last pixel", endsEarly, DecodeStatus::Truncated},
      {"data ending inside the last sub-block", Bytes(whole.begin(), whole.begin() + dataEnd - 40), DecodeStatus::Truncated},
      {"data ending inside the first sub-block", Bytes(whole.begin(), whole.begin() + firstBlock + 100), DecodeStatus::Truncated},
      // Where a missing terminator is stood in for: the pixels still missing must tell.
      {"data ending after the first sub-block", Bytes(whole.begin(), whole.begin() + firstBlock + 255), DecodeStatus::Truncated},
      {"a trailer before any image", [&] { Bytes b(whole.begin(), whole.begin() + headerSize); b.push_back(0x3B); return b; }(),
       DecodeStatus::Corrupt},
      {"an image larger than the pixel limit", tooLarge, DecodeStatus::TooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(hashBytes(c.file).status, c.status) << c.name;
}

}  // namespace
}  // namespace glimmark_test
