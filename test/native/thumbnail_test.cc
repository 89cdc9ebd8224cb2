// Thumbnails: the size they fit in, the averages they hold, the rows and columns they cost,
// and the JPEG they are encoded to, for a file of every format the engine reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>

#include "decoders.h"
#include "thumbnail.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::ThumbnailSink;

TEST(Thumbnail, FitsTheLongerSideAndNeverEnlarges) {
  const struct {
    uint32_t width, height, maxSide, expectedWidth, expectedHeight;
  } cases[] = {
      {640, 480, 160, 160, 120}, {480, 640, 160, 120, 160}, {100, 50, 160, 100, 50},
      {10000, 1, 160, 160, 1},   {1, 10000, 160, 1, 160},   {161, 3, 160, 160, 3},
      {16383, 16383, 1024, 1024, 1024},
  };
  for (const auto& c : cases) {
    ThumbnailSink sink(c.maxSide);
    ASSERT_TRUE(sink.begin(c.width, c.height, 3)) << c.width << "x" << c.height;
    EXPECT_EQ(sink.width(), c.expectedWidth) << c.width << "x" << c.height;
    EXPECT_EQ(sink.height(), c.expectedHeight) << c.width << "x" << c.height;
    // What the sink holds is the thumbnail's size, whatever the image's.
    EXPECT_EQ(sink.pixels().size(), size_t{c.expectedWidth} * c.expectedHeight * 3);
  }
  ThumbnailSink sink(160);
  EXPECT_FALSE(sink.begin(0, 10, 1));
  EXPECT_FALSE(ThumbnailSink(0).begin(10, 10, 1));
  EXPECT_FALSE(ThumbnailSink(glimmark::kMaxThumbnailSide + 1).begin(10, 10, 1));
  EXPECT_FALSE(ThumbnailSink(160).begin(10, 10, 4));
}

// Gray rows whose sample at (x, y) is `value(x, y)`.
template <typename Value>
Rows grayRows(uint32_t width, uint32_t height, Value value) {
  Rows rows(height, Bytes(width));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) rows[y][x] = static_cast<uint8_t>(value(x, y));
  }
  return rows;
}

TEST(Thumbnail, EachPixelIsTheMeanOfItsBoxInAnyOrderOfRows) {
  // 8 x 8 into 2 x 2: each box is 4 x 4, so the four taps a side read every pixel of it.
  const Rows rows = grayRows(8, 8, [](uint32_t x, uint32_t y) { return 10 * x + y + (x >= 4 && y >= 4 ? 100 : 0); });
  const auto thumbnailOf = [&](const std::vector<uint32_t>& order) {
    ThumbnailSink sink(2);
    EXPECT_TRUE(sink.begin(8, 8, 1));
    for (uint32_t y : order) sink.putRow(y, rows[y].data());
    EXPECT_TRUE(sink.complete());
    return sink.pixels();
  };
  // Box (bx, by) holds 10x + y over x in 4bx..4bx+3, y in 4by..4by+3: means 15 + 40bx + 1.5 + 4by.
  const Bytes expected = {17, 57, 21, 161};  // 16.5 and 20.5 round up; the last box adds 100
  EXPECT_EQ(thumbnailOf({0, 1, 2, 3, 4, 5, 6, 7}), expected);
  EXPECT_EQ(thumbnailOf({7, 3, 0, 5, 5, 1, 6, 2, 4, 3}), expected) << "rows out of order, some twice";

  ThumbnailSink partial(2);
  ASSERT_TRUE(partial.begin(8, 8, 1));
  for (uint32_t y = 0; y < 7; ++y) partial.putRow(y, rows[y].data());
  EXPECT_FALSE(partial.complete());
  EXPECT_EQ(partial.nextWantedRow(0), 7u);
  partial.putRow(7, rows[7].data());
  EXPECT_EQ(partial.nextWantedRow(0), 8u) << "the height once no row is wanted";
}

TEST(Thumbnail, ALargeImageCostsOnlyTheRowsAndColumnsOfItsTaps) {
  ThumbnailSink sink(160);
  ASSERT_TRUE(sink.begin(4000, 3000, 3));
  std::vector<uint32_t> wanted;
  for (uint32_t y = sink.nextWantedRow(0); y < 3000; y = sink.nextWantedRow(y + 1)) wanted.push_back(y);
  EXPECT_EQ(wanted.size(), 120u * ThumbnailSink::kTapsPerAxis);
  const std::vector<uint32_t> columns = sink.columnsRead();
  EXPECT_EQ(columns.size(), 160u * ThumbnailSink::kTapsPerAxis);
  EXPECT_TRUE(std::adjacent_find(columns.begin(), columns.end(), std::greater_equal<uint32_t>()) == columns.end())
      << "increasing, without repeats";
  EXPECT_LT(columns.back(), 4000u);

  // The taps of one thumbnail column lie inside the box it covers: a vertical edge at column 2000
  // shows as a sharp step between thumbnail columns 79 and 80.
  Bytes row(4000 * 3);
  for (uint32_t x = 2000; x < 4000; ++x) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = 200;
  for (uint32_t y : wanted) sink.putRow(y, row.data());
  ASSERT_TRUE(sink.complete());
  const Bytes pixels = sink.pixels();
  EXPECT_EQ(pixels[3 * 79], 0);
  EXPECT_EQ(pixels[3 * 80], 200);
}

double meanDifference(const Bytes& a, const Bytes& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return sum / static_cast<double>(a.size());
}

TEST(Thumbnail, EveryFormatGivesAJpegOfItsAverages) {
  std::set<std::string> seen;
  for (const CompatRow& row : compatTable()) {
    if (!decodedFormat(row) || row.expected == "0" || !seen.insert(row.format).second) continue;
    const std::string path = compatImage(row.path);
    const glimmark::Thumbnail thumbnail = glimmark::thumbnailOfFile(path.c_str(), 96, 85);
    ASSERT_EQ(thumbnail.status, DecodeStatus::Ok) << row.path;
    ASSERT_NE(thumbnail.format, nullptr);
    EXPECT_EQ(thumbnail.format->name, row.format) << row.path;
    EXPECT_LE(std::max(thumbnail.width, thumbnail.height), 96u) << row.path;
    EXPECT_EQ(std::max(thumbnail.width, thumbnail.height), std::min<uint32_t>(96, std::max(thumbnail.imageWidth, thumbnail.imageHeight)));

    // The same averages straight from the decoder, and the JPEG read back by the engine's own decoder.
    ThumbnailSink sink(96);
    glimmark::ImageSource source = glimmark::ImageSource::openFile(path.c_str());
    ASSERT_EQ(glimmark::decodeImage(source, sink), DecodeStatus::Ok) << row.path;
    RecordingSink decoded;
    ASSERT_EQ(decodeBytes("jpeg", thumbnail.jpeg, decoded), DecodeStatus::Ok) << row.path;
    ASSERT_EQ(decoded.width, thumbnail.width);
    ASSERT_EQ(decoded.height, thumbnail.height);
    ASSERT_EQ(decoded.channels, sink.channels()) << row.path;
    Bytes samples;
    for (const auto& [y, samplesOfRow] : decoded.rows) samples.insert(samples.end(), samplesOfRow.begin(), samplesOfRow.end());
    // JPEG loses a little, most in small saturated images with their chroma halved (about 6 on
    // average there, under 3 for photos); rows or pixels out of place would be off by far more.
    EXPECT_LT(meanDifference(samples, sink.pixels()), 10.0) << row.path;
  }
  EXPECT_GE(seen.size(), 7u) << "a file of every format";
}

TEST(Thumbnail, AnUnreadableImageGivesItsReasonAndNoJpeg) {
  const Bytes jpeg = readFile(compatImage([] {
    for (const CompatRow& row : compatTable()) {
      if (row.format == "jpeg" && row.expected != "0") return row.path;
    }
    return std::string();
  }()));
  const struct {
    Bytes bytes;
    DecodeStatus status;
  } cases[] = {
      {text("hello\n"), DecodeStatus::NotAnImage},
      {Bytes(jpeg.begin(), jpeg.begin() + 40), DecodeStatus::Truncated},
      {pngHeader(20000, 20000), DecodeStatus::TooLarge},
  };
  for (const auto& c : cases) {
    const glimmark::Thumbnail thumbnail = glimmark::thumbnailOfMemory(c.bytes.data(), c.bytes.size(), 160, 75);
    EXPECT_EQ(thumbnail.status, c.status);
    EXPECT_TRUE(thumbnail.jpeg.empty());
  }
  EXPECT_EQ(glimmark::thumbnailOfFile("/no/such/file.jpg", 160, 75).status, DecodeStatus::NotFound);
}

}  // namespace
}  // namespace glimmark_test
