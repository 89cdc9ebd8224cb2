// GIF through giflib's low-level reader. Only the first image is decoded, at its own size,
// each index mapped to its colour (local table, else global), transparency ignored. The
// reader stops at that image's last pixel: later frames, junk or a missing trailer are
// never read. DGifSlurp would read and hold every frame, so it is not used.
//
// giflib reports errors through return codes only and prints nothing.
#include <gif_lib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "decoder.h"

namespace glimmark {

namespace {

// The bytes giflib reads, with one allowance: image data whose block terminator was cut
// off with the rest of the file. giflib reads that terminator after the last pixel, so
// losing it would refuse an image that is all there. Within the image data the source
// follows the sub-blocks giflib asks for (a size byte, then that many bytes) and, when the
// file ends where a size byte is due, supplies a terminator. Should pixels still be
// missing, giflib reports the empty sub-block as a defect, so nothing is made up.
struct GifSource {
  std::FILE* file;
  bool inImageData = false;  // set once the image descriptor and code size are read
  size_t blockBytesLeft = 0;
};

int readFromSource(GifFileType* gif, GifByteType* buffer, int length) {
  if (length <= 0) return 0;
  GifSource& source = *static_cast<GifSource*>(gif->UserData);
  const size_t got = std::fread(buffer, 1, static_cast<size_t>(length), source.file);
  if (!source.inImageData) return static_cast<int>(got);
  if (source.blockBytesLeft == 0 && length == 1) {
    if (got == 0) {
      buffer[0] = 0;
      return 1;
    }
    source.blockBytesLeft = buffer[0];
  } else {
    source.blockBytesLeft -= std::min(got, source.blockBytesLeft);
  }
  return static_cast<int>(got);
}

// Interlaced images store rows in four passes: every 8th row from 0, every 8th from 4,
// every 4th from 2, every 2nd from 1.
struct InterlacePass {
  uint32_t first;
  uint32_t step;
};
constexpr InterlacePass kInterlacePasses[] = {{0, 8}, {4, 8}, {2, 4}, {1, 2}};

class GifDecoder {
 public:
  GifDecoder() = default;
  ~GifDecoder() {
    if (gif_ != nullptr) {
      int error = 0;
      DGifCloseFile(gif_, &error);
    }
  }
  GifDecoder(const GifDecoder&) = delete;
  GifDecoder& operator=(const GifDecoder&) = delete;

  bool decode(std::FILE* file, RowSink& sink);

 private:
  bool skipToFirstImage(GifSource& source);
  // Decodes the next line of the image into indices_ and, when row y is wanted, hands
  // its colours to the sink.
  bool decodeRow(uint32_t y, RowSink& sink);

  GifFileType* gif_ = nullptr;
  const ColorMapObject* colours_ = nullptr;
  std::vector<GifPixelType> indices_;
  std::vector<uint8_t> rgb_;
};

bool GifDecoder::skipToFirstImage(GifSource& source) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return false;
    if (type == IMAGE_DESC_RECORD_TYPE) {
      // The descriptor, its colour table and the LZW code size byte; then the data.
      if (DGifGetImageDesc(gif_) == GIF_ERROR) return false;
      source.inImageData = true;
      return true;
    }
    if (type != EXTENSION_RECORD_TYPE) return false;  // the trailer came before any image
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_, &code, &block) == GIF_ERROR) return false;
    while (block != nullptr) {
      if (DGifGetExtensionNext(gif_, &block) == GIF_ERROR) return false;
    }
  }
}

bool GifDecoder::decodeRow(uint32_t y, RowSink& sink) {
  const size_t width = indices_.size();
  if (DGifGetLine(gif_, indices_.data(), static_cast<int>(width)) == GIF_ERROR) return false;
  // Every row is checked, wanted or not, so that a bad index anywhere refuses the image.
  const int count = colours_->ColorCount;
  for (size_t x = 0; x < width; ++x) {
    if (indices_[x] >= count) return false;
  }
  if (sink.nextWantedRow(y) != y) return true;
  for (size_t x = 0; x < width; ++x) {
    const GifColorType& colour = colours_->Colors[indices_[x]];
    rgb_[3 * x] = colour.Red;
    rgb_[3 * x + 1] = colour.Green;
    rgb_[3 * x + 2] = colour.Blue;
  }
  sink.putRow(y, rgb_.data());
  return true;
}

bool GifDecoder::decode(std::FILE* file, RowSink& sink) {
  GifSource source{file};
  int error = 0;
  gif_ = DGifOpen(&source, readFromSource, &error);
  if (gif_ == nullptr || !skipToFirstImage(source)) return false;

  const GifImageDesc& image = gif_->Image;
  if (image.Width <= 0 || image.Height <= 0) return false;
  const uint32_t width = static_cast<uint32_t>(image.Width);
  const uint32_t height = static_cast<uint32_t>(image.Height);
  if (!sizeWithinLimits(width, height)) return false;
  colours_ = image.ColorMap != nullptr ? image.ColorMap : gif_->SColorMap;
  if (colours_ == nullptr || colours_->Colors == nullptr || colours_->ColorCount <= 0) return false;
  if (!sink.begin(width, height, 3)) return false;

  indices_.resize(width);
  rgb_.resize(static_cast<size_t>(width) * 3);
  if (!image.Interlace) {
    for (uint32_t y = 0; y < height; ++y) {
      if (!decodeRow(y, sink)) return false;
    }
    return true;
  }
  // Each row is complete within its pass, so rows go to the sink as they are decoded.
  for (const InterlacePass& pass : kInterlacePasses) {
    for (uint32_t y = pass.first; y < height; y += pass.step) {
      if (!decodeRow(y, sink)) return false;
    }
  }
  return true;
}

}  // namespace

bool decodeGif(std::FILE* file, RowSink& sink) {
  GifDecoder decoder;
  return decoder.decode(file, sink);
}

}  // namespace glimmark
