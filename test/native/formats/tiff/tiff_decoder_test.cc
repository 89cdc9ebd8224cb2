// The TIFF decoder on small files built here, byte by byte: every depth, layout and colour
// model it reads, the variants and damage it refuses and why, and headers that ask for huge
// buffers or work in a few bytes. The value it must give is computed from the stored
// samples, fed straight to the sampler. Fax files are written and read by libtiff itself:
// its whole-strip read is what the decoder must agree with.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "decoders.h"
#include "test_support.h"

namespace glimmark_test {
namespace {


struct TiffEntry {
  uint16_t tag, type;  // 3: SHORT, 4: LONG
  std::vector<uint32_t> values;
};

// A TIFF built from a function giving each stored sample, uncompressed; or, with
// `storedChunk` set, one copy of those bytes that every strip or tile points at.
struct TiffImage {
  uint32_t width = 0, height = 0;
  uint16_t bits = 8, samplesPerPixel = 1, photometric = 1, sampleFormat = 1;
  bool separatePlanes = false;
  bool bigEndian = false;
  uint32_t rowsPerStrip = 0;             // 0: the whole image in one strip
  uint32_t tileWidth = 0, tileHeight = 0;  // tiled when set
  std::vector<uint16_t> colourMap;         // red, then green, then blue entries
  std::vector<uint16_t> extraSamples;
  int inkSet = -1, orientation = -1;
  size_t dataCut = 0;            // bytes dropped from the end of the file
  uint32_t claimedTileSize = 0;  // written as the tile size instead of the real one
  uint32_t claimedRowsPerStrip = 0;  // written as RowsPerStrip instead of the real one
  size_t chunkCut = 0;           // bytes each strip or tile holds at most, its byte count said so
  size_t tailBytes = 0;          // zero bytes after the last chunk
  uint16_t compression = 1;
  Bytes storedChunk;
  bool oneBitsPerSample = false;  // BitsPerSample and SampleFormat given once, which holds for every sample
  std::vector<TiffEntry> extraEntries;
  std::function<uint32_t(uint32_t x, uint32_t y, uint32_t sample)> sample;
};

class TiffBytes {
 public:
  explicit TiffBytes(bool bigEndian) : big_(bigEndian) {}
  void put16(uint32_t v) {
    if (big_) bytes.insert(bytes.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void put32(uint32_t v) {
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
  const uint32_t perPixel = image.separatePlanes ? 1 : image.samplesPerPixel;
  for (uint32_t y = top; y < top + rows; ++y) {
    uint32_t bitBuffer = 0, bitCount = 0;
    for (uint32_t x = left; x < left + columns; ++x) {
      for (uint32_t s = 0; s < perPixel; ++s) {
        const uint32_t sample = image.separatePlanes ? plane : s;
        const uint32_t v = x < image.width && y < image.height ? image.sample(x, y, sample) : 0;
        if (image.bits == 32) {
          out.put32(v);
        } else if (image.bits == 16) {
          out.put16(v);
        } else if (image.bits == 8) {
          out.bytes.push_back(static_cast<uint8_t>(v));
        } else {
          bitBuffer = (bitBuffer << image.bits) | v;
          bitCount += image.bits;
          if (bitCount == 8) out.bytes.push_back(static_cast<uint8_t>(bitBuffer)), bitBuffer = 0, bitCount = 0;
        }
      }
    }
    if (bitCount > 0) out.bytes.push_back(static_cast<uint8_t>(bitBuffer << (8 - bitCount)));
  }
}

Bytes buildTiff(const TiffImage& image) {
  const bool tiled = image.tileWidth > 0;
  const int planes = image.separatePlanes ? image.samplesPerPixel : 1;
  // The image data, chunk by chunk (strips or tiles), plane after plane.
  TiffBytes data(image.bigEndian);
  std::vector<uint32_t> chunkStarts, chunkSizes;
  const uint32_t rowsPerStrip = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
  if (!image.storedChunk.empty()) {
    const uint64_t perPlane = tiled ? uint64_t{(image.width + image.tileWidth - 1) / image.tileWidth} *
                                          ((image.height + image.tileHeight - 1) / image.tileHeight)
                                    : (uint64_t{image.height} + rowsPerStrip - 1) / rowsPerStrip;
    data.bytes = image.storedChunk;
    chunkStarts.assign(perPlane * planes, 0);
    chunkSizes.assign(perPlane * planes, static_cast<uint32_t>(image.storedChunk.size()));
  }
  for (int plane = 0; plane < planes && image.storedChunk.empty(); ++plane) {
    if (tiled) {
      for (uint32_t top = 0; top < image.height; top += image.tileHeight) {
        for (uint32_t left = 0; left < image.width; left += image.tileWidth) {
          chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
          packRows(data, image, left, top, image.tileWidth, image.tileHeight, plane);
          if (image.chunkCut > 0 && data.bytes.size() - chunkStarts.back() > image.chunkCut) {
            data.bytes.resize(chunkStarts.back() + image.chunkCut);
          }
          chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
        }
      }
    } else {
      for (uint32_t top = 0; top < image.height; top += rowsPerStrip) {
        chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
        packRows(data, image, 0, top, image.width, std::min(rowsPerStrip, image.height - top), plane);
        if (image.chunkCut > 0 && data.bytes.size() - chunkStarts.back() > image.chunkCut) {
          data.bytes.resize(chunkStarts.back() + image.chunkCut);
        }
        chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
      }
    }
  }

  using Entry = TiffEntry;
  const size_t perSample = image.oneBitsPerSample ? 1 : image.samplesPerPixel;
  std::vector<Entry> entries = {
      {256, 4, {image.width}},
      {257, 4, {image.height}},
      {258, 3, std::vector<uint32_t>(perSample, image.bits)},
      {259, 3, {image.compression}},
      {262, 3, {image.photometric}},
      {277, 3, {image.samplesPerPixel}},
      {284, 3, {image.separatePlanes ? 2u : 1u}},
      {339, 3, std::vector<uint32_t>(perSample, image.sampleFormat)},
  };
  if (tiled) {
    entries.push_back({322, 4, {image.claimedTileSize > 0 ? image.claimedTileSize : image.tileWidth}});
    entries.push_back({323, 4, {image.claimedTileSize > 0 ? image.claimedTileSize : image.tileHeight}});
    entries.push_back({324, 4, {}});  // offsets, filled in below
    entries.push_back({325, 4, chunkSizes});
  } else {
    entries.push_back({273, 4, {}});
    entries.push_back({278, 4, {image.claimedRowsPerStrip > 0 ? image.claimedRowsPerStrip : rowsPerStrip}});
    entries.push_back({279, 4, chunkSizes});
  }
  if (!image.colourMap.empty()) entries.push_back({320, 3, {image.colourMap.begin(), image.colourMap.end()}});
  if (!image.extraSamples.empty()) entries.push_back({338, 3, {image.extraSamples.begin(), image.extraSamples.end()}});
  if (image.inkSet >= 0) entries.push_back({332, 3, {static_cast<uint32_t>(image.inkSet)}});
  if (image.orientation >= 0) entries.push_back({274, 3, {static_cast<uint32_t>(image.orientation)}});
  entries.insert(entries.end(), image.extraEntries.begin(), image.extraEntries.end());
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  auto byteSize = [](const Entry& e) { return static_cast<uint32_t>(e.values.size() * (e.type == 3 ? 2 : 4)); };
  const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  uint32_t arraysSize = 0;
  for (const Entry& e : entries) {
    const uint32_t size = e.tag == 273 || e.tag == 324 ? 4 * static_cast<uint32_t>(chunkStarts.size()) : byteSize(e);
    if (size > 4) arraysSize += (size + 1) & ~1u;
  }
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
      putValues(e);
      for (uint32_t pad = byteSize(e); pad < 4; ++pad) out.bytes.push_back(0);
    }
  }
  out.put32(0);  // no further directory
  for (const Entry& e : entries) {
    if (byteSize(e) <= 4) continue;
    putValues(e);
    if (byteSize(e) % 2 != 0) out.bytes.push_back(0);
  }
  out.bytes.insert(out.bytes.end(), data.bytes.begin(), data.bytes.end());
  out.bytes.resize(out.bytes.size() - image.dataCut + image.tailBytes);
  return out.bytes;
}

// Stored samples with some structure in every channel.
uint32_t tiffPattern(uint32_t x, uint32_t y, uint32_t sample, uint16_t bits) {
  const uint32_t max = bits == 16 ? 0xFFFF : (1u << bits) - 1;
  const uint32_t mixed = x * x * (sample + 1) + 5 * y * y + 977 * (x ^ y) + 131 * sample;
  return (mixed ^ (mixed >> 5)) % (max + 1);
}

TiffImage patternTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samplesPerPixel, uint16_t photometric) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  image.samplesPerPixel = samplesPerPixel;
  image.photometric = photometric;
  image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits); };
  return image;
}

// The pixels a TIFF must decode to, from its stored samples, computed per pixel.
Bytes tiffPixels(const TiffImage& image, int channels,
                 const std::function<void(const std::vector<uint32_t>& stored, uint8_t* pixel)>& convert) {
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
  return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
}

Rows rowsOf(const Bytes& pixels, uint32_t width, int channels) {
  Rows rows;
  const size_t rowSize = size_t{width} * channels;
  for (size_t at = 0; at < pixels.size(); at += rowSize) rows.emplace_back(&pixels[at], &pixels[at] + rowSize);
  return rows;
}

// The rows themselves, read whole and in part (the rows and columns of every band, strip by
// strip and tile by tile, are put together from what the sink asks for), then the hash.
void expectTiffDecodesTo(const TiffImage& image, int channels, const Bytes& pixels) {
  const Bytes file = buildTiff(image);
  expectRows("tiff", file, channels, rowsOf(pixels, image.width, channels));
  uint64_t hash = 0;
  ASSERT_TRUE(hashOfFile(file, hash));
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
    TiffImage image = patternTiff(45, 37, c.bits, c.samplesPerPixel, c.photometric);
    image.separatePlanes = c.separatePlanes;
    image.bigEndian = c.bigEndian;
    image.rowsPerStrip = c.rowsPerStrip;
    image.tileWidth = image.tileHeight = c.tileSize;
    const bool gray = c.photometric < 2;
    if (c.samplesPerPixel == (gray ? 2 : 4)) image.extraSamples = {2};  // unassociated alpha
    const bool inverted = c.photometric == 0;
    const uint16_t bits = c.bits;
    expectTiffDecodesTo(image, gray ? 1 : 3, tiffPixels(image, gray ? 1 : 3, [&](const std::vector<uint32_t>& s, uint8_t* p) {
                          if (gray) {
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
    for (int channel = 0; channel < 3; ++channel) {
      // Low bytes that would change the colour if they were used.
      for (uint32_t i = 0; i < 16; ++i) image.colourMap.push_back(static_cast<uint16_t>((i * 16 + channel * 40) << 8 | 0xFF));
    }
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [&](const std::vector<uint32_t>& s, uint8_t* p) {
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(image.colourMap[k * 16 + s[0]] >> 8);
                        }));
  }
  for (int layout = 0; layout < 4; ++layout) {
    const bool tiled = layout % 2 == 1, separatePlanes = layout >= 2;
    SCOPED_TRACE(std::string("CMYK with alpha") + (tiled ? ", tiled" : "") +
                 (separatePlanes ? ", separate planes" : ""));
    TiffImage image = patternTiff(45, 37, 8, 5, 5);
    image.extraSamples = {2};
    image.inkSet = 1;
    image.separatePlanes = separatePlanes;
    image.rowsPerStrip = 6;
    if (tiled) image.tileWidth = image.tileHeight = 16;
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [](const std::vector<uint32_t>& s, uint8_t* p) {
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
    ASSERT_NE(hashOfPixels(45, 37, 3, truncated), 0u);
    uint64_t hash = 1;
    ASSERT_TRUE(hashOfFile(buildTiff(image), hash));
    EXPECT_EQ(hash, 0u);
  }
  {
    SCOPED_TRACE("associated alpha and a bottom-up Orientation change nothing");
    TiffImage image = patternTiff(45, 37, 8, 4, 2);
    image.extraSamples = {1};
    image.orientation = 4;
    image.sample = [](uint32_t x, uint32_t y, uint32_t s) { return s == 3 ? (x * 7 + y) % 64 : tiffPattern(x, y, s, 8); };
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [](const std::vector<uint32_t>& s, uint8_t* p) {
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(s[k]);
                        }));
  }
}

TEST(Tiff, RefusalsSayWhy) {
  struct Case {
    const char* name;
    std::function<void(TiffImage&)> change;
    DecodeStatus status;
  };
  const Case cases[] = {
      // Valid variants that are not decoded.
      {"float samples", [](TiffImage& t) { t.sampleFormat = 3; }, DecodeStatus::Unsupported},
      {"signed samples", [](TiffImage& t) { t.sampleFormat = 2; }, DecodeStatus::Unsupported},
      {"32-bit samples", [](TiffImage& t) { t.bits = 32; }, DecodeStatus::Unsupported},
      {"CIELab", [](TiffImage& t) { t.photometric = 8; }, DecodeStatus::Unsupported},
      {"YCbCr without JPEG compression", [](TiffImage& t) { t.photometric = 6; }, DecodeStatus::Unsupported},
      {"16-bit CMYK", [](TiffImage& t) { t.photometric = 5, t.samplesPerPixel = 4, t.bits = 16, t.inkSet = 1; },
       DecodeStatus::Unsupported},
      {"an ink set other than CMYK", [](TiffImage& t) { t.photometric = 5, t.samplesPerPixel = 4, t.inkSet = 2; },
       DecodeStatus::Unsupported},
      {"JPEG 2000, which libtiff has no codec for", [](TiffImage& t) { t.compression = 34712; },
       DecodeStatus::Unsupported},
      // Data that break the rules, or end early.
      {"RGB with two samples", [](TiffImage& t) { t.samplesPerPixel = 2; }, DecodeStatus::Corrupt},
      {"LZW codes past the end of the table",
       [](TiffImage& t) { t.compression = 5, t.rowsPerStrip = 8, t.storedChunk = Bytes(64, 0xFF); },
       DecodeStatus::Corrupt},
      {"strip data cut short", [](TiffImage& t) { t.rowsPerStrip = 8, t.dataCut = 100; }, DecodeStatus::Truncated},
      {"tile data cut short", [](TiffImage& t) { t.tileWidth = t.tileHeight = 16, t.dataCut = 10; },
       DecodeStatus::Truncated},
      // Byte counts short of the rows, with more bytes after them that a read of the whole
      // chunk would take as its pixels.
      {"separate planes of 8062 bytes for 278 x 374, RowsPerStrip 2^31 + 1",
       [](TiffImage& t) {
         t.width = 278, t.height = 374, t.separatePlanes = true, t.claimedRowsPerStrip = 0x80000001u;
         t.chunkCut = 8062, t.tailBytes = 200000;
       },
       DecodeStatus::Truncated},
      {"strips one byte short", [](TiffImage& t) { t.rowsPerStrip = 8, t.chunkCut = 45 * 3 * 8 - 1, t.tailBytes = 4096; },
       DecodeStatus::Truncated},
      {"tiles one byte short",
       [](TiffImage& t) { t.tileWidth = t.tileHeight = 16, t.chunkCut = 16 * 16 * 3 - 1, t.tailBytes = 4096; },
       DecodeStatus::Truncated},
      // Sizes, which libtiff may refuse to open as well.
      {"no columns", [](TiffImage& t) { t.width = 0; }, DecodeStatus::TooLarge},
      {"no rows", [](TiffImage& t) { t.height = 0, t.rowsPerStrip = 8; }, DecodeStatus::TooLarge},
      {"one row and one column past 16383 x 16383",
       [](TiffImage& t) { t.width = t.height = 16384, t.storedChunk = Bytes(64, 0); }, DecodeStatus::TooLarge},
      {"a tile far larger than the image: 12.9 GB to decode it",
       [](TiffImage& t) { t.tileWidth = t.tileHeight = 16, t.claimedTileSize = 1u << 16; }, DecodeStatus::OverBudget},
  };
  // Directory offsets at the end of the offsets there are, classic and BigTIFF: the reads
  // there find nothing.
  const Bytes farDirectories[] = {
      {'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0xFF},
      {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0xF0},
      {'I', 'I', 43, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {'I', 'I', 43, 0, 8, 0, 0, 0, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
      {'M', 'M', 0, 43, 0, 8, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const Bytes& file : farDirectories) {
    RecordingSink sink;
    const DecodeStatus status = decodeBytes("tiff", file, sink);
    EXPECT_TRUE(status == DecodeStatus::Truncated || status == DecodeStatus::Corrupt) << glimmark::statusName(status);
    glimmark::ImageSource source = glimmark::ImageSource::ofMemory(file.data(), file.size());
    EXPECT_EQ(glimmark::decoderNamed("tiff")->orientation(source), 1);
  }
  for (const Case& c : cases) {
    TiffImage image = patternTiff(45, 37, 8, 3, 2);
    c.change(image);
    // Valid sample values for the depth set by the case; the sizes come from the header.
    const uint16_t bits = image.bits;
    image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits == 32 ? 16 : bits); };
    RecordingSink sink;
    EXPECT_EQ(decodeBytes("tiff", buildTiff(image), sink), c.status) << c.name;
  }
}

// libtiff as the fax writer and as the reference reader, counting its messages instead of
// printing them.
class Libtiff {
 public:
  Libtiff(const std::string& path, const char* mode) {
    TIFFOpenOptionsSetErrorHandlerExtR(options_, count, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options_, count, &warnings);
    tiff_ = TIFFOpenExt(path.c_str(), mode, options_);
  }
  ~Libtiff() {
    if (tiff_ != nullptr) TIFFClose(tiff_);
    TIFFOpenOptionsFree(options_);
  }
  Libtiff(const Libtiff&) = delete;
  Libtiff& operator=(const Libtiff&) = delete;
  TIFF* get() const { return tiff_; }

  int errors = 0, warnings = 0;

 private:
  static int count(TIFF*, void* counter, const char*, const char*, va_list) {
    ++*static_cast<int*>(counter);
    return 1;
  }
  TIFFOpenOptions* options_ = TIFFOpenOptionsAlloc();
  TIFF* tiff_ = nullptr;
};

// A 1-bit MinIsWhite image in one CCITT G4 strip, written by libtiff; `ink` says which
// pixels are black.
Bytes writeFax(const std::string& path, uint32_t width, uint32_t height,
               const std::function<bool(uint32_t x, uint32_t y)>& ink) {
  {
    Libtiff out(path, "w");
    TIFF* tiff = out.get();
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    const size_t rowBytes = (width + 7) / 8;
    Bytes strip(rowBytes * height, 0);
    for (uint32_t y = 0; y < height; ++y) {
      for (uint32_t x = 0; x < width; ++x) {
        if (ink(x, y)) strip[y * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
      }
    }
    EXPECT_EQ(TIFFWriteEncodedStrip(tiff, 0, strip.data(), static_cast<tmsize_t>(strip.size())),
              static_cast<tmsize_t>(strip.size()));
    EXPECT_EQ(out.errors, 0);
  }
  return readFile(path);
}

// Where the stored bytes of strip 0 are, as libtiff finds them.
struct StoredRange {
  uint64_t offset = 0, count = 0;
};
StoredRange firstStrip(const std::string& path) {
  Libtiff in(path, "r");
  if (in.get() == nullptr) return {};
  return {TIFFGetStrileOffset(in.get(), 0), TIFFGetStrileByteCount(in.get(), 0)};
}

// libtiff's own whole-strip read of a one-strip fax, into a buffer that starts out zero, as
// gray rows (ink black), with the messages it gave.
struct StripRead {
  bool read = false;
  Rows rows;
  int errors = 0, warnings = 0;
};
StripRead readFaxStrip(const std::string& path, uint32_t width, uint32_t height) {
  StripRead result;
  Libtiff in(path, "r");
  if (in.get() == nullptr) return result;
  Bytes strip(static_cast<size_t>(TIFFStripSize64(in.get())), 0);
  result.read = TIFFReadEncodedStrip(in.get(), 0, strip.data(), static_cast<tmsize_t>(strip.size())) ==
                static_cast<tmsize_t>(strip.size());
  const size_t rowBytes = (width + 7) / 8;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x) row[x] = (strip[y * rowBytes + x / 8] << (x % 8)) & 0x80 ? 0 : 255;
    result.rows.push_back(row);
  }
  result.errors = in.errors;
  result.warnings = in.warnings;
  return result;
}

bool faxInk(uint32_t x, uint32_t y) {
  const int dx = static_cast<int>(x) - 90, dy = static_cast<int>(y) - 70;
  const int r2 = dx * dx + dy * dy;
  return (r2 > 30 * 30 && r2 < 50 * 50) || (x > 160 && (x + 2 * y) % 23 < 7) || (y > 135 && x % 11 < 4);
}

TEST(Tiff, AFaxDamagedInMidStripGivesWhatLibtiffsWholeStripReadGives) {
  const std::string dir = scratchDir();
  const std::string cleanPath = dir + "/clean.tif", damagedPath = dir + "/damaged.tif";
  const uint32_t width = 240, height = 160;
  const Bytes clean = writeFax(cleanPath, width, height, faxInk);
  Rows picture;
  for (uint32_t y = 0; y < height; ++y) {
    Bytes row(width);
    for (uint32_t x = 0; x < width; ++x) row[x] = faxInk(x, y) ? 0 : 255;
    picture.push_back(row);
  }
  expectRows("tiff", clean, 1, picture);

  // Zero bits in the middle of the coded rows read as an end-of-line code, where G4 has none:
  // a whole-strip read warns of a premature end of line and stops there without failing,
  // leaving the rows below as the buffer held them.
  const StoredRange strip = firstStrip(cleanPath);
  ASSERT_GT(strip.count, 100u);
  ASSERT_LE(strip.offset + strip.count, clean.size());
  Bytes damaged = clean;
  for (uint64_t k = 0; k < 3; ++k) damaged[strip.offset + strip.count / 2 + k] = 0;
  writeFile(damagedPath, damaged);
  const StripRead whole = readFaxStrip(damagedPath, width, height);
  ASSERT_TRUE(whole.read);
  EXPECT_EQ(whole.errors, 0);
  EXPECT_GT(whole.warnings, 0);
  ASSERT_NE(whole.rows, picture) << "the damage changed nothing";

  RecordingSink sink;
  ASSERT_EQ(decodeBytes("tiff", damaged, sink), DecodeStatus::Ok);
  Bytes pixels;
  for (uint32_t y = 0; y < height; ++y) {
    EXPECT_EQ(sink.rows[y], whole.rows[y]) << "row " << y;
    pixels.insert(pixels.end(), whole.rows[y].begin(), whole.rows[y].end());
  }
  const glimmark::ImageHash hashed = hashBytes(damaged);
  ASSERT_EQ(hashed.status, DecodeStatus::Ok);
  EXPECT_EQ(hashed.hash, hashOfPixels(width, height, 1, pixels));
  // The codec's warning is damage it worked around.
  EXPECT_EQ(hashed.warnings.worst(), glimmark::Damage::Error);
  EXPECT_EQ(hashBytes(clean).warnings.worst(), glimmark::Damage::None);

  // Read a row at a time, the same file makes libtiff report bad code words past the
  // damaged row: errors, which a row-by-row decoder would have had to count.
  Libtiff byRows(damagedPath, "r");
  ASSERT_NE(byRows.get(), nullptr);
  Bytes line(static_cast<size_t>(TIFFScanlineSize64(byRows.get())));
  for (uint32_t y = 0; y < height; ++y) TIFFReadScanline(byRows.get(), line.data(), y, 0);
  EXPECT_GT(byRows.errors, 0);

  // Damage that makes libtiff report bad code words, though the read still gives the strip:
  // an error reported by the read, and so a corrupt image.
  Bytes badCodes = clean;
  badCodes[strip.offset + strip.count / 2] = 0xFF;
  writeFile(damagedPath, badCodes);
  const StripRead withErrors = readFaxStrip(damagedPath, width, height);
  ASSERT_TRUE(withErrors.read);
  ASSERT_GT(withErrors.errors, 0);
  EXPECT_EQ(hashBytes(badCodes).status, DecodeStatus::Corrupt);

  std::remove(cleanPath.c_str());
  std::remove(damagedPath.c_str());
  std::remove(dir.c_str());
}

TiffImage grayImage(uint32_t width, uint32_t height, uint16_t compression, uint32_t rowsPerStrip, Bytes storedChunk) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.compression = compression;
  image.rowsPerStrip = rowsPerStrip;
  image.storedChunk = std::move(storedChunk);
  return image;
}

// Headers that describe a valid image whose buffers would take gigabytes, or whose decoding
// would take seconds, in a few hundred bytes or a few shared ones: each is refused from its
// header, before any buffer of that size exists. What refuses it is said with each case.
TEST(Tiff, HugeBuffersOrWorkAreRefusedFromTheHeader) {
  constexpr uint16_t kDeflate = 8, kOldJpeg = 6, kFaxG4 = 4;
  const std::string dir = scratchDir();
  const std::string faxPath = dir + "/busy.tif";

  // Memory: rows of 65535 x 65535 samples (4.3 GB), counting every sample of a pixel.
  TiffImage manySamples = grayImage(65535, 900, kDeflate, 0, zeroStream(64));
  manySamples.samplesPerPixel = 65535;
  manySamples.oneBitsPerSample = true;
  // Memory: one 16384 x 16384 tile to decode (268 MB) over a 16383 x 16383 image.
  TiffImage oneTile = grayImage(16383, 16383, kDeflate, 0, zeroStream(64));
  oneTile.tileWidth = oneTile.tileHeight = 16384;
  // Memory: an RGBA band as tall as the image for libtiff's reader (1 GB), and its strip.
  TiffImage oldJpeg = grayImage(16000, 16000, kOldJpeg, 0, jpegHeader(16, 16) + Bytes{0xFF, 0xD9});
  oldJpeg.samplesPerPixel = 3;
  oldJpeg.photometric = 6;
  oldJpeg.extraEntries = {{512, 3, {1}}};  // JPEGProc: baseline
  // Work: 250 strips that all point at the same 64 rows of busy G4 data, 180 KB of them:
  // 44 MB of codes to decode, which take seconds, for 4 MB of samples.
  writeFax(faxPath, 16000, 64, [](uint32_t x, uint32_t y) { return (x + y / 3) % 3 == 0 || (x * y) % 7 == 1; });
  const StoredRange busyStrip = firstStrip(faxPath);
  const Bytes busyFile = readFile(faxPath);
  ASSERT_LE(busyStrip.offset + busyStrip.count, busyFile.size());
  TiffImage sharedFax = grayImage(16000, 16000, kFaxG4, 64,
                                  Bytes(busyFile.begin() + busyStrip.offset,
                                        busyFile.begin() + busyStrip.offset + busyStrip.count));
  sharedFax.bits = 1;
  sharedFax.photometric = 0;
  std::remove(faxPath.c_str());

  const struct {
    const char* name;
    TiffImage image;
  } cases[] = {
      {"65535 samples a pixel", manySamples},
      {"one tile larger than the image", oneTile},
      {"old-style JPEG in one strip as tall as the image", oldJpeg},
      // Memory: one strip of 268 MB.
      {"one pixel wide, 268402689 rows in one strip", grayImage(1, 268402689, kDeflate, 0, zeroStream(64))},
      // Work: 100 MB of samples fit, but not the fixed cost of 100 million rows.
      {"one pixel wide, 100 million rows in strips of 65536 sharing their data",
       grayImage(1, 100000000, kDeflate, 65536, zeroStream(65536))},
      {"a G4 fax whose strips share one strip of busy data", sharedFax},
  };
  // Through the sampler, which wants a few hundred rows: a sink that wants every row of a
  // tall image is refused for keeping their list.
  for (const auto& c : cases) {
    const Bytes file = buildTiff(c.image);
    EXPECT_LT(file.size(), c.image.storedChunk.size() + 20000) << c.name;
    EXPECT_EQ(hashBytes(file).status, DecodeStatus::OverBudget) << c.name;
  }
  std::remove(dir.c_str());

  // Two million rows pay their way.
  RecordingSink sink({0, 1999999});
  ASSERT_EQ(decodeBytes("tiff", buildTiff(grayImage(1, 2000000, kDeflate, 65536, zeroStream(65536))), sink),
            DecodeStatus::Ok);
  EXPECT_EQ(sink.rows, (std::map<uint32_t, Bytes>{{0, {0}}, {1999999, {0}}}));
}

}  // namespace
}  // namespace glimmark_test
