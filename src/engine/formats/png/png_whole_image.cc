#include "png_whole_image.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "large_buffer.h"
#include "png_chunks.h"
#include "png_unfilter.h"

namespace glimmark {

namespace {

using Pass = PngPass;
using Span = PngSpan;

// libdeflate's decompressor, and the small buffers of one decode, as the budget counts them.
constexpr uint64_t kWorkingMemory = 64 * 1024;

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// The pass of each pixel of an 8 x 8 tile, by row and column.
constexpr uint8_t kPassOf[8][8] = {{0, 5, 3, 5, 1, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 4, 5, 4, 5, 4, 5},
                                   {6, 6, 6, 6, 6, 6, 6, 6}, {2, 5, 3, 5, 2, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6},
                                   {4, 5, 4, 5, 4, 5, 4, 5}, {6, 6, 6, 6, 6, 6, 6, 6}};

// What the inflate came to: the image, a file left to libpng, or libpng's own answer.
enum class Inflated { Image, Declined, Corrupt };

class WholePng : PngChunks {
 public:
  WholePng(ImageSource& source, const PngFastPathLimits& limits) : PngChunks(source, limits) {}

  std::optional<DecodeStatus> decode(RowSink& sink);

 private:
  bool layOutPasses();
  Inflated inflate();
  bool filterTypesValid() const;
  bool indicesWithinPalette() const;
  DecodeStatus deliver(RowSink& sink);

  uint8_t* rowOf(const Pass& pass, uint32_t i) const { return inflated_ + pass.offset + i * pass.stride() + 1; }
  // Unfilters the rows of a pass that `needed` marks, and those they depend on, up to the byte
  // that holds pass column `lastColumn`.
  void unfilterNeeded(const Pass& pass, std::vector<uint8_t>& needed, uint32_t lastColumn);

  std::vector<Pass> passes_;
  uint64_t inflatedBytes_ = 0;
  // The inflated image, followed by the compressed data when that has to be copied.
  LargeBuffer buffer_;
  uint8_t* inflated_ = nullptr;
  bool allUnfiltered_ = false;
};

// What is held at once: the compressed data that is copied (all of it, unless it is read in
// place), the inflated image, a row for the sink, and a byte and a row number for each row.
uint64_t heldBytes(const PngHeader& header, uint64_t inflatedBytes, uint64_t copiedBytes, uint64_t chunks) {
  return copiedBytes + inflatedBytes + chunks * sizeof(Span) + uint64_t{header.width} * 3 +
         uint64_t{header.height} * 5 + kWorkingMemory;
}

bool WholePng::layOutPasses() {
  const PngHeader header = this->header();
  passes_ = pngPassesOf(header, inflatedBytes_);
  const bool inPlace = source_.memory() != nullptr && spans_.size() == 1;
  const uint64_t held = heldBytes(header, inflatedBytes_, inPlace ? 0 : compressedBytes_, spans_.size());
  return inflatedBytes_ > 0 && held <= std::min(source_.budget().memory, kLargestHeld) && held < SIZE_MAX / 2 &&
         checksumInLastRow();
}

Inflated WholePng::inflate() {
  const uint8_t* memory = source_.memory();
  const bool inPlace = memory != nullptr && spans_.size() == 1;
  buffer_ = LargeBuffer(static_cast<size_t>(inflatedBytes_ + (inPlace ? 0 : compressedBytes_)));
  if (buffer_.empty()) return Inflated::Declined;
  inflated_ = buffer_.data();
  const uint8_t* compressed = nullptr;
  if (inPlace) {
    const Span& span = spans_.front();
    compressed = memory + span.offset;
    if (pngChunkCrc(compressed - 4, compressed, span.length) != be32(compressed + span.length)) return Inflated::Declined;
  } else {
    static const uint8_t kType[4] = {'I', 'D', 'A', 'T'};
    uint8_t* copy = inflated_ + inflatedBytes_;
    uint64_t filled = 0;
    for (const Span& span : spans_) {
      if (!readChecked(kType, span.offset, copy + filled, span.length)) return Inflated::Declined;
      filled += span.length;
    }
    compressed = copy;
  }
  // zlib's header as zlib checks it: deflate, a window of at most 32 KiB, no preset dictionary.
  const unsigned method = compressed[0], flags = compressed[1];
  if ((method & 0x0F) != 8 || method >> 4 > 7 || (method * 256 + flags) % 31 != 0 || (flags & 0x20) != 0) {
    return Inflated::Declined;
  }
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> decompressor(libdeflate_alloc_decompressor());
  if (decompressor == nullptr) return Inflated::Declined;
  countPngFastPathInflate();
  // The deflate data on their own, so that a wrong checksum is told apart from broken data.
  size_t consumed = 0;
  const libdeflate_result result = libdeflate_deflate_decompress_ex(
      decompressor.get(), compressed + kZlibHeader, static_cast<size_t>(compressedBytes_ - kZlibHeader), inflated_,
      static_cast<size_t>(inflatedBytes_), &consumed, nullptr);
  // libpng stops at data that break deflate's rules and at a stream that ends before the image
  // (a checksum it cannot read whole included); a stream that goes on past the image, or bytes
  // after it, it reads on and may take.
  if (result == LIBDEFLATE_BAD_DATA || result == LIBDEFLATE_SHORT_OUTPUT) return Inflated::Corrupt;
  if (result != LIBDEFLATE_SUCCESS) return Inflated::Declined;
  const uint64_t streamEnd = kZlibHeader + consumed + kZlibTrailer;
  if (streamEnd > compressedBytes_) return Inflated::Corrupt;
  if (streamEnd < compressedBytes_) return Inflated::Declined;
  const uint32_t adler = static_cast<uint32_t>(libdeflate_adler32(1, inflated_, static_cast<size_t>(inflatedBytes_)));
  return adler == be32(compressed + kZlibHeader + consumed) ? Inflated::Image : Inflated::Corrupt;
}

bool WholePng::filterTypesValid() const {
  for (const Pass& pass : passes_) {
    const uint8_t* type = inflated_ + pass.offset;
    for (uint32_t i = 0; i < pass.rows; ++i, type += pass.stride()) {
      if (*type > kLastPngFilter) return false;
    }
  }
  return true;
}

// A palette image whose palette has fewer entries than its depth can index: every pixel of every
// row is checked, once all rows are unfiltered.
bool WholePng::indicesWithinPalette() const {
  for (const Pass& pass : passes_) {
    for (uint32_t i = 0; i < pass.rows; ++i) {
      const uint8_t* row = rowOf(pass, i);
      if (depth_ == 8) {
        if (*std::max_element(row, row + pass.columns) >= paletteEntries_) return false;
        continue;
      }
      for (uint32_t j = 0; j < pass.columns; ++j) {
        const uint32_t bit = j * depth_;
        const unsigned index = (row[bit / 8] >> (8 - depth_ - bit % 8)) & ((1u << depth_) - 1);
        if (index >= paletteEntries_) return false;
      }
    }
  }
  return true;
}

void WholePng::unfilterNeeded(const Pass& pass, std::vector<uint8_t>& needed, uint32_t lastColumn) {
  // Up, Average and Paeth read the row above; None and Sub stand alone.
  for (uint32_t i = pass.rows; i-- > 1;) {
    if (needed[i] && rowOf(pass, i)[-1] >= kFilterUp) needed[i - 1] = 1;
  }
  // No filter reads to the right, so a row is unfiltered only up to the last column needed.
  const size_t size = std::min(pass.rowBytes, (size_t{lastColumn + 1} * bitsPerPixel_ + 7) / 8);
  for (uint32_t i = 0; i < pass.rows;) {
    if (!needed[i]) {
      ++i;
      continue;
    }
    uint32_t end = i;
    while (end < pass.rows && needed[end]) ++end;
    unfilterRows(inflated_ + pass.offset, pass.stride(), size, pixelBytes_, i, end);
    i = end;
  }
}

DecodeStatus WholePng::deliver(RowSink& sink) {
  const DecodeStatus begun = beginImage(sink, width_, height_, channels_);
  if (begun != DecodeStatus::Ok) return begun;
  std::vector<uint32_t> columns = sink.columnsRead();
  if (columns.empty()) {
    columns.resize(width_);
    for (uint32_t x = 0; x < width_; ++x) columns[x] = x;
  }
  std::vector<uint32_t> wanted;
  for (uint32_t y = sink.nextWantedRow(0); y < height_; y = sink.nextWantedRow(y + 1)) wanted.push_back(y);
  if (wanted.empty()) return DecodeStatus::Ok;

  if (!allUnfiltered_) {
    const uint32_t lastColumn = columns.back();
    for (const Pass& pass : passes_) {
      if (pass.rows == 0 || lastColumn < pass.firstColumn) continue;
      std::vector<uint8_t> needed(pass.rows, 0);
      for (const uint32_t y : wanted) {
        if (y < pass.firstRow || (y - pass.firstRow) % pass.rowStep != 0) continue;
        needed[(y - pass.firstRow) / pass.rowStep] = 1;
      }
      unfilterNeeded(pass, needed, (lastColumn - pass.firstColumn) / pass.columnStep);
    }
  }

  // 8-bit gray and RGB rows are handed over where they lie.
  const bool asStored = !interlaced_ && depth_ == 8 && (colourType_ == 0 || colourType_ == 2);
  std::vector<uint8_t> converted(asStored ? 0 : static_cast<size_t>(width_) * channels_);
  for (const uint32_t y : wanted) {
    if (asStored) {
      sink.putRow(y, rowOf(passes_[0], y));
      continue;
    }
    for (const uint32_t x : columns) {
      const Pass& pass = passes_[interlaced_ ? kPassOf[y % 8][x % 8] : 0];
      const uint8_t* row = rowOf(pass, (y - pass.firstRow) / pass.rowStep);
      convertPixel(row, (x - pass.firstColumn) / pass.columnStep, &converted[static_cast<size_t>(x) * channels_]);
    }
    sink.putRow(y, converted.data());
  }
  return DecodeStatus::Ok;
}

std::optional<DecodeStatus> WholePng::decode(RowSink& sink) {
  if (!walkChunks() || !layOutPasses()) return std::nullopt;
  const Inflated inflated = inflate();
  if (inflated == Inflated::Declined) return std::nullopt;
  // libpng refuses a row of an unknown filter type when it comes to it.
  if (inflated == Inflated::Corrupt || !filterTypesValid()) {
    const DecodeStatus begun = beginImage(sink, width_, height_, channels_);
    return begun != DecodeStatus::Ok ? begun : DecodeStatus::Corrupt;
  }
  if (colourType_ == 3 && paletteEntries_ < (1u << depth_)) {
    for (const Pass& pass : passes_) {
      unfilterRows(inflated_ + pass.offset, pass.stride(), pass.rowBytes, pixelBytes_, 0, pass.rows);
    }
    allUnfiltered_ = true;
    if (!indicesWithinPalette()) return std::nullopt;
  }
  return deliver(sink);
}

}  // namespace

std::optional<DecodeStatus> decodePngWholeImage(ImageSource& source, RowSink& sink, const PngFastPathLimits& limits) {
  WholePng png(source, limits);
  return png.decode(sink);
}

uint64_t pngWholeImageMemory(const ImageSource& source, const uint8_t* fields, uint64_t imageData) {
  PngHeader header;
  if (!readPngHeader(fields, header)) return 0;
  uint64_t inflatedBytes = 0;
  pngPassesOf(header, inflatedBytes);
  const uint64_t held = heldBytes(header, inflatedBytes, imageData, 1);
  return inflatedBytes > 0 && held <= std::min(source.budget().memory, kLargestHeld) && held < SIZE_MAX / 2 ? held
                                                                                                               : 0;
}

}  // namespace glimmark
