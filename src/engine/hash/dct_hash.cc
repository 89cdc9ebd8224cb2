#include "dct_hash.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// The channel count as a constant lets the seven taps of each column unroll into plain
// loads and multiplications.
template <int Channels, typename Columns>
void sumColumns(const Columns& columns, size_t first, size_t end, const uint8_t* samples, uint32_t* sums) {
  for (size_t i = first; i < end; ++i) {
    uint32_t sum = 0;
    for (uint32_t offset : columns[i]) sum += lumaOf(samples + offset, Channels);
    sums[i] = sum;
  }
}

#if defined(__SSE2__)
int32_t fourBytesAt(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The luma sums of the four RGB column positions from `first` on, one per lane: each pixel is
// loaded as R, G, B and the next byte, which gets weight 0. The same integer arithmetic as
// lumaOf, so the sums are identical.
template <typename Columns>
void sumRgbColumnsByFour(const Columns& columns, size_t first, const uint8_t* samples, uint32_t* sums) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i weights = _mm_setr_epi16(66, 129, 25, 0, 66, 129, 25, 0);
  const __m128i rounding = _mm_set1_epi32(128);
  const size_t i = first;
  __m128i sum = _mm_set1_epi32(16 * 7);
  for (size_t k = 0; k < columns[i].size(); ++k) {
    const __m128i pixels =
        _mm_setr_epi32(fourBytesAt(samples + columns[i][k]), fourBytesAt(samples + columns[i + 1][k]),
                       fourBytesAt(samples + columns[i + 2][k]), fourBytesAt(samples + columns[i + 3][k]));
    // Per pixel two lanes, 66 R + 129 G and 25 B; then the pairs are added.
    const __m128 low = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpacklo_epi8(pixels, zero), weights));
    const __m128 high = _mm_castsi128_ps(_mm_madd_epi16(_mm_unpackhi_epi8(pixels, zero), weights));
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1)));
    sum = _mm_add_epi32(sum, _mm_srli_epi32(_mm_add_epi32(_mm_add_epi32(even, odd), rounding), 8));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + i), sum);
}
#endif

// Position k of N along an axis of `size` samples: floor(k * size / 32), or its mirror image
// size - 1 - floor(k * size / 32). With N = 32 the axis is mirrored or not as a whole; with
// N = 64 the first 32 positions are plain and the last 32 their mirror images.
template <int N>
uint32_t positionOf(uint32_t k, uint32_t size, bool mirror) {
  if (N == 64 && k >= 32) return size - 1 - samplePosition(k - 32, size);
  const uint32_t plain = samplePosition(k, size);
  return N == 32 && mirror ? size - 1 - plain : plain;
}

}  // namespace

const char* orientationName(Orientation orientation) {
  switch (orientation) {
    case Orientation::Identity: return "identity";
    case Orientation::Flop: return "flop";
    case Orientation::Rotate180: return "rotate180";
    case Orientation::Flip: return "flip";
    case Orientation::Transpose: return "transpose";
    case Orientation::Rotate90: return "rotate90";
    case Orientation::Transverse: return "transverse";
    case Orientation::Rotate270: return "rotate270";
  }
  return "identity";
}

template <int N>
bool PositionSampler<N>::restartRows() {
  begun_ = false;
  channels_ = 0;
  width_ = height_ = 0;
  delivered_ = 0;
  rows_.clear();
  afterLastDelivered_ = 0;
  rowTaps_.clear();
  for (auto& row : grid_) row.fill(0);
  return true;
}

template <int N>
bool PositionSampler<N>::begin(uint32_t width, uint32_t height, int channels) {
  if (begun_ || (channels != 1 && channels != 3) || !sizeWithinLimits(width, height)) return false;
  begun_ = true;
  channels_ = channels;
  width_ = width;
  height_ = height;

  for (uint32_t i = 0; i < N; ++i) {
    const int64_t centre = positionOf<N>(i, width, mirrorColumns_);
    for (int dx = -kRadius; dx <= kRadius; ++dx) {
      columns_[i][dx + kRadius] = clampIndex(centre + dx, width) * static_cast<uint32_t>(channels);
    }
  }
  // The last pixel of the row is the one without a fourth byte.
  const uint32_t lastPixel = (width - 1) * 3;
  for (size_t g = 0; channels == 3 && g < wholePixelGroups_.size(); ++g) {
    bool whole = true;
    for (size_t i = 4 * g; i < 4 * g + 4; ++i) whole = whole && *std::max_element(columns_[i].begin(), columns_[i].end()) < lastPixel;
    wholePixelGroups_[g] = whole;
  }

  // Every (row, row position) pair with its weight; then grouped by row.
  struct Pair {
    uint32_t y;
    uint8_t j;
  };
  std::array<Pair, N * 7> pairs;
  for (uint32_t j = 0; j < N; ++j) {
    const int64_t centre = positionOf<N>(j, height, mirrorRows_);
    for (int dy = -kRadius; dy <= kRadius; ++dy) {
      pairs[j * 7 + dy + kRadius] = {clampIndex(centre + dy, height), static_cast<uint8_t>(j)};
    }
  }
  // Made in order of j, plain positions are already sorted unless the windows of two of
  // them overlap, which only images under 224 rows have.
  const auto byRow = [](const Pair& a, const Pair& b) { return a.y != b.y ? a.y < b.y : a.j < b.j; };
  if (!std::is_sorted(pairs.begin(), pairs.end(), byRow)) std::sort(pairs.begin(), pairs.end(), byRow);
  // Rows and taps are written field by field in place: whole structs built in temporaries
  // and then updated stall on store forwarding at every pair.
  rows_.resize(pairs.size());
  rowTaps_.resize(pairs.size());
  size_t rows = 0;
  uint32_t taps = 0;
  for (size_t n = 0; n < pairs.size(); ++n) {
    const Pair& p = pairs[n];
    const bool sameRow = n > 0 && pairs[n - 1].y == p.y;
    if (sameRow && pairs[n - 1].j == p.j) {
      ++rowTaps_[taps - 1].weight;
      continue;
    }
    if (!sameRow) {
      rows_[rows].y = p.y;
      rows_[rows].firstTap = taps;
      ++rows;
    }
    rows_[rows - 1].tapCount = taps + 1 - rows_[rows - 1].firstTap;
    rowTaps_[taps].j = p.j;
    rowTaps_[taps].weight = 1;
    ++taps;
  }
  rows_.resize(rows);
  rowTaps_.resize(taps);
  return true;
}

template <int N>
std::vector<uint32_t> PositionSampler<N>::columnsRead() const {
  std::vector<uint32_t> columns;
  if (!begun_) return columns;
  columns.reserve(columns_.size() * columns_[0].size());
  for (const ColumnTaps& taps : columns_) {
    for (uint32_t offset : taps) columns.push_back(offset / static_cast<uint32_t>(channels_));
  }
  // In order already for plain positions, unless the windows of two of them overlap.
  if (!std::is_sorted(columns.begin(), columns.end())) std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

template <int N>
size_t PositionSampler<N>::firstRowAtOrAfter(uint32_t y) const {
  // Decoders mostly go down the image, so the row after the last one delivered is tried
  // before a binary search.
  const size_t n = afterLastDelivered_;
  if (n < rows_.size() && rows_[n].y >= y && (n == 0 || rows_[n - 1].y < y)) return n;
  return static_cast<size_t>(std::lower_bound(rows_.begin(), rows_.end(), y,
                                              [](const WantedRow& r, uint32_t v) { return r.y < v; }) -
                             rows_.begin());
}

template <int N>
uint32_t PositionSampler<N>::nextWantedRow(uint32_t y) const {
  const size_t n = firstRowAtOrAfter(y);
  return n == rows_.size() ? height_ : rows_[n].y;
}

template <int N>
void PositionSampler<N>::putRow(uint32_t y, const uint8_t* samples) {
  const size_t n = firstRowAtOrAfter(y);
  if (n == rows_.size() || rows_[n].y != y || rows_[n].delivered) return;
  WantedRow& row = rows_[n];
  row.delivered = true;
  afterLastDelivered_ = n + 1;
  ++delivered_;

  uint32_t columnSums[N];
  if (channels_ == 1) {
    sumColumns<1>(columns_, 0, N, samples, columnSums);
  } else {
    for (size_t g = 0; g < wholePixelGroups_.size(); ++g) {
#if defined(__SSE2__)
      if (wholePixelGroups_[g]) {
        sumRgbColumnsByFour(columns_, 4 * g, samples, columnSums);
        continue;
      }
#endif
      sumColumns<3>(columns_, 4 * g, 4 * g + 4, samples, columnSums);
    }
  }
  for (uint32_t t = 0; t < row.tapCount; ++t) {
    const RowTap& tap = rowTaps_[row.firstTap + t];
    for (int i = 0; i < N; ++i) grid_[tap.j][i] += tap.weight * columnSums[i];
  }
}

template class PositionSampler<32>;
template class PositionSampler<64>;

SampleGrid BoxSampler::samples() const {
  SampleGrid grid;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) grid[j][i] = transpose_ ? sumAt(i, j) : sumAt(j, i);
  }
  return grid;
}

SampleGrid OrientedSampler::samples(Orientation orientation) const {
  // The plain positions are 0 ... 31 on each axis, their mirror images 32 ... 63.
  const int column = mirrorsColumns(orientation) ? 32 : 0;
  const int row = mirrorsRows(orientation) ? 32 : 0;
  const bool transpose = transposes(orientation);
  SampleGrid grid;
  for (int j = 0; j < 32; ++j) {
    for (int i = 0; i < 32; ++i) grid[j][i] = transpose ? sumAt(row + i, column + j) : sumAt(row + j, column + i);
  }
  return grid;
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
