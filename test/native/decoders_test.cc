// The table of decoders and the dispatch through it: every format the compat table decodes
// is in it once, its first bytes pick it and no other, headers past the limits are refused
// before the sink is asked, and the memory a decode will hold is asked of the format's row.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "decoders.h"
#include "formats/format_allowances.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

// A sink that accepts any size: the decoders must still refuse what the limits forbid.
class AcceptingSink : public glimmark::RowSink {
 public:
  bool begin(uint32_t, uint32_t, int) override {
    begun = true;
    return true;
  }
  uint32_t nextWantedRow(uint32_t y) const override { return y; }
  void putRow(uint32_t, const uint8_t*) override {}
  bool begun = false;
};

TEST(Decoders, EachFormatIsListedOnceAndItsFirstBytesPickItAlone) {
  std::set<std::string> names;
  for (const glimmark::Decoder& decoder : glimmark::decoders()) {
    EXPECT_TRUE(names.insert(decoder.name).second) << decoder.name << " is listed twice";
    EXPECT_EQ(glimmark::decoderNamed(decoder.name), &decoder);
  }
  // The first bytes of a compat file of each format are claimed by its decoder only.
  std::set<std::string> seen;
  for (const CompatRow& row : compatTable()) {
    if (!decodedFormat(row) || !seen.insert(row.format).second) continue;
    const Bytes bytes = readFile(compatImage(row.path));
    const size_t head = std::min(bytes.size(), glimmark::kSniffBytes);
    for (const glimmark::Decoder& decoder : glimmark::decoders()) {
      EXPECT_EQ(decoder.sniff(bytes.data(), head), row.format == decoder.name) << decoder.name << " on " << row.path;
    }
  }
  EXPECT_EQ(seen, names) << "a decoder without a compat file, or the other way round";
  EXPECT_EQ(glimmark::findDecoder(reinterpret_cast<const uint8_t*>("hello"), 5), nullptr);
  EXPECT_EQ(glimmark::decoderNamed("svg"), nullptr);
}

TEST(Decoders, RefuseOversizedHeadersBeforeAskingTheSink) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* format;
  } cases[] = {
      {"png 20000x20000", pngHeader(20000, 20000), "png"},
      {"png 0x10", pngHeader(0, 10), "png"},
      {"png 1000001x1, past libpng's own limit", pngHeader(1000001, 1), "png"},
      {"jpeg 65500x65500", jpegHeader(65500, 65500), "jpeg"},
      {"jpeg 16384x16384", jpegHeader(16384, 16384), "jpeg"},
      {"jpeg 0x16", jpegHeader(0, 16), "jpeg"},
  };
  for (const auto& c : cases) {
    AcceptingSink sink;
    EXPECT_EQ(decodeBytes(c.format, c.bytes, sink), DecodeStatus::TooLarge) << c.name;
    EXPECT_FALSE(sink.begun) << c.name;
  }
}

TEST(Decoders, TheFormatComesFromTheBytesNotTheName) {
  const std::string png = compatImage("oddities/png-content-named-as.jpg");
  const glimmark::ImageHash fromFile = glimmark::hashFile(png.c_str());
  ASSERT_EQ(fromFile.status, DecodeStatus::Ok);
  ASSERT_NE(fromFile.format, nullptr);
  EXPECT_STREQ(fromFile.format->name, "png");
  EXPECT_NE(fromFile.hash, 0u);
  const glimmark::ImageHash fromMemory = hashBytes(readFile(png));
  EXPECT_EQ(fromMemory.status, DecodeStatus::Ok);
  EXPECT_EQ(fromMemory.hash, fromFile.hash);
  EXPECT_EQ(hashBytes(text("not an image at all")).status, DecodeStatus::NotAnImage);
}

TEST(Decoders, TheMemoryToDecodeIsTheFormatsOwnAndNoneForABandAtATime) {
  const std::set<std::string> bands = {"gif", "bmp", "pnm", "tiff"};
  std::set<std::string> heavySeen;
  for (const CompatRow& row : compatTable()) {
    if (!decodedFormat(row)) continue;
    const std::string path = compatImage(row.path);
    const uint64_t bytes = glimmark::memoryToDecode(path.c_str());
    const glimmark::Decoder* format = glimmark::decoderNamed(row.format.c_str());
    ASSERT_NE(format, nullptr) << row.path;
    if (bands.count(row.format) > 0) {
      EXPECT_EQ(format->memoryToDecode, nullptr) << row.format;
      EXPECT_EQ(bytes, 0u) << row.path;
      continue;
    }
    if (bytes == 0 || !heavySeen.insert(row.format).second) continue;
    // The dispatch gives what the row gives, and leaves the source where it was.
    glimmark::ImageSource source = glimmark::ImageSource::openFile(path.c_str());
    glimmark::ImageSource direct = glimmark::ImageSource::openFile(path.c_str());
    EXPECT_EQ(glimmark::memoryToDecode(source), bytes) << row.path;
    EXPECT_EQ(source.position(), 0u) << row.path;
    EXPECT_EQ(format->memoryToDecode(direct), bytes) << row.path;
  }
  EXPECT_EQ(heavySeen, (std::set<std::string>{"jpeg", "png", "webp"}));
  // Nothing to decode, nothing held.
  const Bytes notAnImage = text("not an image at all");
  EXPECT_EQ(glimmark::memoryToDecode(notAnImage.data(), notAnImage.size()), 0u);
  EXPECT_EQ(glimmark::memoryToDecode(nullptr, 0), 0u);
  EXPECT_EQ(glimmark::memoryToDecode((compatDir() + "/no such file.png").c_str()), 0u);
  EXPECT_EQ(glimmark::memoryToDecode(compatDir().c_str()), 0u) << "a directory";
}

// A format that knows where its image's bytes end weighs its budget on those alone: a tail of
// junk, or of further images, buys nothing. Each is a compat file, read with a tail appended,
// whose budget must be that of the file without it, at the format's own allowances.
TEST(Decoders, BytesAfterTheImageBuyNoBudget) {
  const struct {
    const char* path;
    const char* format;
  } cases[] = {
      {"tiff/test-pillow-hopper-lzma-128x128-lzma-rgb8.tif", "tiff"},
      {"tiff/test-pillow-hopper-bigtiff-128x128-none-rgb8-bigtiff.tif", "tiff"},
      {"webp/test-libwebp-test-128x128-lossy.webp", "webp"},
      {"bmp/test-vips-MARBLES-1419x1001-24bit.BMP", "bmp"},
      {"pnm/art-gimp-ball-40x40-ppm-raw.ppm", "pnm"},
  };
  for (const auto& c : cases) {
    const Bytes image = readFile(compatImage(c.path));
    const Bytes withTail = image + Bytes(1 << 20, 0x5A);
    RecordingSink sink({0});
    glimmark::ImageSource source = glimmark::ImageSource::ofMemory(withTail.data(), withTail.size());
    ASSERT_EQ(glimmark::decoderNamed(c.format)->decode(source, sink), DecodeStatus::Ok) << c.path;
    EXPECT_LE(source.budgetBytes(), image.size()) << c.path;
    EXPECT_GT(source.budgetBytes(), image.size() / 2) << c.path;
    const glimmark::FormatAllowances allowances = glimmark::allowancesOf(c.format);
    EXPECT_EQ(source.budget().memory, glimmark::allowed(allowances.memory, source.budgetBytes())) << c.path;
    EXPECT_EQ(source.budget().work, glimmark::allowed(allowances.work, source.budgetBytes())) << c.path;
  }
}

}  // namespace
}  // namespace glimmark_test
