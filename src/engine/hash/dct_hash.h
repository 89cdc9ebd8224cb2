// The DCT perceptual hash: luma, 7 x 7 box sums at the 32 x 32 sample points, DCT,
// median and bits, computed with the exact numeric conventions of pHash 0.9.6.
#ifndef GLIMMARK_ENGINE_DCT_HASH_H
#define GLIMMARK_ENGINE_DCT_HASH_H

#include <array>
#include <cstdint>
#include <vector>

#include "decoder.h"

namespace glimmark {

// S[j][i]: the box sum of luma around column floor(i*W/32) of row floor(j*H/32).
using SampleGrid = std::array<std::array<uint32_t, 32>, 32>;

// The eight ways a picture can be mirrored or turned, by the values of the EXIF Orientation
// tag: the transform that shows a file stored so the right way up.
enum class Orientation : uint8_t {
  Identity = 1,
  Flop = 2,        // mirrored left to right
  Rotate180 = 3,
  Flip = 4,        // upside down
  Transpose = 5,   // mirrored across the diagonal from the top left
  Rotate90 = 6,    // a quarter turn clockwise
  Transverse = 7,  // mirrored across the other diagonal
  Rotate270 = 8,   // a quarter turn counter-clockwise
};
constexpr std::array<Orientation, 8> kOrientations = {
    Orientation::Identity,  Orientation::Flop,     Orientation::Rotate180,  Orientation::Flip,
    Orientation::Transpose, Orientation::Rotate90, Orientation::Transverse, Orientation::Rotate270};
// "identity", "flop", "rotate180", "flip", "transpose", "rotate90", "transverse", "rotate270".
const char* orientationName(Orientation orientation);

// The box filter and its border rule are symmetric, so the transformed picture's samples are
// box sums of the stored one: at mirrored columns (x = W - 1 - floor(i*W/32)) or rows, and,
// for the transforms that exchange the axes, the grid transposed (the picture W' = H wide
// samples stored row floor(i*H/32) as its column i).
constexpr bool mirrorsColumns(Orientation o) {
  return o == Orientation::Flop || o == Orientation::Rotate180 || o == Orientation::Rotate270 ||
         o == Orientation::Transverse;
}
constexpr bool mirrorsRows(Orientation o) {
  return o == Orientation::Flip || o == Orientation::Rotate180 || o == Orientation::Rotate90 ||
         o == Orientation::Transverse;
}
constexpr bool transposes(Orientation o) {
  return o == Orientation::Transpose || o == Orientation::Rotate90 || o == Orientation::Rotate270 ||
         o == Orientation::Transverse;
}

// A RowSink that turns streamed rows into box sums of luma at N column and N row positions.
// It never holds an image row: each wanted row is folded into the sums as it arrives, with
// the weight that border clamping gives it, so memory does not depend on the image size.
// N = 32: the hash's sample points, each axis mirrored or not; N = 64: those and their
// mirror images, from which every orientation's samples are taken.
template <int N>
class PositionSampler : public RowSink {
 public:
  bool begin(uint32_t width, uint32_t height, int channels) override;
  uint32_t nextWantedRow(uint32_t y) const override;
  void putRow(uint32_t y, const uint8_t* samples) override;
  std::vector<uint32_t> columnsRead() const override;

  // True once every wanted row has been delivered.
  bool complete() const { return begun_ && delivered_ == rows_.size(); }

 protected:
  bool restartRows() override;

 public:
  // The size begin accepted; 0 before.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 protected:
  PositionSampler(bool mirrorColumns, bool mirrorRows) : mirrorColumns_(mirrorColumns), mirrorRows_(mirrorRows) {}
  // The box sum at row position j and column position i.
  uint32_t sumAt(int j, int i) const { return grid_[j][i]; }

 private:
  // One image row the sums read, and which row positions it adds to with what weight.
  struct WantedRow {
    uint32_t y;
    uint32_t firstTap;  // index into rowTaps_
    uint32_t tapCount;
    bool delivered;
  };
  struct RowTap {
    uint8_t j;
    uint8_t weight;
  };
  // Byte offsets in a row of the seven columns around one column position, border columns
  // repeated where clamping repeats them.
  using ColumnTaps = std::array<uint32_t, 7>;

  // The index in rows_ of the first wanted row at or after y.
  size_t firstRowAtOrAfter(uint32_t y) const;

  bool mirrorColumns_;
  bool mirrorRows_;
  bool begun_ = false;
  int channels_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t delivered_ = 0;
  std::vector<WantedRow> rows_;  // sorted by y
  size_t afterLastDelivered_ = 0;  // index in rows_ after the row putRow took last
  std::vector<RowTap> rowTaps_;
  std::array<ColumnTaps, N> columns_{};
  // Groups of four column positions whose RGB taps all have a fourth byte within the row,
  // so that each pixel can be loaded whole.
  std::array<bool, N / 4> wholePixelGroups_{};
  std::array<std::array<uint32_t, N>, N> grid_{};
};

extern template class PositionSampler<32>;
extern template class PositionSampler<64>;

// The sampler of the hash: the 32 x 32 samples of the picture, stored as it is or as shown
// after one of the transforms, at the cost of the plain samples.
class BoxSampler : public PositionSampler<32> {
 public:
  explicit BoxSampler(Orientation shown = Orientation::Identity)
      : PositionSampler<32>(mirrorsColumns(shown), mirrorsRows(shown)), transpose_(transposes(shown)) {}
  SampleGrid samples() const;

 private:
  bool transpose_;
};

// The samples of all eight orientations from one pass: at most 64 rows and columns of sums.
class OrientedSampler : public PositionSampler<64> {
 public:
  OrientedSampler() : PositionSampler<64>(false, false) {}
  SampleGrid samples(Orientation orientation) const;
};

// Luma of one pixel (gray sample, or R, G, B), as pHash's colour conversion gives it.
inline uint32_t lumaOf(const uint8_t* pixel, int channels) {
  if (channels == 1) return pixel[0];
  return 16 + ((66u * pixel[0] + 129u * pixel[1] + 25u * pixel[2] + 128u) >> 8);
}

// The 64 DCT coefficients that the hash compares, c_n for n = 0 ... 63.
std::array<float, 64> dctCoefficients(const SampleGrid& samples);

// The hash of a sample grid: bit n set where c_n exceeds the median of the 64.
uint64_t hashFromCoefficients(const std::array<float, 64>& coefficients);

inline uint64_t dctHash(const SampleGrid& samples) {
  return hashFromCoefficients(dctCoefficients(samples));
}

}  // namespace glimmark

#endif
