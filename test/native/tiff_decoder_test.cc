// The TIFF decoder on small files built here, byte by byte: every depth, layout and colour
// model it reads, and the variants and damage it must refuse. The value it must give is
// computed from the stored samples, fed straight to the sampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace glimmark_test {
namespace {


// An uncompressed TIFF, built from a function giving each stored sample.
struct TiffImage {
  // Both must be set above 0 by the caller. They bound the picture, while strips and tiles are cut
  // from it in buildTiff.
  uint32_t width = 0, height = 0;
  // These go into the header as they stand, and bits also decides how packRows stores a sample.
  // Photometric 0 and 1 are gray (0 with white as zero), 2 RGB, 3 palette, 5 CMYK, 6 YCbCr and 8
  // CIELab; sampleFormat 1 is unsigned, 2 signed and 3 float.
  uint16_t bits = 8, samplesPerPixel = 1, photometric = 1, sampleFormat = 1;
  bool separatePlanes = false;
  bool bigEndian = false;
  uint32_t rowsPerStrip = 0;             // 0: the whole image in one strip
  uint32_t tileWidth = 0, tileHeight = 0;  // tiled when set
  std::vector<uint16_t> colourMap;         // red, then green, then blue entries
  std::vector<uint16_t> extraSamples;
  // A negative value leaves the tag out of the directory, so a decoder has to fall back on its
  // default.
  int inkSet = -1, orientation = -1;
  // Must not exceed the size of the built file, since it is subtracted from an unsigned size.
  size_t dataCut = 0;            // bytes dropped from the end of the file
  // Changes the two tile size tags alone; the stored tiles, their offsets and their byte counts
  // still follow tileWidth and tileHeight.
  uint32_t claimedTileSize = 0;  // written as the tile size instead of the real one
  // Called with coordinates inside the image. For depths below 8 the result must fit in that many
  // bits, because packRows ORs it into the byte without masking.
  std::function<uint32_t(uint32_t x, uint32_t y, uint32_t sample)> sample;
};

// A growing byte buffer that writes integers in the byte order fixed at construction. Single bytes
// and ready-made runs go straight into the public vector, where byte order plays no part.
class TiffBytes {
 public:
  explicit TiffBytes(bool bigEndian) : big_(bigEndian) {}
  void put16(uint32_t v) {
    // Bits above the low 16 are dropped by the casts. 0x0102 becomes 01 02 in big-endian order and
    // 02 01 in little-endian order.
    if (big_) bytes.insert(bytes.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
    else bytes.insert(bytes.end(), {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
  }
  void put32(uint32_t v) {
    // The halves need the same order as the bytes within them: 8 becomes 00 00 00 08 or 08 00 00
    // 00.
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
  // With separate planes a chunk holds one sample per pixel, picked by the plane argument;
  // otherwise the samples of a pixel lie side by side and plane is ignored.
  const uint32_t perPixel = image.separatePlanes ? 1 : image.samplesPerPixel;
  for (uint32_t y = top; y < top + rows; ++y) {
    // Starting each row with an empty buffer is what makes rows begin on a byte boundary.
    uint32_t bitBuffer = 0, bitCount = 0;
    for (uint32_t x = left; x < left + columns; ++x) {
      for (uint32_t s = 0; s < perPixel; ++s) {
        const uint32_t sample = image.separatePlanes ? plane : s;
        // Tiles at the right and bottom edges reach past the picture: with 16-pixel tiles and a
        // width of 45, the third tile covers x = 32 to 47, so its last three columns are filled
        // with 0 to keep the tile at full size.
        const uint32_t v = x < image.width && y < image.height ? image.sample(x, y, sample) : 0;
        if (image.bits == 32) {
          out.put32(v);
        } else if (image.bits == 16) {
          out.put16(v);
        } else if (image.bits == 8) {
          out.bytes.push_back(static_cast<uint8_t>(v));
        } else {
          // Two-bit samples 1, 2, 3, 0 gather as 01 10 11 00 and give the byte 0x6C. The test for
          // exactly 8 bits works because depths 1, 2 and 4 divide 8; a depth of 3 would step over
          // it.
          bitBuffer = (bitBuffer << image.bits) | v;
          bitCount += image.bits;
          if (bitCount == 8) out.bytes.push_back(static_cast<uint8_t>(bitBuffer)), bitBuffer = 0, bitCount = 0;
        }
      }
    }
    // The leftover bits move to the top of the last byte. A row of 45 one-bit samples fills five
    // bytes and leaves 5 bits, which are shifted left by 3.
    if (bitCount > 0) out.bytes.push_back(static_cast<uint8_t>(bitBuffer << (8 - bitCount)));
  }
}

// Lays the file out as header, directory, value arrays, then image data. The data is packed first
// because its chunk sizes and count go into the directory, and the directory's size in turn
// decides where the data begins.
Bytes buildTiff(const TiffImage& image) {
  const bool tiled = image.tileWidth > 0;
  const int planes = image.separatePlanes ? image.samplesPerPixel : 1;
  // The image data, chunk by chunk (strips or tiles), plane after plane.
  TiffBytes data(image.bigEndian);
  std::vector<uint32_t> chunkStarts, chunkSizes;
  // All chunks of one plane come before those of the next, and the offset and size lists keep that
  // order. Three planes of 37 rows at 6 rows per strip give 7 strips per plane, 21 in all.
  for (int plane = 0; plane < planes; ++plane) {
    if (tiled) {
      // tileHeight has to be set along with tileWidth, or this loop would not advance.
      for (uint32_t top = 0; top < image.height; top += image.tileHeight) {
        for (uint32_t left = 0; left < image.width; left += image.tileWidth) {
          // Counted from the start of the image data; the position of that data in the file is
          // added once it is known.
          chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
          packRows(data, image, left, top, image.tileWidth, image.tileHeight, plane);
          chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
        }
      }
    } else {
      const uint32_t rowsPerStrip = image.rowsPerStrip > 0 ? image.rowsPerStrip : image.height;
      for (uint32_t top = 0; top < image.height; top += rowsPerStrip) {
        chunkStarts.push_back(static_cast<uint32_t>(data.bytes.size()));
        // The last strip holds just the rows that remain, without padding: 37 rows at 7 per strip
        // end with a strip of 2.
        packRows(data, image, 0, top, image.width, std::min(rowsPerStrip, image.height - top), plane);
        chunkSizes.push_back(static_cast<uint32_t>(data.bytes.size()) - chunkStarts.back());
      }
    }
  }

  struct Entry {
    uint16_t tag, type;  // 3: SHORT, 4: LONG
    std::vector<uint32_t> values;
  };
  // The bit depth is listed once per sample, so RGB stores three values, which no longer fit
  // inside a directory entry.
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
    // The entry must exist already at this point, though empty, because the number of entries
    // fixes the directory size and so the offsets themselves.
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
  // TIFF wants directory entries in ascending tag order, and the optional ones were appended at
  // the end: Orientation, 274, has to move ahead of 277.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });

  auto byteSize = [](const Entry& e) { return static_cast<uint32_t>(e.values.size() * (e.type == 3 ? 2 : 4)); };
  // A 2-byte entry count, 12 bytes per entry and a 4-byte link to the next directory. Eleven
  // entries take 2 + 132 + 4 = 138 bytes.
  const uint32_t ifdSize = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
  uint32_t arraysSize = 0;
  for (const Entry& e : entries) {
    // The offset lists are still empty here, so byteSize would give 0 for them; their size comes
    // from the number of chunks instead, at 4 bytes per offset.
    const uint32_t size = e.tag == 273 || e.tag == 324 ? 4 * static_cast<uint32_t>(chunkStarts.size()) : byteSize(e);
    if (size > 4) arraysSize += (size + 1) & ~1u;
  }
  // An 8-bit RGB image in one strip has 11 entries and two arrays of three SHORTs, so its data
  // starts at 8 + 138 + 12 = 158.
  const uint32_t dataStart = 8 + ifdSize + arraysSize;
  for (Entry& e : entries) {
    // From here on byteSize is right for the offset entries too, and the writing loops below rely
    // on that.
    if (e.tag == 273 || e.tag == 324) {
      for (uint32_t start : chunkStarts) e.values.push_back(dataStart + start);
    }
  }

  TiffBytes out(image.bigEndian);
  out.bytes = image.bigEndian ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
  out.put32(8);
  out.put16(static_cast<uint32_t>(entries.size()));
  // Arrays begin right behind the directory. This position must advance by the same sizes as were
  // summed into arraysSize, or the data offsets would be wrong.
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
      // Values of up to 4 bytes sit in the entry itself, at the front of the field in both byte
      // orders: a big-endian SHORT of 8 is 00 08 00 00.
      putValues(e);
      for (uint32_t pad = byteSize(e); pad < 4; ++pad) out.bytes.push_back(0);
    }
  }
  out.put32(0);  // no further directory
  // Must visit the entries in the same order as the loop above, which has already written the
  // offset of each array.
  for (const Entry& e : entries) {
    if (byteSize(e) <= 4) continue;
    putValues(e);
    if (byteSize(e) % 2 != 0) out.bytes.push_back(0);
  }
  out.bytes.insert(out.bytes.end(), data.bytes.begin(), data.bytes.end());
  // The image data is last, so a small cut shortens the final chunk while the header goes on
  // stating its full size.
  out.bytes.resize(out.bytes.size() - image.dataCut);
  return out.bytes;
}

// Stored samples with some structure in every channel.
uint32_t tiffPattern(uint32_t x, uint32_t y, uint32_t sample, uint16_t bits) {
  // Depth 32 must not be passed in, as shifting a 32-bit value by 32 is undefined.
  const uint32_t max = bits == 16 ? 0xFFFF : (1u << bits) - 1;
  const uint32_t mixed = x * x * (sample + 1) + 5 * y * y + 977 * (x ^ y) + 131 * sample;
  // The remainder keeps the result within 0 to max, as packRows needs. At x = 1, y = 0, sample 0,
  // mixed is 978, 978 ^ 30 is 972, and 8 bits leave 204.
  return (mixed ^ (mixed >> 5)) % (max + 1);
}

TiffImage patternTiff(uint32_t width, uint32_t height, uint16_t bits, uint16_t samplesPerPixel, uint16_t photometric) {
  TiffImage image;
  image.width = width;
  image.height = height;
  image.bits = bits;
  image.samplesPerPixel = samplesPerPixel;
  image.photometric = photometric;
  // The depth is captured by value, so changing image.bits afterwards does not change the range of
  // the samples; a caller doing that has to replace this function as well.
  image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits); };
  return image;
}

// The pixels a TIFF must decode to, from its stored samples, computed per pixel.
Bytes tiffPixels(const TiffImage& image, int channels,
                 const std::function<void(const std::vector<uint32_t>& stored, uint8_t* pixel)>& convert) {
  Bytes pixels(static_cast<size_t>(image.width) * image.height * channels);
  // One buffer is refilled for each pixel, so convert must use the values during the call and not
  // hold on to them.
  std::vector<uint32_t> stored(image.samplesPerPixel);
  for (uint32_t y = 0; y < image.height; ++y) {
    for (uint32_t x = 0; x < image.width; ++x) {
      for (uint32_t s = 0; s < image.samplesPerPixel; ++s) stored[s] = image.sample(x, y, s);
      convert(stored, &pixels[(static_cast<size_t>(y) * image.width + x) * channels]);
    }
  }
  return pixels;
}

// Brings a sample to 8 bits. Sixteen bits keep the high byte; for 1, 2, 4 and 8 bits the division
// is exact, since 1, 3, 15 and 255 all divide 255: a 4-bit 9 gives 153.
uint8_t scaled(uint32_t v, uint16_t bits) {
  if (bits == 16) return static_cast<uint8_t>(v >> 8);
  return static_cast<uint8_t>(v * 255 / ((1u << bits) - 1));
}

// A failed ASSERT leaves this helper but not the calling test, which carries on with its next
// case. The check against 0 matters because a flat picture hashes to 0, so two different flat
// pictures would pass as equal.
void expectTiffDecodesTo(const TiffImage& image, int channels, const Bytes& pixels) {
  uint64_t hash = 0;
  ASSERT_TRUE(hashOfFile(buildTiff(image), hash));
  const uint64_t expected = hashOfPixels(image.width, image.height, channels, pixels);
  EXPECT_NE(expected, 0u);
  EXPECT_EQ(hash, expected);
}

// At 45 by 37 pixels no strip height or tile size in the table divides the image evenly, so short
// last strips and padded edge tiles are covered too. Rows of 1-bit, 2-bit and untiled 4-bit
// samples end in a partly filled byte.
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
    // A size of 0 keeps the image in strips; when it is set, rowsPerStrip is not used.
    image.tileWidth = image.tileHeight = c.tileSize;
    const bool gray = c.photometric < 2;
    if (c.samplesPerPixel == (gray ? 2 : 4)) image.extraSamples = {2};  // unassociated alpha
    const bool inverted = c.photometric == 0;
    const uint16_t bits = c.bits;
    // The expected pixels read the colour samples and skip alpha, so a decoder that blended with
    // it would give another hash. Inverting after scaling equals inverting before: a 4-bit 3 gives
    // 255 - 51 = 204, the same as 12 scaled.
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
    // All 16 red entries come first, then green, then blue. The cast wraps large values: entry 15
    // of blue is 240 + 80 = 320, whose stored high byte is 64. The expected pixels read the same
    // map, so they agree.
    for (int channel = 0; channel < 3; ++channel) {
      // Low bytes that would change the colour if they were used.
      for (uint32_t i = 0; i < 16; ++i) image.colourMap.push_back(static_cast<uint16_t>((i * 16 + channel * 40) << 8 | 0xFF));
    }
    expectTiffDecodesTo(image, 3, tiffPixels(image, 3, [&](const std::vector<uint32_t>& s, uint8_t* p) {
                          for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(image.colourMap[k * 16 + s[0]] >> 8);
                        }));
  }
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "CMYK with alpha, tiled" : "CMYK with alpha");
    TiffImage image = patternTiff(45, 37, 8, 5, 5);
    image.extraSamples = {2};
    image.inkSet = 1;
    if (tiled) image.tileWidth = image.tileHeight = 16;
    // Each colour is (255 - ink) * (255 - K) / 255, with 127 added to round to nearest. Ink 100
    // and K 55 give 31000 / 255 = 121.6, so 122. The fifth sample, alpha, is left out.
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
    // Shows that the hash tells the truncated picture from a flat one; without this the check for
    // 0 below would prove nothing.
    ASSERT_NE(hashOfPixels(45, 37, 3, truncated), 0u);
    // Starts at 1 so that the 0 expected below has to come from the call.
    uint64_t hash = 1;
    ASSERT_TRUE(hashOfFile(buildTiff(image), hash));
    EXPECT_EQ(hash, 0u);
  }
  {
    SCOPED_TRACE("associated alpha and a bottom-up Orientation change nothing");
    TiffImage image = patternTiff(45, 37, 8, 4, 2);
    image.extraSamples = {1};
    image.orientation = 4;
    // Alpha stays below 64, so dividing the colours by it would alter them plainly. The expected
    // pixels are the stored ones, in stored row order.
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
  // Each change is applied to an 8-bit RGB image. The 16-bit CMYK case sets the ink set to CMYK so
  // that the depth is what sets it apart. The last case claims tiles of 65536 by 65536 pixels,
  // over 12 GB at 3 bytes each, while a stored tile has 768 bytes.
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
    c.change(image);
    // Valid sample values for the depth set by the case; the sizes come from the header.
    const uint16_t bits = image.bits;
    // Replaces the pattern made for 8 bits. For 32-bit images 16-bit values are used, which
    // tiffPattern can produce and packRows then writes as 4 bytes.
    image.sample = [bits](uint32_t x, uint32_t y, uint32_t s) { return tiffPattern(x, y, s, bits == 32 ? 16 : bits); };
    const Bytes file = buildTiff(image);
    uint64_t hash = 0;
    EXPECT_FALSE(hashOfFile(file, hash));
  }
}

}  // namespace
}  // namespace glimmark_test
