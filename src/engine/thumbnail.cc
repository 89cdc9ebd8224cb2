/*
 * Shrinks an image to a small preview while its rows stream past, then encodes the result as JPEG.
 * The sink's begin fixes the thumbnail's size and picks the sample positions, called taps, on each
 * axis; nextWantedRow tells a decoder which row to deliver next, and putRow adds that row's tapped
 * pixels to running sums. The sums become averages in pixels, which is meant for after the decode,
 * since it divides by the full tap counts. The file and memory entry points both open a source and
 * hand it to thumbnailOfSource.
 */
#include "thumbnail.h"

#include <algorithm>

namespace glimmark {

// Taps come out in ascending source order, which the binary searches over rows_ need. For 10 image
// rows and 2 thumbnail rows, the first box is [0, 5) and its taps are 0, 1, 3 and 4. The thumbnail
// must not be larger than the image, or some boxes would be empty and get no tap.
std::vector<ThumbnailSink::Tap> ThumbnailSink::spread(uint32_t imageSize, uint32_t thumbnailSize) {
  std::vector<Tap> taps;
  taps.reserve(static_cast<size_t>(thumbnailSize) * kTapsPerAxis);
  for (uint32_t t = 0; t < thumbnailSize; ++t) {
    // Thumbnail pixel t covers image pixels [start, end); the taps sit at the centres of
    // `count` equal parts of that box, which are distinct since count <= span.
    const uint64_t start = uint64_t{t} * imageSize / thumbnailSize;
    const uint64_t end = uint64_t{t + 1} * imageSize / thumbnailSize;
    const uint64_t span = end - start;
    const uint64_t count = std::min<uint64_t>(span, kTapsPerAxis);
    for (uint64_t k = 0; k < count; ++k) {
      taps.push_back({static_cast<uint32_t>(start + (2 * k + 1) * span / (2 * count)), t, false});
    }
  }
  return taps;
}

bool ThumbnailSink::begin(uint32_t width, uint32_t height, int channels) {
  if (begun_ || (channels != 1 && channels != 3) || !sizeWithinLimits(width, height)) return false;
  if (maxSide_ < 1 || maxSide_ > kMaxThumbnailSide) return false;
  begun_ = true;
  imageWidth_ = width;
  imageHeight_ = height;
  channels_ = channels;
  const uint64_t longer = std::max(width, height);
  // Scales by maxSide_ / longer, rounded to nearest: 4000 x 3000 at 256 gives 256 x 192. The floor
  // of 1 keeps a very narrow image from losing its short side.
  const auto fit = [&](uint32_t side) -> uint32_t {
    if (longer <= maxSide_) return side;
    return static_cast<uint32_t>(std::max<uint64_t>(1, (uint64_t{side} * maxSide_ + longer / 2) / longer));
  };
  width_ = fit(width);
  height_ = fit(height);
  rows_ = spread(height, height_);
  columns_ = spread(width, width_);
  rowTaps_.assign(height_, 0);
  columnTaps_.assign(width_, 0);
  for (const Tap& tap : rows_) ++rowTaps_[tap.target];
  for (const Tap& tap : columns_) ++columnTaps_[tap.target];
  sums_.assign(static_cast<size_t>(width_) * height_ * channels_, 0);
  return true;
}

size_t ThumbnailSink::rowTap(uint32_t y) const {
  const auto at = std::lower_bound(rows_.begin(), rows_.end(), y, [](const Tap& tap, uint32_t row) { return tap.source < row; });
  return at != rows_.end() && at->source == y ? static_cast<size_t>(at - rows_.begin()) : rows_.size();
}

// Skips delivered taps; the image height means that no further row is wanted.
uint32_t ThumbnailSink::nextWantedRow(uint32_t y) const {
  auto at = std::lower_bound(rows_.begin(), rows_.end(), y, [](const Tap& tap, uint32_t row) { return tap.source < row; });
  while (at != rows_.end() && at->delivered) ++at;
  return at != rows_.end() ? at->source : imageHeight_;
}

void ThumbnailSink::putRow(uint32_t y, const uint8_t* samples) {
  const size_t index = rowTap(y);
  // A row without a tap, or one delivered before, is ignored, so a repeat can't count twice in the
  // sums.
  if (index == rows_.size() || rows_[index].delivered) return;
  Tap& row = rows_[index];
  row.delivered = true;
  ++delivered_;
  uint32_t* sums = &sums_[static_cast<size_t>(row.target) * width_ * channels_];
  for (const Tap& column : columns_) {
    const uint8_t* pixel = samples + static_cast<size_t>(column.source) * channels_;
    uint32_t* sum = sums + static_cast<size_t>(column.target) * channels_;
    for (int c = 0; c < channels_; ++c) sum[c] += pixel[c];
  }
}

std::vector<uint32_t> ThumbnailSink::columnsRead() const {
  std::vector<uint32_t> read;
  read.reserve(columns_.size());
  for (const Tap& column : columns_) read.push_back(column.source);
  return read;
}

std::vector<uint8_t> ThumbnailSink::pixels() const {
  std::vector<uint8_t> out(sums_.size());
  size_t i = 0;
  for (uint32_t r = 0; r < height_; ++r) {
    for (uint32_t c = 0; c < width_; ++c) {
      // Each thumbnail pixel sums this many image pixels, at most 16; adding half rounds to
      // nearest.
      const uint32_t taps = rowTaps_[r] * columnTaps_[c];
      for (int k = 0; k < channels_; ++k, ++i) out[i] = static_cast<uint8_t>((sums_[i] + taps / 2) / taps);
    }
  }
  return out;
}

Thumbnail thumbnailOfSource(ImageSource& source, uint32_t maxSide, int quality) {
  Thumbnail result;
  if (!source.isOpen()) {
    result.status = source.status();
    result.systemError = source.systemError();
    return result;
  }
  ThumbnailSink sink(std::clamp<uint32_t>(maxSide, 1, kMaxThumbnailSide));
  result.status = decodeOutcome(source, sink, result.systemError, [&] { return decodeImage(source, sink, &result.format); });
  // Copied before the status check, so a decode that fails after begin still reports the image's
  // size.
  result.imageWidth = sink.imageWidth();
  result.imageHeight = sink.imageHeight();
  if (result.status != DecodeStatus::Ok) return result;
  result.width = sink.width();
  result.height = sink.height();
  const std::vector<uint8_t> pixels = sink.pixels();
  if (!encodeJpeg(pixels.data(), sink.width(), sink.height(), sink.channels(), std::clamp(quality, 1, 100),
                  result.jpeg)) {
    result.jpeg.clear();
  }
  return result;
}

Thumbnail thumbnailOfFile(const char* path, uint32_t maxSide, int quality) {
  ImageSource source = ImageSource::openFile(path);
  return thumbnailOfSource(source, maxSide, quality);
}

Thumbnail thumbnailOfMemory(const uint8_t* data, size_t size, uint32_t maxSide, int quality) {
  ImageSource source = ImageSource::ofMemory(data, size);
  return thumbnailOfSource(source, maxSide, quality);
}

}  // namespace glimmark
