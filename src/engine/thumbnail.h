// Small previews of images, for reports that show many of them: the rows a decoder streams
// are box-averaged into a thumbnail of a few hundred pixels at most, and that is encoded as
// a JPEG file. Memory depends on the thumbnail's size, never on the image's.
#ifndef GLIMMARK_ENGINE_THUMBNAIL_H
#define GLIMMARK_ENGINE_THUMBNAIL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "decode_status.h"
#include "decoder.h"
#include "decoders.h"
#include "image_source.h"

namespace glimmark {

// The largest side a thumbnail may be asked for.
constexpr uint32_t kMaxThumbnailSide = 1024;

// A RowSink that averages the image into a thumbnail whose longer side is at most
// `maxSide` (an image that is smaller keeps its size). Each thumbnail pixel is the mean of
// up to kTapsPerAxis x kTapsPerAxis image pixels spread evenly over the box it covers, so
// that a large image costs only the rows and columns those taps read.
class ThumbnailSink : public RowSink {
 public:
  static constexpr uint32_t kTapsPerAxis = 4;

  explicit ThumbnailSink(uint32_t maxSide) : maxSide_(maxSide) {}

  bool begin(uint32_t width, uint32_t height, int channels) override;
  uint32_t nextWantedRow(uint32_t y) const override;
  void putRow(uint32_t y, const uint8_t* samples) override;
  std::vector<uint32_t> columnsRead() const override;

  // True once every row the taps read has been delivered.
  bool complete() const { return begun_ && delivered_ == rows_.size(); }
  // The size begin accepted; 0 before.
  uint32_t imageWidth() const { return imageWidth_; }
  uint32_t imageHeight() const { return imageHeight_; }
  // The thumbnail's size and channel count (1: gray, 3: RGB); 0 before begin.
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  int channels() const { return channels_; }
  // The averages, row by row, `channels` samples a pixel.
  std::vector<uint8_t> pixels() const;

 private:
  // An image row or column that a thumbnail row or column averages.
  struct Tap {
    uint32_t source;
    uint32_t target;
    bool delivered;
  };
  static std::vector<Tap> spread(uint32_t imageSize, uint32_t thumbnailSize);
  // The index in rows_ of the tap of image row y, or rows_.size().
  size_t rowTap(uint32_t y) const;

  uint32_t maxSide_;
  bool begun_ = false;
  uint32_t imageWidth_ = 0;
  uint32_t imageHeight_ = 0;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int channels_ = 0;
  size_t delivered_ = 0;
  std::vector<Tap> rows_;     // sorted by source row
  std::vector<Tap> columns_;  // sorted by source column
  std::vector<uint32_t> rowTaps_;     // taps per thumbnail row
  std::vector<uint32_t> columnTaps_;  // taps per thumbnail column
  std::vector<uint32_t> sums_;        // per thumbnail sample
};

struct Thumbnail {
  DecodeStatus status = DecodeStatus::CannotOpen;
  int systemError = 0;
  const Decoder* format = nullptr;
  uint32_t imageWidth = 0, imageHeight = 0;  // once the header was read
  uint32_t width = 0, height = 0;            // the thumbnail's
  std::vector<uint8_t> jpeg;                 // the encoded thumbnail, when status is Ok
};

// A thumbnail with its longer side at most `maxSide` (1 to kMaxThumbnailSide), encoded at
// JPEG quality `quality` (1 to 100).
Thumbnail thumbnailOfSource(ImageSource& source, uint32_t maxSide, int quality);
Thumbnail thumbnailOfFile(const char* path, uint32_t maxSide, int quality);
Thumbnail thumbnailOfMemory(const uint8_t* data, size_t size, uint32_t maxSide, int quality);

// Encodes `pixels` (row by row, `channels` of 1 or 3 samples a pixel) as a baseline JPEG
// file; false if libjpeg fails. Defined in jpeg_decoder.cc, the one file that speaks to
// libjpeg's error handling, so that its longjmp stays tamed in one place.
bool encodeJpeg(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, int quality,
                std::vector<uint8_t>& out);

}  // namespace glimmark

#endif
