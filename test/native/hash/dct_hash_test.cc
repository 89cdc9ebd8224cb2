// The sampler against the definition, the DCT on flat and tiny images, and the distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "hash/dct_hash.h"
#include "hash/phash.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::BoxSampler;

// The samples straight from the definition: the whole luma plane, 49-term box sums with
// clamped borders, then nearest sampling.
glimmark::SampleGrid bruteForceSamples(const std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, int channels) {
  std::vector<uint32_t> luma(static_cast<size_t>(w) * h);
  for (size_t p = 0; p < luma.size(); ++p) luma[p] = glimmark::lumaOf(&pixels[p * channels], channels);
  auto clamp = [](int64_t v, uint32_t n) { return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), n - 1)); };
  glimmark::SampleGrid grid{};
  for (uint32_t j = 0; j < 32; ++j) {
    for (uint32_t i = 0; i < 32; ++i) {
      const int64_t x0 = static_cast<uint64_t>(i) * w / 32, y0 = static_cast<uint64_t>(j) * h / 32;
      uint32_t sum = 0;
      for (int dy = -3; dy <= 3; ++dy) {
        for (int dx = -3; dx <= 3; ++dx) sum += luma[static_cast<size_t>(clamp(y0 + dy, h)) * w + clamp(x0 + dx, w)];
      }
      grid[j][i] = sum;
    }
  }
  return grid;
}

TEST(BoxSampler, MatchesTheDefinitionOnEveryShape) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 50}, {50, 1}, {7, 3}, {31, 33}, {32, 32}, {100, 37}, {129, 9}, {257, 2}, {640, 480}};
  std::mt19937 random(7);
  for (const int channels : {1, 3}) {
    for (const auto& [w, h] : sizes) {
      std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * channels);
      for (uint8_t& v : pixels) v = static_cast<uint8_t>(random());
      BoxSampler sampler;
      ASSERT_TRUE(sampler.begin(w, h, channels));
      // Rows in reverse order, each offered once: the sampler must not depend on order.
      for (uint32_t y = h; y-- > 0;) sampler.putRow(y, &pixels[static_cast<size_t>(y) * w * channels]);
      ASSERT_TRUE(sampler.complete()) << w << "x" << h;
      EXPECT_EQ(sampler.samples(), bruteForceSamples(pixels, w, h, channels)) << w << "x" << h << "x" << channels;
    }
  }
}

TEST(BoxSampler, WantsOnlyRowsNearTheSampleRows) {
  BoxSampler sampler;
  ASSERT_TRUE(sampler.begin(10, 3200, 1));
  std::vector<uint32_t> wanted;
  for (uint32_t y = sampler.nextWantedRow(0); y < 3200; y = sampler.nextWantedRow(y + 1)) wanted.push_back(y);
  EXPECT_EQ(wanted.size(), 32u * 7 - 3);  // rows -3 .. -1 of the first sample row clamp to row 0
  EXPECT_EQ(wanted.front(), 0u);
  EXPECT_EQ(wanted.back(), 3100u + 3);
  EXPECT_EQ(sampler.nextWantedRow(3104), 3200u);
  EXPECT_FALSE(sampler.complete());
}

TEST(BoxSampler, RefusesSizesOutsideTheLimits) {
  const struct {
    uint32_t w, h;
    int channels;
    bool accepted;
  } cases[] = {
      {0, 10, 1, false}, {10, 0, 3, false}, {16383, 16383, 3, true}, {16384, 16383, 3, false},
      {268402689, 1, 1, true}, {268402690, 1, 1, false}, {65500, 65500, 3, false}, {8, 8, 2, false}, {8, 8, 4, false},
  };
  for (const auto& c : cases) {
    BoxSampler sampler;
    EXPECT_EQ(sampler.begin(c.w, c.h, c.channels), c.accepted) << c.w << "x" << c.h << "x" << c.channels;
  }
}

TEST(DctHash, FlatAndTinyImagesHashToZero) {
  for (const uint8_t value : {0, 77, 255}) {
    BoxSampler sampler;
    ASSERT_TRUE(sampler.begin(1, 1, 3));
    const uint8_t pixel[3] = {value, static_cast<uint8_t>(255 - value), 3};
    sampler.putRow(0, pixel);
    EXPECT_EQ(glimmark::dctHash(sampler.samples()), 0u);
  }
  // Constant along x: every coefficient is exactly zero, so no bit can exceed the median.
  BoxSampler stripes;
  ASSERT_TRUE(stripes.begin(64, 64, 1));
  for (uint32_t y = 0; y < 64; ++y) {
    std::vector<uint8_t> row(64, static_cast<uint8_t>(y * 4));
    stripes.putRow(y, row.data());
  }
  for (float c : glimmark::dctCoefficients(stripes.samples())) EXPECT_EQ(c, 0.0f);
}

TEST(HammingDistance, CountsDifferingBits) {
  EXPECT_EQ(ph_hamming_distance(0, 0), 0);
  EXPECT_EQ(ph_hamming_distance(0, ~0ull), 64);
  EXPECT_EQ(ph_hamming_distance(0, 5), 2);
  EXPECT_EQ(ph_hamming_distance(12, 10), 2);
}

// Every orientation's samples, from the mirrored positions of one pass, are the samples of
// the transformed picture, on shapes with odd sizes, tiny sides and windows that overlap.
TEST(OrientedSampler, EveryOrientationIsTheTransformedPicturesSamples) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 40}, {40, 1}, {7, 3}, {31, 33}, {64, 48}, {100, 37}, {257, 9}, {333, 250}};
  std::mt19937 random(23);
  for (const int channels : {1, 3}) {
    for (const auto& [w, h] : sizes) {
      Picture picture{w, h, channels, Bytes(static_cast<size_t>(w) * h * channels)};
      for (uint8_t& v : picture.pixels) v = static_cast<uint8_t>(random());
      glimmark::OrientedSampler every;
      ASSERT_TRUE(every.begin(w, h, channels));
      for (uint32_t y = every.nextWantedRow(0); y < h; y = every.nextWantedRow(y + 1)) {
        every.putRow(y, &picture.pixels[static_cast<size_t>(y) * w * channels]);
      }
      ASSERT_TRUE(every.complete());
      for (const glimmark::Orientation o : glimmark::kOrientations) {
        const Picture shown = transformed(picture, o);
        const glimmark::SampleGrid expected = bruteForceSamples(shown.pixels, shown.width, shown.height, channels);
        EXPECT_EQ(every.samples(o), expected) << w << "x" << h << "x" << channels << " " << glimmark::orientationName(o);
        // The one-orientation sampler, at the plain sampler's cost, gives the same.
        BoxSampler one(o);
        ASSERT_TRUE(one.begin(w, h, channels));
        for (uint32_t y = one.nextWantedRow(0); y < h; y = one.nextWantedRow(y + 1)) {
          one.putRow(y, &picture.pixels[static_cast<size_t>(y) * w * channels]);
        }
        ASSERT_TRUE(one.complete());
        EXPECT_EQ(one.samples(), expected) << w << "x" << h << "x" << channels << " " << glimmark::orientationName(o);
      }
    }
  }
}

template <typename Sampler>
std::vector<uint32_t> rowsWanted(const Sampler& sampler, uint32_t height) {
  std::vector<uint32_t> rows;
  for (uint32_t y = sampler.nextWantedRow(0); y < height; y = sampler.nextWantedRow(y + 1)) rows.push_back(y);
  return rows;
}

std::vector<uint32_t> unionOf(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end());
  a.erase(std::unique(a.begin(), a.end()), a.end());
  return a;
}

// One orientation costs what the plain hash costs: as many rows and columns, mirrored or not.
// All eight read the union of the plain ones and their mirror images, nothing more.
TEST(OrientedSampler, EachReadsOnlyTheRowsAndColumnsItNeeds) {
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{4000, 3000}, {333, 250}, {20, 9}}) {
    BoxSampler plain;
    ASSERT_TRUE(plain.begin(w, h, 3));
    for (const glimmark::Orientation o : glimmark::kOrientations) {
      BoxSampler one(o);
      ASSERT_TRUE(one.begin(w, h, 3));
      EXPECT_EQ(one.columnsRead().size(), plain.columnsRead().size()) << glimmark::orientationName(o);
      EXPECT_EQ(rowsWanted(one, h).size(), rowsWanted(plain, h).size()) << glimmark::orientationName(o);
    }
    BoxSampler flop(glimmark::Orientation::Flop), flip(glimmark::Orientation::Flip);
    glimmark::OrientedSampler every;
    ASSERT_TRUE(flop.begin(w, h, 3) && flip.begin(w, h, 3) && every.begin(w, h, 3));
    EXPECT_EQ(every.columnsRead(), unionOf(plain.columnsRead(), flop.columnsRead())) << w << "x" << h;
    EXPECT_EQ(rowsWanted(every, h), unionOf(rowsWanted(plain, h), rowsWanted(flip, h))) << w << "x" << h;
  }
}

}  // namespace
}  // namespace glimmark_test
