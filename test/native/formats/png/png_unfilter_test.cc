// The vector unfilter against the byte loop that follows the format's definition, on random
// rows: every pixel size PNG has, every filter type, with and without a row above, and row
// lengths that leave every remainder after the 4-, 8- and 16-byte steps. Rows are allocated at
// their exact size, so that a read or write past the end shows in the sanitizer build.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "formats/png/png_unfilter.h"

namespace glimmark_test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes randomBytes(std::mt19937& random, size_t size) {
  Bytes bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

TEST(PngUnfilter, VectorRowsEqualTheDefinitionForEveryPixelSizeFilterAndLength) {
  std::mt19937 random(20240611);
  size_t rows = 0;
  for (const unsigned pixelBytes : {1u, 2u, 3u, 4u, 6u, 8u}) {
    std::vector<size_t> widths;
    for (size_t w = 1; w <= 40; ++w) widths.push_back(w);
    widths.push_back(1000);
    widths.push_back(3701);
    for (const size_t width : widths) {
      const size_t size = width * pixelBytes;
      for (unsigned filter = 0; filter <= glimmark::kLastPngFilter; ++filter) {
        for (const bool first : {false, true}) {
          // Small values too, where Paeth's ties between a, b and c are frequent.
          const bool smallValues = (width % 3) == 0;
          Bytes prior = randomBytes(random, size);
          Bytes filtered = randomBytes(random, size);
          if (smallValues) {
            for (uint8_t& b : prior) b &= 3;
            for (uint8_t& b : filtered) b &= 3;
          }
          Bytes vector = filtered, plain = filtered;
          const uint8_t* above = first ? nullptr : prior.data();
          glimmark::unfilterRow(filter, vector.data(), above, size, pixelBytes);
          glimmark::unfilterRowPlain(filter, plain.data(), above, size, pixelBytes);
          ASSERT_EQ(vector, plain) << "filter " << filter << ", " << pixelBytes << " bytes a pixel, " << width
                                   << " pixels" << (first ? ", first row" : "");
          ++rows;
        }
      }
    }
  }
  std::cout << "unfilter: " << rows << " random rows, vector code "
            << (glimmark::unfilterIsVectorised() ? "on" : "off in this build") << "\n";
}

// Whole images, where runs of Paeth rows are unfiltered two at a time: every pixel size, row
// lengths with every remainder, and filter types drawn so that runs of Paeth of odd and even
// length, and Paeth after other filters, all occur.
TEST(PngUnfilter, ImagesComeOutAsRowByRowByTheDefinition) {
  std::mt19937 random(7);
  for (const unsigned pixelBytes : {1u, 2u, 3u, 4u, 6u, 8u}) {
    for (const size_t width : {size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{6}, size_t{17}, size_t{258}}) {
      const size_t size = width * pixelBytes, stride = size + 1, height = 40;
      Bytes image = randomBytes(random, stride * height);
      for (size_t y = 0; y < height; ++y) {
        image[y * stride] = static_cast<uint8_t>(random() % 3 == 0 ? random() % 4 : unsigned{glimmark::kFilterPaeth});
      }
      Bytes expected = image;
      for (size_t y = 0; y < height; ++y) {
        uint8_t* row = &expected[y * stride + 1];
        glimmark::unfilterRowPlain(row[-1], row, y > 0 ? row - stride : nullptr, size, pixelBytes);
      }
      // All at once, and in two calls split inside a run of Paeth rows.
      Bytes whole = image;
      glimmark::unfilterRows(whole.data(), stride, size, pixelBytes, 0, height);
      EXPECT_EQ(whole, expected) << pixelBytes << " bytes a pixel, " << width << " pixels";
      Bytes split = image;
      glimmark::unfilterRows(split.data(), stride, size, pixelBytes, 0, 21);
      glimmark::unfilterRows(split.data(), stride, size, pixelBytes, 21, height);
      EXPECT_EQ(split, expected) << pixelBytes << " bytes a pixel, " << width << " pixels, in two calls";
    }
  }
}

}  // namespace
}  // namespace glimmark_test
