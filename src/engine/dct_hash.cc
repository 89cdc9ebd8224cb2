#include "dct_hash.h"

#include <algorithm>
#include <cmath>

namespace glimmark {

namespace {

constexpr int kRadius = 3;  // the box is 7 x 7

uint32_t clampIndex(int64_t v, uint32_t size) {
  if (v < 0) return 0;
  if (v >= static_cast<int64_t>(size)) return size - 1;
  return static_cast<uint32_t>(v);
}

// floor(i * size / 32) without overflow for any size that passes the pixel limit.
uint32_t samplePosition(uint32_t i, uint32_t size) {
  return static_cast<uint32_t>(static_cast<uint64_t>(i) * size / 32);
}

using Matrix = std::array<std::array<float, 32>, 32>;

// The DCT matrix of pHash, built once. Row 0 is 1/sqrt(32) rounded twice, as pHash's
// single-precision code does; the cosine argument is evaluated in double, left to right.
const Matrix& dctMatrix() {
  static const Matrix matrix = [] {
    Matrix c{};
    const double pi = 3.14159265358979323846;
    const float row0 = 1.0f / std::sqrt(32.0f);
    for (int x = 0; x < 32; ++x) c[0][x] = row0;
    for (int u = 1; u < 32; ++u) {
      for (int x = 0; x < 32; ++x) {
        c[u][x] = static_cast<float>(0.25 * std::cos(((pi / 2) / 32 * u) * (2 * x + 1)));
      }
    }
    return c;
  }();
  return matrix;
}

// The coefficients the hash keeps are T[u][v] for u, v = 1 ... 8 of T = C * S * C^T, so
// only rows 1 ... 8 of P = C * S are formed. Every entry is f32(sum over k of f32(x * y)),
// summed in double in increasing k; P's row is accumulated column by column in that order.
constexpr int kFirstKept = 1;
constexpr int kKept = 8;

}  // namespace

bool BoxSampler::begin(uint32_t width, uint32_t height, int channels) {
  if (begun_ || (channels != 1 && channels != 3) || !sizeWithinLimits(width, height)) return false;
  begun_ = true;
  channels_ = channels;
  height_ = height;

  for (uint32_t i = 0; i < 32; ++i) {
    ColumnTaps& taps = columns_[i];
    const int64_t centre = samplePosition(i, width);
    for (int dx = -kRadius; dx <= kRadius; ++dx) {
      const uint32_t x = clampIndex(centre + dx, width);
      int k = 0;
      while (k < taps.count && taps.x[k] != x) ++k;
      if (k == taps.count) {
        taps.x[k] = x;
        taps.weight[k] = 0;
        ++taps.count;
      }
      ++taps.weight[k];
    }
  }

  // Every (row, sample row) pair with its weight; then grouped by row.
  struct Pair {
    uint32_t y;
    uint8_t j;
  };
  std::vector<Pair> pairs;
  pairs.reserve(32 * 7);
  for (uint32_t j = 0; j < 32; ++j) {
    const int64_t centre = samplePosition(j, height);
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      pairs.push_back({clampIndex(centre + dy, height), static_cast<uint8_t>(j)});
    }
  }
  std::sort(pairs.begin(), pairs.end(),
            [](const Pair& a, const Pair& b) { return a.y != b.y ? a.y < b.y : a.j < b.j; });
  for (const Pair& p : pairs) {
    if (rows_.empty() || rows_.back().y != p.y) {
      rows_.push_back({p.y, static_cast<uint32_t>(rowTaps_.size()), 0, false});
    }
    WantedRow& row = rows_.back();
    if (row.tapCount > 0 && rowTaps_.back().j == p.j) {
      ++rowTaps_.back().weight;
    } else {
      rowTaps_.push_back({p.j, 1});
      ++row.tapCount;
    }
  }
  return true;
}

std::vector<uint32_t> BoxSampler::columnsRead() const {
  std::vector<uint32_t> columns;
  if (!begun_) return columns;
  for (const ColumnTaps& taps : columns_) columns.insert(columns.end(), taps.x, taps.x + taps.count);
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

uint32_t BoxSampler::nextWantedRow(uint32_t y) const {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), y,
                             [](const WantedRow& r, uint32_t v) { return r.y < v; });
  return it == rows_.end() ? height_ : it->y;
}

void BoxSampler::putRow(uint32_t y, const uint8_t* samples) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), y,
                             [](const WantedRow& r, uint32_t v) { return r.y < v; });
  if (it == rows_.end() || it->y != y || it->delivered) return;
  it->delivered = true;
  ++delivered_;

  uint32_t columnSums[32];
  for (int i = 0; i < 32; ++i) {
    const ColumnTaps& taps = columns_[i];
    uint32_t sum = 0;
    for (int k = 0; k < taps.count; ++k) {
      sum += taps.weight[k] * lumaOf(samples + static_cast<size_t>(taps.x[k]) * channels_, channels_);
    }
    columnSums[i] = sum;
  }
  for (uint32_t t = 0; t < it->tapCount; ++t) {
    const RowTap& tap = rowTaps_[it->firstTap + t];
    for (int i = 0; i < 32; ++i) grid_[tap.j][i] += tap.weight * columnSums[i];
  }
}

std::array<float, 64> dctCoefficients(const SampleGrid& samples) {
  const Matrix& c = dctMatrix();
  Matrix s;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) s[j][i] = static_cast<float>(samples[j][i]);
  }
  std::array<std::array<float, 32>, kKept> p;  // P[u] for u = 1 ... 8
  for (int u = 0; u < kKept; ++u) {
    const std::array<float, 32>& cRow = c[kFirstKept + u];
    double sums[32] = {};
    for (int k = 0; k < 32; ++k) {
      for (int i = 0; i < 32; ++i) {
        const float product = cRow[k] * s[k][i];
        sums[i] += product;
      }
    }
    for (int i = 0; i < 32; ++i) p[u][i] = static_cast<float>(sums[i]);
  }
  std::array<float, 64> coefficients;
  for (int u = 0; u < kKept; ++u) {
    for (int v = 0; v < kKept; ++v) {
      const std::array<float, 32>& cRow = c[kFirstKept + v];
      double sum = 0.0;
      for (int k = 0; k < 32; ++k) {
        const float product = p[u][k] * cRow[k];
        sum += product;
      }
      coefficients[u * kKept + v] = static_cast<float>(sum);
    }
  }
  return coefficients;
}

uint64_t hashFromCoefficients(const std::array<float, 64>& coefficients) {
  std::array<float, 64> sorted = coefficients;
  std::sort(sorted.begin(), sorted.end());
  const float pairSum = sorted[31] + sorted[32];
  const float median = pairSum / 2.0f;
  uint64_t hash = 0;
  for (int n = 0; n < 64; ++n) {
    if (coefficients[n] > median) hash |= uint64_t{1} << n;
  }
  return hash;
}

}  // namespace glimmark
