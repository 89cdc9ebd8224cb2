#include "png_fast_path.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "png_chunks.h"
#include "png_unfilter.h"

namespace glimmark {

namespace {

using Pass = PngPass;
using Span = PngSpan;

// The inflater's state, and the small buffers of one decode, as the budget counts them.
constexpr uint64_t kWorkingMemory = sizeof(inflate_state) + 16 * 1024;
// Compressed data are read a piece at a time from a file (a buffer is read in place).
constexpr size_t kInputPiece = 64 * 1024;
// The window holds whole rows, at least two and about this many bytes. A row the sink does not
// want is unfiltered only when a later row reads it, which the window shows up to its last row;
// its last row is unfiltered in case the next window reads it. So the window spans many rows,
// for files whose rows the sink skips to be skipped, and stays within the processor's caches.
constexpr uint64_t kWindowBytes = 1024 * 1024;

thread_local uint64_t inflates = 0;

// What the stream came to: the image, a file left to libpng, or libpng's own answer.
enum class Inflated { Image, Declined, Corrupt };

// Rows of a pass in the window (a row more is kept before them: the last of the window before,
// which the first of them may read as the row above).
size_t windowRowsFor(const Pass& pass) {
  const uint64_t rows = std::max<uint64_t>(2, kWindowBytes / pass.stride());
  return static_cast<size_t>(std::min<uint64_t>(rows, pass.rows));
}

class FastPng : PngChunks {
 public:
  FastPng(ImageSource& source, const PngFastPathLimits& limits) : PngChunks(source, limits) {}

  std::optional<DecodeStatus> decode(RowSink& sink, bool& sinkBegun);

 private:
  bool layOutPasses();
  bool zlibHeaderValid();
  // Chooses what to keep of the sink's rows; false when that is more than the fast path holds.
  bool planSamples(RowSink& sink);

  // The stream, a window at a time: false (with `outcome_` set) when it stops.
  bool nextInput();
  bool fill(uint8_t* out, size_t size);
  Inflated finishStream();
  bool streamPass(size_t p);
  void keepSamples(size_t p, uint32_t i, const uint8_t* row);
  bool indicesWithinPalette(const Pass& pass, const uint8_t* row) const;
  void deliver(RowSink& sink);

  bool checkIndices_ = false;  // a palette shorter than the depth can index: every pixel is checked

  std::vector<Pass> passes_;
  uint64_t inflatedBytes_ = 0;

  // The sink's rows and columns, and the samples kept of them: wanted row k's, column by column.
  std::vector<uint32_t> wanted_, columns_;
  std::vector<uint8_t> kept_;
  // For each pass: its columns the sink reads (index into columns_, pass column), how far its
  // rows are unfiltered, and the index in wanted_ of each of its rows' image row, or -1.
  struct PassPlan {
    std::vector<std::pair<uint32_t, uint32_t>> columns;
    size_t unfilteredBytes = 0;
    std::vector<int32_t> keptRow;
    uint32_t lastNeeded = 0;  // rows at and past it need not be unfiltered
  };
  std::vector<PassPlan> plans_;

  // The inflater and its input: the span being read, how much of it has gone in, its CRC so far.
  std::unique_ptr<inflate_state> state_;
  std::vector<uint8_t> piece_;
  size_t span_ = 0;
  uint64_t spanFed_ = 0;
  uint32_t spanCrc_ = 0;
  uint64_t headerLeft_ = kZlibHeader;
  std::vector<uint8_t> window_;
  Inflated outcome_ = Inflated::Image;
};

// What is held at once, the sink's samples aside: the inflater, a piece of input, the window of
// the pass with the widest rows, a row for the sink, and the sink's row numbers and each pass's
// record of them.
uint64_t heldBytes(const std::vector<Pass>& passes, uint32_t width, uint32_t height) {
  uint64_t window = 0;
  for (const Pass& pass : passes) {
    if (pass.rows > 0) window = std::max<uint64_t>(window, (windowRowsFor(pass) + 1) * uint64_t{pass.stride()});
  }
  return kWorkingMemory + kInputPiece + window + uint64_t{width} * 3 + uint64_t{height} * 8;
}

bool FastPng::layOutPasses() {
  const PngHeader header = this->header();
  passes_ = pngPassesOf(header, inflatedBytes_);
  checkIndices_ = colourType_ == 3 && paletteEntries_ < (1u << depth_);
  return inflatedBytes_ > 0 && heldBytes(passes_, width_, height_) <= source_.budget().memory && checksumInLastRow();
}

// zlib's header as zlib checks it: deflate, a window of at most 32 KiB, no preset dictionary. Its
// two bytes may lie in two chunks.
bool FastPng::zlibHeaderValid() {
  uint8_t header[2];
  size_t got = 0;
  for (const Span& span : spans_) {
    const size_t n = std::min<size_t>(span.length, 2 - got);
    if (!read(span.offset, header + got, n)) return false;
    got += n;
    if (got == 2) break;
  }
  const unsigned method = header[0], flags = header[1];
  return got == 2 && (method & 0x0F) == 8 && method >> 4 <= 7 && (method * 256 + flags) % 31 == 0 &&
         (flags & 0x20) == 0;
}

bool FastPng::planSamples(RowSink& sink) {
  columns_ = sink.columnsRead();
  if (columns_.empty()) {
    columns_.resize(width_);
    for (uint32_t x = 0; x < width_; ++x) columns_[x] = x;
  }
  for (uint32_t y = sink.nextWantedRow(0); y < height_; y = sink.nextWantedRow(y + 1)) wanted_.push_back(y);
  const uint64_t keptBytes = uint64_t{wanted_.size()} * columns_.size() * channels_;
  const uint64_t held = heldBytes(passes_, width_, height_) + keptBytes + uint64_t{columns_.size()} * 12;
  if (keptBytes > kLargestKept || held > source_.budget().memory) return false;
  kept_.resize(static_cast<size_t>(keptBytes));

  plans_.resize(passes_.size());
  for (size_t p = 0; p < passes_.size(); ++p) {
    const Pass& pass = passes_[p];
    PassPlan& plan = plans_[p];
    if (pass.rows == 0) continue;
    uint32_t lastColumn = 0;
    for (uint32_t c = 0; c < columns_.size(); ++c) {
      const uint32_t x = columns_[c];
      if (x < pass.firstColumn || (x - pass.firstColumn) % pass.columnStep != 0) continue;
      const uint32_t j = (x - pass.firstColumn) / pass.columnStep;
      plan.columns.push_back({c, j});
      lastColumn = j;
    }
    plan.keptRow.assign(pass.rows, -1);
    if (!plan.columns.empty()) {
      for (size_t k = 0; k < wanted_.size(); ++k) {
        const uint32_t y = wanted_[k];
        if (y < pass.firstRow || (y - pass.firstRow) % pass.rowStep != 0) continue;
        const uint32_t i = (y - pass.firstRow) / pass.rowStep;
        plan.keptRow[i] = static_cast<int32_t>(k);
        plan.lastNeeded = i + 1;
      }
    }
    // No filter reads to the right, so a row is unfiltered only up to the last column read.
    plan.unfilteredBytes = std::min(pass.rowBytes, (size_t{lastColumn + 1} * bitsPerPixel_ + 7) / 8);
    if (checkIndices_) {
      plan.unfilteredBytes = pass.rowBytes;
      plan.lastNeeded = pass.rows;
    }
  }
  return true;
}

// Hands igzip the next piece of compressed data, checking each chunk's CRC once it has all gone in.
bool FastPng::nextInput() {
  static const uint8_t kType[4] = {'I', 'D', 'A', 'T'};
  while (span_ < spans_.size() && spanFed_ == spans_[span_].length) {
    const Span& done = spans_[span_];
    uint8_t stored[4];
    if (!read(done.offset + done.length, stored, 4) || spanCrc_ != be32(stored)) {
      outcome_ = Inflated::Declined;  // libpng refuses it for its CRC, in its own time
      return false;
    }
    ++span_;
    spanFed_ = 0;
    spanCrc_ = crc32_gzip_refl(0, kType, 4);
  }
  if (span_ == spans_.size()) return false;
  const Span& span = spans_[span_];
  const size_t n = source_.memory() != nullptr ? static_cast<size_t>(span.length - spanFed_)
                                               : std::min<size_t>(span.length - spanFed_, kInputPiece);
  uint8_t* in = nullptr;
  if (source_.memory() != nullptr) {
    in = const_cast<uint8_t*>(source_.memory() + span.offset + spanFed_);
  } else {
    if (!source_.readAt(span.offset + spanFed_, piece_.data(), n)) {
      outcome_ = Inflated::Declined;
      return false;
    }
    in = piece_.data();
  }
  spanCrc_ = crc32_gzip_refl(spanCrc_, in, n);
  spanFed_ += n;
  // zlib's header, checked before the stream began, is not igzip's to read.
  const size_t header = static_cast<size_t>(std::min<uint64_t>(headerLeft_, n));
  headerLeft_ -= header;
  state_->next_in = in + header;
  state_->avail_in = static_cast<uint32_t>(n - header);
  return true;
}

bool brokenStream(int result) {
  return result == ISAL_INVALID_BLOCK || result == ISAL_INVALID_SYMBOL || result == ISAL_INVALID_LOOKBACK ||
         result == ISAL_INCORRECT_CHECKSUM;
}

// Inflates exactly `size` bytes into `out`.
bool FastPng::fill(uint8_t* out, size_t size) {
  state_->next_out = out;
  state_->avail_out = static_cast<uint32_t>(size);
  bool inputLeft = true;
  while (state_->avail_out > 0) {
    if (state_->block_state == ISAL_BLOCK_FINISH) {
      outcome_ = Inflated::Corrupt;  // the stream ends before the image
      return false;
    }
    if (state_->avail_in == 0 && inputLeft && !nextInput()) {
      if (outcome_ != Inflated::Image) return false;
      inputLeft = false;  // what igzip holds may still give some
    }
    const uint8_t* before = state_->next_out;
    const int result = isal_inflate(state_.get());
    // Data that break deflate's rules, a wrong Adler-32: libpng stops at either.
    if (brokenStream(result)) {
      outcome_ = Inflated::Corrupt;
      return false;
    }
    if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT && result != ISAL_OUT_OVERFLOW) {
      outcome_ = Inflated::Declined;
      return false;
    }
    if (!inputLeft && state_->next_out == before && state_->avail_out > 0) {
      outcome_ = Inflated::Corrupt;  // the data end before the image
      return false;
    }
  }
  return true;
}

// After the image's last byte: the stream must end there, with its Adler-32, and the data with it.
Inflated FastPng::finishStream() {
  uint8_t spare[64];
  bool inputLeft = true;
  while (state_->block_state != ISAL_BLOCK_FINISH) {
    state_->next_out = spare;
    state_->avail_out = sizeof spare;
    const int result = isal_inflate(state_.get());
    // A stream that goes on past the image libpng reads on, and may take.
    if (state_->next_out != spare) return Inflated::Declined;
    if (brokenStream(result)) return Inflated::Corrupt;
    if (result != ISAL_DECOMP_OK && result != ISAL_END_INPUT) return Inflated::Declined;
    if (state_->block_state == ISAL_BLOCK_FINISH) break;
    if (state_->avail_in > 0) continue;
    if (!inputLeft) return Inflated::Corrupt;  // cut inside the Adler-32
    if (!nextInput()) {
      if (outcome_ != Inflated::Image) return outcome_;
      inputLeft = false;
    }
  }
  // Bytes after the stream, in its last piece (some still in igzip's bit buffer) or in later chunks.
  if (state_->avail_in > 0 || state_->read_in_length >= 8) return Inflated::Declined;
  if (nextInput() || outcome_ != Inflated::Image) return Inflated::Declined;
  return Inflated::Image;
}

void FastPng::keepSamples(size_t p, uint32_t i, const uint8_t* row) {
  const PassPlan& plan = plans_[p];
  const int32_t k = plan.keptRow[i];
  if (k < 0) return;
  uint8_t* out = &kept_[static_cast<size_t>(k) * columns_.size() * channels_];
  for (const auto& [c, j] : plan.columns) convertPixel(row, j, out + static_cast<size_t>(c) * channels_);
}

bool FastPng::indicesWithinPalette(const Pass& pass, const uint8_t* row) const {
  if (depth_ == 8) return *std::max_element(row, row + pass.columns) < paletteEntries_;
  for (uint32_t j = 0; j < pass.columns; ++j) {
    const uint32_t bit = j * depth_;
    const unsigned index = (row[bit / 8] >> (8 - depth_ - bit % 8)) & ((1u << depth_) - 1);
    if (index >= paletteEntries_) return false;
  }
  return true;
}

// One pass's rows, a window at a time. Slot 0 of the window holds the last row of the window
// before, unfiltered when a later row may read it; the window's rows follow it.
bool FastPng::streamPass(size_t p) {
  const Pass& pass = passes_[p];
  const PassPlan& plan = plans_[p];
  const size_t stride = pass.stride();
  const size_t slots = windowRowsFor(pass);
  std::vector<uint8_t> needed(slots + 1);
  for (uint32_t first = 0; first < pass.rows;) {
    const size_t count = std::min<size_t>(slots, pass.rows - first);
    uint8_t* rows = window_.data() + stride;  // the window's first row
    if (!fill(rows, count * stride)) return false;
    for (size_t s = 0; s < count; ++s) {
      if (rows[s * stride] > kLastPngFilter) {
        outcome_ = Inflated::Corrupt;  // libpng refuses a row of an unknown filter type when it comes to it
        return false;
      }
    }
    if (first < plan.lastNeeded) {
      // A row is unfiltered when the sink wants it or a later row needs it: Up, Average and Paeth
      // read the row above; None and Sub stand alone. The window's last row is taken as needed
      // while rows that are needed may follow it.
      for (size_t s = count; s-- > 0;) {
        const uint32_t i = first + static_cast<uint32_t>(s);
        const bool readBelow = s + 1 < count ? needed[s + 1] && rows[(s + 1) * stride] >= kFilterUp : i + 1 < plan.lastNeeded;
        needed[s] = i < plan.lastNeeded && (plan.keptRow[i] >= 0 || checkIndices_ || readBelow);
      }
      for (size_t s = 0; s < count;) {
        if (!needed[s]) {
          ++s;
          continue;
        }
        size_t end = s;
        while (end < count && needed[end]) ++end;
        if (first == 0 && s == 0) {
          unfilterRows(rows, stride, plan.unfilteredBytes, pixelBytes_, 0, end);
        } else {
          unfilterRows(window_.data(), stride, plan.unfilteredBytes, pixelBytes_, s + 1, end + 1);
        }
        for (size_t r = s; r < end; ++r) {
          const uint8_t* row = rows + r * stride + 1;
          if (checkIndices_ && !indicesWithinPalette(pass, row)) {
            outcome_ = Inflated::Declined;  // libpng overlooks a palette index past the palette
            return false;
          }
          keepSamples(p, first + static_cast<uint32_t>(r), row);
        }
        s = end;
      }
      std::memcpy(window_.data(), rows + (count - 1) * stride, stride);
    }
    first += static_cast<uint32_t>(count);
  }
  return true;
}

void FastPng::deliver(RowSink& sink) {
  const size_t keptRow = columns_.size() * channels_;
  const bool whole = columns_.size() == width_;
  std::vector<uint8_t> row(whole ? 0 : static_cast<size_t>(width_) * channels_);
  for (size_t k = 0; k < wanted_.size(); ++k) {
    const uint8_t* samples = &kept_[k * keptRow];
    if (!whole) {
      for (size_t c = 0; c < columns_.size(); ++c) {
        std::memcpy(&row[static_cast<size_t>(columns_[c]) * channels_], samples + c * channels_, channels_);
      }
      samples = row.data();
    }
    sink.putRow(wanted_[k], samples);
  }
}

std::optional<DecodeStatus> FastPng::decode(RowSink& sink, bool& sinkBegun) {
  sinkBegun = false;
  if (!walkChunks() || !layOutPasses() || !zlibHeaderValid()) return std::nullopt;
  const DecodeStatus begun = beginImage(sink, width_, height_, channels_);
  if (begun != DecodeStatus::Ok) return begun;
  sinkBegun = true;
  if (!planSamples(sink)) return std::nullopt;

  state_ = std::make_unique<inflate_state>();
  isal_inflate_init(state_.get());
  // igzip checks the Adler-32 that follows the deflate data.
  state_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
  if (source_.memory() == nullptr) piece_.resize(kInputPiece);
  static const uint8_t kType[4] = {'I', 'D', 'A', 'T'};
  spanCrc_ = crc32_gzip_refl(0, kType, 4);
  size_t largestWindow = 0;
  for (const Pass& pass : passes_) {
    if (pass.rows > 0) largestWindow = std::max(largestWindow, (windowRowsFor(pass) + 1) * pass.stride());
  }
  window_.resize(largestWindow);
  ++inflates;

  for (size_t p = 0; p < passes_.size(); ++p) {
    if (passes_[p].rows > 0 && !streamPass(p)) break;
  }
  if (outcome_ == Inflated::Image) outcome_ = finishStream();
  if (outcome_ == Inflated::Declined) return std::nullopt;
  if (outcome_ == Inflated::Corrupt) return DecodeStatus::Corrupt;
  deliver(sink);
  return DecodeStatus::Ok;
}

}  // namespace

std::optional<DecodeStatus> decodePngFast(ImageSource& source, RowSink& sink, const PngFastPathLimits& limits,
                                          bool& sinkBegun) {
  FastPng png(source, limits);
  return png.decode(sink, sinkBegun);
}

uint64_t pngFastPathMemory(const ImageSource& source, const uint8_t* fields) {
  PngHeader header;
  if (!readPngHeader(fields, header)) return 0;
  uint64_t inflatedBytes = 0;
  const std::vector<Pass> passes = pngPassesOf(header, inflatedBytes);
  const uint64_t held = heldBytes(passes, header.width, header.height);
  return inflatedBytes > 0 && held <= source.budget().memory ? held : 0;
}

uint64_t pngFastPathInflates() { return inflates; }
void countPngFastPathInflate() { ++inflates; }

}  // namespace glimmark
