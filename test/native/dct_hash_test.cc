// The sampler against the definition, the DCT on flat and tiny images, and the distance.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "dct_hash.h"
#include "phash.h"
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

}  // namespace
}  // namespace glimmark_test
