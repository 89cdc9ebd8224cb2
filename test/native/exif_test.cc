// Orientation tags in every container that has them, written here into copies of compat
// files: the picture hashes as the tag says it is shown. Damaged and hostile Exif blocks are
// ignored, never read out of bounds.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <random>
#include <string>

#include "exif.h"
#include "image_file.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::Orientation;

// A TIFF-structured block whose first directory holds a few tags, the Orientation among them.
Bytes exifBlock(uint32_t orientation, bool bigEndian = false, uint16_t type = 3) {
  Bytes block;
  const auto put16 = [&](uint32_t v) { bigEndian ? putBe16(block, v) : putLe16(block, v); };
  const auto put32 = [&](uint32_t v) { bigEndian ? putBe32(block, v) : putLe32(block, v); };
  block = bigEndian ? Bytes{'M', 'M'} : Bytes{'I', 'I'};
  put16(42);
  put32(8);
  put16(3);
  put16(0x010F), put16(2), put32(4), put32(0x00616263);  // Make, "abc"
  put16(0x0112), put16(type), put32(1);
  if (type == 3) put16(orientation), put16(0);
  else put32(orientation);
  put16(0x011A), put16(5), put32(1), put32(100);  // XResolution, at an offset never followed
  put32(0);
  return block;
}

Bytes withExifApp1(const Bytes& jpeg, const Bytes& block) {
  Bytes segment = {0xFF, 0xE1};
  putBe16(segment, static_cast<uint32_t>(block.size() + 8));
  segment = segment + text(std::string("Exif\0\0", 6)) + block;
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  return out + segment + Bytes(jpeg.begin() + 2, jpeg.end());
}

Bytes withExifChunk(const Bytes& png, const Bytes& block) {
  Bytes out(png.begin(), png.begin() + 33);  // the signature and IHDR
  appendPngChunk(out, "eXIf", block);
  return out + Bytes(png.begin() + 33, png.end());
}

Bytes withExifInRiff(const Bytes& webp, const Bytes& block) {
  Bytes out = webp;
  out.insert(out.end(), {'E', 'X', 'I', 'F'});
  putLe32(out, static_cast<uint32_t>(block.size()));
  out = out + block;
  if (block.size() % 2 != 0) out.push_back(0);
  const uint32_t riffSize = static_cast<uint32_t>(out.size() - 8);
  for (int k = 0; k < 4; ++k) out[4 + k] = static_cast<uint8_t>(riffSize >> (8 * k));
  return out;
}

// A 45 x 31 RGB TIFF with structure in every channel and the given Orientation tag, by libtiff.
Bytes tiffWithOrientation(uint16_t orientation) {
  const std::string path = scratchDir() + "/oriented.tif";
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(tiff, nullptr);
  const uint32_t width = 45, height = 31;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  Bytes row(width * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (uint32_t c = 0; c < 3; ++c) row[3 * x + c] = static_cast<uint8_t>((x * x * (c + 1) + 7 * y * y + 31 * (x ^ y)) & 0xFF);
    }
    TIFFWriteScanline(tiff, row.data(), y, 0);
  }
  TIFFClose(tiff);
  const Bytes bytes = readFile(path);
  ::unlink(path.c_str());
  return bytes;
}

Bytes firstCompat(const char* format, const char* without) {
  for (const CompatRow& row : compatTable()) {
    if (row.format == format && row.expected != "0" && row.path.find(without) == std::string::npos &&
        row.note.find("orient") == std::string::npos) {
      return readFile(compatImage(row.path));
    }
  }
  ADD_FAILURE() << "no " << format << " in the compat table";
  return {};
}

// The file as tagged must hash as its untagged picture transformed, through both modes, and
// the tag must be reported.
void expectShownAsTagged(const Bytes& tagged, const Picture& stored, int value, const std::string& label) {
  const Orientation orientation = static_cast<Orientation>(value);
  const Picture shown = transformed(stored, orientation);
  const uint64_t expected = hashOfPixels(shown.width, shown.height, shown.channels, shown.pixels);
  const glimmark::ImageHash asShown = glimmark::hashMemory(tagged.data(), tagged.size(), glimmark::HashMode::AsShown);
  ASSERT_EQ(asShown.status, DecodeStatus::Ok) << label;
  EXPECT_EQ(asShown.orientation, orientation) << label;
  EXPECT_EQ(asShown.hash, expected) << label;
  const glimmark::ImageHash every = glimmark::hashMemory(tagged.data(), tagged.size(), glimmark::HashMode::EveryOrientation);
  EXPECT_EQ(every.orientation, orientation) << label;
  EXPECT_EQ(every.hashes[value - 1], expected) << label;
  // pHash's own hash ignores the tag.
  const glimmark::ImageHash stored_ = glimmark::hashMemory(tagged.data(), tagged.size());
  EXPECT_EQ(stored_.hash, hashOfPixels(stored.width, stored.height, stored.channels, stored.pixels)) << label;
}

TEST(Exif, EachTagValueInEachContainerHashesThePictureAsShown) {
  const Bytes jpeg = firstCompat("jpeg", "exif");
  const Bytes png = firstCompat("png", "interlace");
  const Bytes webp = firstCompat("webp", "anim");
  const Picture jpegPicture = decodeWhole(jpeg), pngPicture = decodeWhole(png), webpPicture = decodeWhole(webp);
  for (int value = 1; value <= 8; ++value) {
    const std::string tag = " tagged " + std::to_string(value);
    for (const bool bigEndian : {false, true}) {
      const Bytes block = exifBlock(static_cast<uint32_t>(value), bigEndian);
      const std::string order = bigEndian ? ", big-endian" : "";
      expectShownAsTagged(withExifApp1(jpeg, block), jpegPicture, value, "JPEG" + tag + order);
      expectShownAsTagged(withExifChunk(png, block), pngPicture, value, "PNG" + tag + order);
      expectShownAsTagged(withExifInRiff(webp, block), webpPicture, value, "WebP" + tag + order);
    }
    const Bytes tiff = tiffWithOrientation(static_cast<uint16_t>(value));
    expectShownAsTagged(tiff, decodeWhole(tiff), value, "TIFF" + tag);
  }
  // A LONG where the tag should be a SHORT is still read; a value out of range means as stored.
  EXPECT_EQ(glimmark::orientationInTiffBlock(exifBlock(6, false, 4).data(), exifBlock(6, false, 4).size()), 6);
  for (const uint32_t value : {0u, 9u, 65535u}) {
    const Bytes block = exifBlock(value);
    EXPECT_EQ(glimmark::orientationInTiffBlock(block.data(), block.size()), 1) << value;
  }
}

// A block whose first directory holds the Orientation alone, as `type` with `count` values:
// `field` is the entry's 4-byte value field as stored, and `after` follows the directory.
Bytes orientationEntryBlock(bool bigEndian, uint16_t type, uint32_t count, Bytes field, const Bytes& after = {}) {
  Bytes block = bigEndian ? Bytes{'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1} : Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0};
  const auto put16 = [&](uint32_t v) { bigEndian ? putBe16(block, v) : putLe16(block, v); };
  const auto put32 = [&](uint32_t v) { bigEndian ? putBe32(block, v) : putLe32(block, v); };
  put16(0x0112), put16(type), put32(count);
  block = block + field;
  put32(0);
  return block + after;
}

// How a tag stored in an odd way is read, decided against libtiff 4.5 (tiffinfo) and
// exiftool 12: the types both read as a SHORT are read; whatever either ignores is as stored.
TEST(Exif, TagsStoredOddlyAreReadAsLibtiffAndExiftoolReadThem) {
  struct Case {
    const char* name;
    uint16_t type;
    uint32_t count;
    Bytes little, big;  // the value field in each byte order
    int orientation;
  };
  const Case cases[] = {
      {"BYTE 8", 1, 1, {8, 0, 0, 0}, {8, 0, 0, 0}, 8},
      {"SBYTE 3", 6, 1, {3, 0, 0, 0}, {3, 0, 0, 0}, 3},
      {"SSHORT 6", 8, 1, {6, 0, 0, 0}, {0, 6, 0, 0}, 6},
      {"SSHORT -2", 8, 1, {0xFE, 0xFF, 0, 0}, {0xFF, 0xFE, 0, 0}, 1},
      {"SLONG 5", 9, 1, {5, 0, 0, 0}, {0, 0, 0, 5}, 5},
      {"SHORT 9, out of range", 3, 1, {9, 0, 0, 0}, {0, 9, 0, 0}, 1},
      {"SHORT 0", 3, 1, {0, 0, 0, 0}, {0, 0, 0, 0}, 1},
      {"two SHORTs, 6 and 3", 3, 2, {6, 0, 3, 0}, {0, 6, 0, 3}, 1},
      // Three values do not fit the entry: the field is their offset, 26, past the directory.
      {"three SHORTs, 6, 1 and 1, at an offset", 3, 3, {26, 0, 0, 0}, {0, 0, 0, 26}, 1},
      {"RATIONAL", 5, 1, {26, 0, 0, 0}, {0, 0, 0, 26}, 1},
  };
  const Bytes jpeg = firstCompat("jpeg", "exif");
  const Bytes png = firstCompat("png", "interlace");
  for (const Case& c : cases) {
    for (const bool bigEndian : {false, true}) {
      const Bytes after = bigEndian ? Bytes{0, 6, 0, 1, 0, 1, 0, 0} : Bytes{6, 0, 1, 0, 1, 0, 0, 0};
      const Bytes block = orientationEntryBlock(bigEndian, c.type, c.count, bigEndian ? c.big : c.little, after);
      const std::string label = std::string(c.name) + (bigEndian ? ", big-endian" : "");
      EXPECT_EQ(glimmark::orientationInTiffBlock(block.data(), block.size()), c.orientation) << label;
      for (const Bytes& file : {withExifApp1(jpeg, block), withExifChunk(png, block)}) {
        const glimmark::ImageHash result = glimmark::hashMemory(file.data(), file.size(), glimmark::HashMode::AsShown);
        EXPECT_EQ(result.status, DecodeStatus::Ok) << label;
        EXPECT_EQ(static_cast<int>(result.orientation), c.orientation) << label;
      }
    }
  }

  // The same entries in a TIFF file itself, whose picture libtiff reads in every case; a value
  // that libtiff drops with a message is reported as a warning.
  const Bytes tiff = tiffWithOrientation(1);
  const Picture stored = decodeWhole(tiff);
  for (const Case& c : cases) {
    if (c.count != 1 || c.type == 5) continue;
    Bytes file = tiff;
    // libtiff wrote the Orientation as a SHORT of 1: find its entry and rewrite it.
    bool found = false;
    for (size_t at = 10; at + 12 <= file.size() && !found; at += 2) {
      if (file[at] == 0x12 && file[at + 1] == 0x01 && file[at + 2] == 3 && file[at + 4] == 1 && file[at + 8] == 1) {
        file[at + 2] = static_cast<uint8_t>(c.type);
        std::copy(c.little.begin(), c.little.end(), file.begin() + at + 8);
        found = true;
      }
    }
    ASSERT_TRUE(found);
    const glimmark::ImageHash result = glimmark::hashMemory(file.data(), file.size(), glimmark::HashMode::AsShown);
    ASSERT_EQ(result.status, DecodeStatus::Ok) << c.name;
    EXPECT_EQ(static_cast<int>(result.orientation), c.orientation) << c.name;
    const Picture shown = transformed(stored, static_cast<Orientation>(c.orientation));
    EXPECT_EQ(result.hash, hashOfPixels(shown.width, shown.height, shown.channels, shown.pixels)) << c.name;
    // Every value here that is not read is one libtiff drops with a message.
    const bool dropped = c.orientation == 1;
    EXPECT_EQ(result.warnings.worst(), dropped ? glimmark::Damage::Warning : glimmark::Damage::None)
        << c.name << ": " << (result.warnings.empty() ? "" : result.warnings.list()[0].message);
  }
}

TEST(Exif, AnExifChunkWithABadCrcIsNotUsed) {
  // libpng drops an ancillary chunk whose CRC is wrong; the picture it gives is as stored.
  const Bytes png = firstCompat("png", "interlace");
  Bytes bad = withExifChunk(png, exifBlock(6));
  const size_t crcAt = 33 + 8 + exifBlock(6).size();
  bad[crcAt] ^= 1;
  const glimmark::ImageHash good = glimmark::hashMemory(bad.data(), bad.size(), glimmark::HashMode::AsShown);
  EXPECT_EQ(good.status, DecodeStatus::Ok);
  EXPECT_EQ(good.orientation, Orientation::Identity);
  bad[crcAt] ^= 1;
  EXPECT_EQ(glimmark::hashMemory(bad.data(), bad.size(), glimmark::HashMode::AsShown).orientation,
            Orientation::Rotate90);
}

TEST(Exif, DamagedOrHostileBlocksMeanStoredAsShown) {
  const Bytes good = exifBlock(6);
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    Bytes b = good;
    std::copy(bytes.begin(), bytes.end(), b.begin() + at);
    return b;
  };
  const struct {
    const char* name;
    Bytes block;
    int orientation;
  } cases[] = {
      {"empty", {}, 1},
      {"a header alone", Bytes(good.begin(), good.begin() + 8), 1},
      {"cut inside the Orientation entry", Bytes(good.begin(), good.begin() + 26), 1},
      {"not II or MM", with(0, {'I', 'M'}), 1},
      {"magic 41", with(2, {41, 0}), 1},
      {"first directory past the end", with(4, {0xFF, 0xFF, 0xFF, 0x7F}), 1},
      {"first directory at the last byte", with(4, {static_cast<uint8_t>(good.size() - 1), 0, 0, 0}), 1},
      // A directory that runs past the block is not read at all: libtiff cannot read it,
      // exiftool calls it a bad IFD0.
      {"65535 entries in a block of a few", with(8, {0xFF, 0xFF}), 1},
      {"4 entries in a block of 3", with(8, {4, 0}), 1},
      {"no values", with(8 + 2 + 12 + 4, {0, 0, 0, 0}), 1},
      {"type ASCII", with(8 + 2 + 12 + 2, {2, 0}), 1},
      {"BigTIFF whose offsets are not 8 bytes", with(2, {43, 0, 4, 0}), 1},
  };
  for (const auto& c : cases) {
    // Copied into a buffer of exactly its size, so that AddressSanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.block.size()]);
    std::copy(c.block.begin(), c.block.end(), exact.get());
    EXPECT_EQ(glimmark::orientationInTiffBlock(exact.get(), c.block.size()), c.orientation) << c.name;
  }
  // Random blocks: no crash, no read out of bounds, a value 1 to 8.
  std::mt19937 random(99);
  for (int n = 0; n < 20000; ++n) {
    Bytes block = n % 2 ? good : Bytes(random() % 64);
    for (uint8_t& b : block) {
      if (n % 2 == 0 || random() % 8 == 0) b = static_cast<uint8_t>(random());
    }
    std::unique_ptr<uint8_t[]> exact(new uint8_t[block.size()]);
    std::copy(block.begin(), block.end(), exact.get());
    const int value = glimmark::orientationInTiffBlock(exact.get(), block.size());
    ASSERT_TRUE(value >= 1 && value <= 8);
  }

  // Containers whose lengths lie: the image still hashes, as stored.
  const Bytes jpeg = firstCompat("jpeg", "exif");
  Bytes lyingSegment = withExifApp1(jpeg, good);
  lyingSegment[4] = lyingSegment[5] = 0xFF;  // the APP1 length, far past its bytes
  const Bytes png = firstCompat("png", "interlace");
  Bytes lyingChunk = withExifChunk(png, good);
  lyingChunk[33] = 0x7F;  // the eXIf length, 2 GB
  for (const Bytes& file : {lyingSegment, lyingChunk}) {
    const glimmark::ImageHash result = glimmark::hashMemory(file.data(), file.size(), glimmark::HashMode::AsShown);
    EXPECT_EQ(result.orientation, Orientation::Identity);
  }
}

}  // namespace
}  // namespace glimmark_test
