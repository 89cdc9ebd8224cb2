// GIF through giflib's low-level reader. Only the first image is decoded, at its own size,
// each index mapped to its colour (local table, else global), transparency ignored. The
// reader stops at that image's last pixel: later frames, junk or a missing trailer are
// never read. DGifSlurp would read and hold every frame, so it is not used.
//
// giflib reports errors through return codes only and prints nothing.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "decoder.h"
#include "formats/format_allowances.h"

namespace glimmark {

bool isGif(const uint8_t* head, size_t size) {
  return size >= 6 && (std::memcmp(head, "GIF87a", 6) == 0 || std::memcmp(head, "GIF89a", 6) == 0);
}

namespace {

// The bytes giflib reads, with one allowance: image data whose block terminator was cut
// off with the rest of the file. giflib reads that terminator after the last pixel, so
// losing it would refuse an image that is all there. Within the image data the source
// follows the sub-blocks giflib asks for (a size byte, then that many bytes) and, when the
// file ends where a size byte is due, supplies a terminator. Should pixels still be
// missing, giflib reports the empty sub-block as a defect, so nothing is made up. A
// terminator supplied is reported: the picture is whole, but its data were cut short.
struct GifSource {
  ImageSource* source;
  bool inImageData = false;  // set once the image descriptor and code size are read
  size_t blockBytesLeft = 0;
  bool terminatorSupplied = false;
};

int readFromSource(GifFileType* gif, GifByteType* buffer, int length) {
  if (length <= 0) return 0;
  GifSource& source = *static_cast<GifSource*>(gif->UserData);
  const size_t got = source.source->read(buffer, static_cast<size_t>(length));
  if (!source.inImageData) return static_cast<int>(got);
  if (source.blockBytesLeft == 0 && length == 1) {
    if (got == 0) {
      buffer[0] = 0;
      source.terminatorSupplied = true;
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

// A band of rows decoded at once stays within the second-level cache while it is checked.
constexpr uint32_t kBandPixels = 65536;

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

  DecodeStatus decode(ImageSource& source, RowSink& sink);

 private:
  // Why the last giflib call that failed did.
  DecodeStatus failure() const;
  bool skipToFirstImage(GifSource& source);
  // Decodes rows first, first + step, ... below the height, a band of rows per call into
  // giflib, so that the index check and giflib's per-call work come once per band.
  DecodeStatus decodeRows(uint32_t first, uint32_t step, uint32_t height, RowSink& sink);
  // Hands the colours of the columns the sink reads to the sink as row y.
  void putRow(uint32_t y, const GifPixelType* indices, RowSink& sink);

  // Columns first ... end - 1.
  struct ColumnRun {
    uint32_t first, end;
  };

  const ImageSource* source_ = nullptr;
  GifFileType* gif_ = nullptr;
  const ColorMapObject* colours_ = nullptr;
  bool everyIndexInTable_ = false;  // a table of 256 colours leaves no index outside it
  alignas(4) std::array<std::array<uint8_t, 4>, 256> palette_{};  // R, G, B and a spare byte
  uint32_t width_ = 0;
  uint32_t bandRows_ = 1;
  std::unique_ptr<GifPixelType[]> band_;  // bandRows_ rows of indices, left uninitialised
  std::vector<ColumnRun> runs_;     // the columns the sink reads, in increasing runs
  std::vector<uint8_t> rgb_;        // three bytes a pixel and a spare one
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

void GifDecoder::putRow(uint32_t y, const GifPixelType* indices, RowSink& sink) {
  // Four bytes are copied per pixel: the fourth lands on the next pixel's red, which that
  // pixel's own copy overwrites when it is read, or on the spare byte after the row.
  uint8_t* const rgb = rgb_.data();
  for (const ColumnRun& run : runs_) {
    const GifPixelType* index = indices + run.first;
    const GifPixelType* const end = indices + run.end;
    uint8_t* out = rgb + 3 * size_t{run.first};
    for (; end - index >= 4; index += 4, out += 12) {
      std::memcpy(out, palette_[index[0]].data(), 4);
      std::memcpy(out + 3, palette_[index[1]].data(), 4);
      std::memcpy(out + 6, palette_[index[2]].data(), 4);
      std::memcpy(out + 9, palette_[index[3]].data(), 4);
    }
    // In increasing order, so that each copy's spare byte is overwritten by the next.
    const ptrdiff_t left = end - index;
    if (left > 0) std::memcpy(out, palette_[index[0]].data(), 4);
    if (left > 1) std::memcpy(out + 3, palette_[index[1]].data(), 4);
    if (left > 2) std::memcpy(out + 6, palette_[index[2]].data(), 4);
  }
  sink.putRow(y, rgb);
}

DecodeStatus GifDecoder::failure() const {
  // Data that end early make giflib report whatever it met first; the source knows.
  if (source_ != nullptr && source_->reachedEnd()) return DecodeStatus::Truncated;
  switch (gif_ != nullptr ? gif_->Error : D_GIF_ERR_READ_FAILED) {
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
      return DecodeStatus::Truncated;
    case D_GIF_ERR_NOT_ENOUGH_MEM:
      return DecodeStatus::OverBudget;
    default:
      return DecodeStatus::Corrupt;
  }
}

DecodeStatus GifDecoder::decodeRows(uint32_t first, uint32_t step, uint32_t height, RowSink& sink) {
  // nextWantedRow is asked again only once y has passed the row it named.
  uint32_t wanted = sink.nextWantedRow(first);
  for (uint32_t y = first; y < height;) {
    const uint32_t rows = std::min((height - y + step - 1) / step, bandRows_);
    const size_t count = size_t{width_} * rows;
    if (DGifGetLine(gif_, band_.get(), static_cast<int>(count)) == GIF_ERROR) return failure();
    // Every row is checked, wanted or not, so that a bad index anywhere refuses the image.
    // The largest index decides; a reduction without early exit vectorises.
    if (!everyIndexInTable_) {
      GifPixelType largest = 0;
      for (size_t i = 0; i < count; ++i) largest = std::max(largest, band_[i]);
      if (largest >= colours_->ColorCount) return DecodeStatus::Corrupt;
    }
    for (uint32_t r = 0; r < rows; ++r, y += step) {
      if (y > wanted) wanted = sink.nextWantedRow(y);
      if (y == wanted) putRow(y, band_.get() + size_t{width_} * r, sink);
    }
  }
  return DecodeStatus::Ok;
}

DecodeStatus GifDecoder::decode(ImageSource& source, RowSink& sink) {
  source_ = &source;
  GifSource input{&source};
  int error = 0;
  gif_ = DGifOpen(&input, readFromSource, &error);
  if (gif_ == nullptr) return error == D_GIF_ERR_NOT_ENOUGH_MEM ? DecodeStatus::OverBudget : DecodeStatus::Truncated;
  if (!skipToFirstImage(input)) return failure();

  const GifImageDesc& image = gif_->Image;
  if (image.Width <= 0 || image.Height <= 0) return DecodeStatus::TooLarge;
  const uint32_t width = static_cast<uint32_t>(image.Width);
  const uint32_t height = static_cast<uint32_t>(image.Height);
  if (!sizeWithinLimits(width, height)) return DecodeStatus::TooLarge;
  // LZW codes a few thousand pixels in a dozen bits: every index is decoded and checked.
  if (uint64_t{width} * height > source.budget().work) return DecodeStatus::OverBudget;
  colours_ = image.ColorMap != nullptr ? image.ColorMap : gif_->SColorMap;
  if (colours_ == nullptr || colours_->Colors == nullptr || colours_->ColorCount <= 0) return DecodeStatus::Corrupt;
  const DecodeStatus begun = beginImage(sink, width, height, 3);
  if (begun != DecodeStatus::Ok) return begun;

  const int colourCount = std::min(colours_->ColorCount, 256);
  everyIndexInTable_ = colourCount == 256;
  for (int i = 0; i < colourCount; ++i) {
    const GifColorType& colour = colours_->Colors[i];
    palette_[i] = {colour.Red, colour.Green, colour.Blue, 0};
  }
  width_ = width;
  bandRows_ = std::max<uint32_t>(1, std::min(height, kBandPixels / width));
  band_.reset(new GifPixelType[size_t{width} * bandRows_]);
  rgb_.resize(static_cast<size_t>(width) * 3 + 1);
  for (const uint32_t x : sink.columnsRead()) {
    if (x >= width) break;
    if (runs_.empty() || runs_.back().end != x) runs_.push_back({x, x});
    ++runs_.back().end;
  }
  if (runs_.empty()) runs_.push_back({0, width});
  DecodeStatus status = DecodeStatus::Ok;
  if (!image.Interlace) {
    status = decodeRows(0, 1, height, sink);
  } else {
    // Each row is complete within its pass, so rows go to the sink as they are decoded.
    for (const InterlacePass& pass : kInterlacePasses) {
      status = decodeRows(pass.first, pass.step, height, sink);
      if (status != DecodeStatus::Ok) break;
    }
  }
  if (status == DecodeStatus::Ok && input.terminatorSupplied) {
    sink.warn(Damage::Truncated, "GIF: the image data end without their terminator");
  }
  return status;
}

}  // namespace

DecodeStatus decodeGif(ImageSource& source, RowSink& sink) {
  source.setAllowances(kGifAllowances.memory, kGifAllowances.work);
  GifDecoder decoder;
  return decoder.decode(source, sink);
}

}  // namespace glimmark
