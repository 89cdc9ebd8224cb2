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

// A RowSink that turns streamed rows into the 32 x 32 box-sum samples. It never holds
// an image row: each wanted row is folded into the 1024 sums as it arrives, with the
// weight that border clamping gives it, so memory does not depend on the image size.
class BoxSampler : public RowSink {
 public:
  bool begin(uint32_t width, uint32_t height, int channels) override;
  uint32_t nextWantedRow(uint32_t y) const override;
  void putRow(uint32_t y, const uint8_t* samples) override;

  // True once every wanted row has been delivered.
  bool complete() const { return begun_ && delivered_ == rows_.size(); }
  // The size begin accepted; 0 before.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

  std::vector<uint32_t> columnsRead() const override;
  const SampleGrid& samples() const { return grid_; }

 private:
  // One image row the sums read, and which sample rows it adds to with what weight.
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
  // Byte offsets in a row of the seven columns around one sample column, border columns
  // repeated where clamping repeats them.
  using ColumnTaps = std::array<uint32_t, 7>;

  // The index in rows_ of the first wanted row at or after y.
  size_t firstRowAtOrAfter(uint32_t y) const;

  bool begun_ = false;
  int channels_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t delivered_ = 0;
  std::vector<WantedRow> rows_;  // sorted by y
  size_t afterLastDelivered_ = 0;  // index in rows_ after the row putRow took last
  std::vector<RowTap> rowTaps_;
  std::array<ColumnTaps, 32> columns_{};
  // The leading sample columns, in groups of four, whose RGB taps all have a fourth byte
  // within the row, so that each pixel can be loaded whole.
  uint32_t wholePixelColumns_ = 0;
  SampleGrid grid_{};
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
