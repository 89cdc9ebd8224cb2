#include "png_fast_path.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "png_unfilter.h"

namespace glimmark {

namespace {

constexpr uint32_t chunkType(const char (&name)[5]) {
  return uint32_t{uint8_t(name[0])} << 24 | uint32_t{uint8_t(name[1])} << 16 | uint32_t{uint8_t(name[2])} << 8 |
         uint32_t{uint8_t(name[3])};
}
constexpr uint32_t kIhdr = chunkType("IHDR");
constexpr uint32_t kPlte = chunkType("PLTE");
constexpr uint32_t kTrns = chunkType("tRNS");
constexpr uint32_t kIdat = chunkType("IDAT");
constexpr uint32_t kIend = chunkType("IEND");

// The format's limit on a chunk's length, which libpng enforces too.
constexpr uint32_t kLongestChunk = 0x7FFFFFFF;
// The inflater's state, and the small buffers of one decode, as the budget counts them.
constexpr uint64_t kWorkingMemory = sizeof(inflate_state) + 16 * 1024;
// Compressed data are read a piece at a time from a file (a buffer is read in place).
constexpr size_t kInputPiece = 64 * 1024;
// The window holds whole rows, at least two and about this many bytes. A row the sink does not
// want is unfiltered only when a later row reads it, which the window shows up to its last row;
// its last row is unfiltered in case the next window reads it. So the window spans many rows,
// for files whose rows the sink skips to be skipped, and stays within the processor's caches.
constexpr uint64_t kWindowBytes = 1024 * 1024;
// What may follow the image's last compressed byte in the stream before its Adler-32: the end of
// block code and padding, an empty block or two of a flush. libpng's read that holds the checksum
// must hold this much before it for the check to fall in the last row (png_fast_path.h).
constexpr uint64_t kStreamTail = 64;
// zlib's header and its Adler-32 trailer around the deflate data.
constexpr uint64_t kZlibHeader = 2, kZlibTrailer = 4;

thread_local uint64_t inflates = 0;

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t chunkCrc(const uint8_t* type, const uint8_t* data, size_t size) {
  return crc32_gzip_refl(crc32_gzip_refl(0, type, 4), data, size);
}

// Adam7's passes (first column, column step, first row, row step), and the pass of each pixel
// of an 8 x 8 tile, by row and column.
constexpr uint32_t kAdam7[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                   {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};

// The stored rows of one pass, or of the whole image when it is not interlaced.
struct Pass {
  uint32_t firstColumn = 0, columnStep = 1, firstRow = 0, rowStep = 1;
  uint32_t columns = 0, rows = 0;
  size_t rowBytes = 0;  // the filter type byte not counted
  size_t stride() const { return rowBytes + 1; }
  uint32_t imageRow(uint32_t i) const { return firstRow + i * rowStep; }
};

// Where the compressed data of one IDAT chunk lies in the file.
struct Span {
  uint64_t offset;
  uint32_t length;
};

// What the stream came to: the image, a file left to libpng, or libpng's own answer.
enum class Inflated { Image, Declined, Corrupt };

// Rows of a pass in the window (a row more is kept before them: the last of the window before,
// which the first of them may read as the row above).
size_t windowRowsFor(const Pass& pass) {
  const uint64_t rows = std::max<uint64_t>(2, kWindowBytes / pass.stride());
  return static_cast<size_t>(std::min<uint64_t>(rows, pass.rows));
}

class FastPng {
 public:
  FastPng(ImageSource& source, const PngFastPathLimits& limits) : source_(source), limits_(limits) {}

  std::optional<DecodeStatus> decode(RowSink& sink, bool& sinkBegun);

 private:
  bool read(uint64_t offset, uint8_t* out, size_t size);
  // Reads a chunk's data and its CRC, and checks the CRC.
  bool readChecked(const uint8_t* type, uint64_t offset, uint8_t* out, size_t size);
  // Whether the CRC of a chunk that is not kept is right, read a piece at a time.
  bool crcValid(const uint8_t* type, uint64_t offset, uint32_t size);
  bool walkChunks();
  bool readHeader(const uint8_t* fields);
  bool layOutPasses();
  bool checksumInLastRow() const;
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

  // The samples of pixel j of a stored row, as the sink takes them.
  void convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const;

  ImageSource& source_;
  const PngFastPathLimits limits_;

  uint32_t width_ = 0, height_ = 0;
  unsigned depth_ = 0, colourType_ = 0;
  bool interlaced_ = false;
  unsigned bitsPerPixel_ = 0, pixelBytes_ = 0;
  int channels_ = 0;  // what the sink gets

  uint8_t palette_[768] = {};
  unsigned paletteEntries_ = 0;  // those the image's depth can reach
  bool checkIndices_ = false;    // a palette shorter than the depth can index: every pixel is checked

  std::vector<Span> spans_;
  uint64_t compressedBytes_ = 0;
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

bool FastPng::read(uint64_t offset, uint8_t* out, size_t size) {
  if (source_.memory() != nullptr) {
    std::memcpy(out, source_.memory() + offset, size);
    return true;
  }
  return source_.readAt(offset, out, size);
}

bool FastPng::readChecked(const uint8_t* type, uint64_t offset, uint8_t* out, size_t size) {
  uint8_t crc[4];
  return read(offset, out, size) && read(offset + size, crc, 4) && chunkCrc(type, out, size) == be32(crc);
}

bool FastPng::crcValid(const uint8_t* type, uint64_t offset, uint32_t size) {
  uint8_t piece[4096];
  uint32_t crc = crc32_gzip_refl(0, type, 4);
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min<uint32_t>(size - done, sizeof piece);
    if (!read(offset + done, piece, n)) return false;
    crc = crc32_gzip_refl(crc, piece, n);
    done += n;
  }
  uint8_t stored[4];
  return read(offset + size, stored, 4) && crc == be32(stored);
}

// IHDR's fields, when they describe an image the fast path takes.
struct ImageHeader {
  uint32_t width = 0, height = 0;
  unsigned depth = 0, colourType = 0;
  bool interlaced = false;
  unsigned bitsPerPixel = 0;
};

bool readImageHeader(const uint8_t* fields, ImageHeader& header) {
  header.width = be32(fields);
  header.height = be32(fields + 4);
  header.depth = fields[8];
  header.colourType = fields[9];
  if (!sizeWithinLimits(header.width, header.height) || fields[10] != 0 || fields[11] != 0 || fields[12] > 1) {
    return false;
  }
  header.interlaced = fields[12] == 1;
  const unsigned depth = header.depth;
  unsigned samples = 0;
  bool depthValid = false;
  switch (header.colourType) {
    case 0:
      samples = 1;
      depthValid = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
      break;
    case 3:
      samples = 1;
      depthValid = depth == 1 || depth == 2 || depth == 4 || depth == 8;
      break;
    case 2:
    case 4:
    case 6:
      samples = header.colourType == 2 ? 3 : header.colourType == 4 ? 2 : 4;
      depthValid = depth == 8 || depth == 16;
      break;
    default:
      break;
  }
  if (!depthValid) return false;
  header.bitsPerPixel = depth * samples;
  return true;
}

// The stored rows of the image's passes (one when it is not interlaced), one after the other
// as the inflated data holds them; `total` learns their bytes, filter type bytes included.
std::vector<Pass> passesOf(const ImageHeader& header, uint64_t& total) {
  const auto rowBytes = [&](uint64_t columns) { return (columns * header.bitsPerPixel + 7) / 8; };
  std::vector<Pass> passes;
  total = 0;
  for (int p = 0; p < (header.interlaced ? 7 : 1); ++p) {
    Pass pass;
    if (header.interlaced) {
      pass.firstColumn = kAdam7[p][0];
      pass.columnStep = kAdam7[p][1];
      pass.firstRow = kAdam7[p][2];
      pass.rowStep = kAdam7[p][3];
    }
    const uint32_t width = header.width, height = header.height;
    pass.columns = width > pass.firstColumn ? (width - pass.firstColumn + pass.columnStep - 1) / pass.columnStep : 0;
    pass.rows = height > pass.firstRow ? (height - pass.firstRow + pass.rowStep - 1) / pass.rowStep : 0;
    // An empty pass stores nothing, not even filter type bytes.
    if (pass.columns == 0) pass.rows = 0;
    pass.rowBytes = static_cast<size_t>(rowBytes(pass.columns));
    total += uint64_t{pass.rows} * (pass.rowBytes + 1);
    passes.push_back(pass);
  }
  return passes;
}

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

bool FastPng::readHeader(const uint8_t* fields) {
  ImageHeader header;
  if (!readImageHeader(fields, header)) return false;
  width_ = header.width;
  height_ = header.height;
  depth_ = header.depth;
  colourType_ = header.colourType;
  interlaced_ = header.interlaced;
  bitsPerPixel_ = header.bitsPerPixel;
  pixelBytes_ = std::max(1u, bitsPerPixel_ / 8);
  channels_ = colourType_ == 0 || colourType_ == 4 ? 1 : 3;
  return true;
}

// Signature, IHDR first, PLTE and tRNS where they belong, the IDAT chunks one after the other,
// IEND; any other chunk must be ancillary, and is skipped with its CRC checked, as libpng checks it
// (and warns of a wrong one).
bool FastPng::walkChunks() {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const uint64_t size = source_.size();
  uint64_t at = source_.position();
  uint8_t signature[8];
  if (size < at || size - at < 8 || !read(at, signature, 8) || std::memcmp(signature, kSignature, 8) != 0) {
    return false;
  }
  at += 8;
  enum class Place { BeforeImageData, InImageData, AfterImageData } place = Place::BeforeImageData;
  bool haveHeader = false, havePalette = false, haveTransparency = false;
  for (;;) {
    uint8_t head[8];
    if (size - at < 12 || !read(at, head, 8)) return false;
    const uint32_t length = be32(head);
    const uint8_t* type = head + 4;
    if (length > kLongestChunk || length > size - at - 12) return false;
    if (!isLetter(type[0]) || !isLetter(type[1]) || !isLetter(type[2]) || !isLetter(type[3])) return false;
    const uint32_t kind = be32(type);
    const uint64_t data = at + 8;
    if (!haveHeader) {
      uint8_t fields[13];
      if (kind != kIhdr || length != 13 || !readChecked(type, data, fields, 13) || !readHeader(fields)) return false;
      haveHeader = true;
    } else if (kind == kIhdr) {
      return false;
    } else if (kind == kPlte) {
      if (place != Place::BeforeImageData || havePalette || colourType_ == 0 || colourType_ == 4) return false;
      if (length == 0 || length % 3 != 0 || length > sizeof palette_) return false;
      if (!readChecked(type, data, palette_, length)) return false;
      // libpng keeps only the entries the depth can index.
      paletteEntries_ = std::min(length / 3, colourType_ == 3 ? 1u << depth_ : 256u);
      havePalette = true;
    } else if (kind == kTrns) {
      // Transparency only adds an alpha channel, which is dropped; it still has to be one that
      // libpng takes without complaint.
      if (place != Place::BeforeImageData || haveTransparency) return false;
      const bool lengthValid = colourType_ == 0   ? length == 2
                               : colourType_ == 2 ? length == 6
                               : colourType_ == 3 ? havePalette && length >= 1 && length <= paletteEntries_
                                                  : false;
      uint8_t alpha[256];
      if (!lengthValid || !readChecked(type, data, alpha, length)) return false;
      haveTransparency = true;
    } else if (kind == kIdat) {
      if (place == Place::AfterImageData || (colourType_ == 3 && !havePalette)) return false;
      // Past the longest chunk, libpng still takes image data up to what the image holds.
      const uint64_t imageRows = uint64_t{height_} * ((uint64_t{width_} * bitsPerPixel_ + 7) / 8 + 1);
      if (length > limits_.longestChunk && length > imageRows) return false;
      if (length > 0) spans_.push_back({data, length});
      compressedBytes_ += length;
      place = Place::InImageData;
    } else if (kind == kIend) {
      uint8_t crc[4];
      return place != Place::BeforeImageData && length == 0 && read(data, crc, 4) &&
             chunkCrc(type, crc, 0) == be32(crc);
    } else {
      // Bit 5 of the first letter clear: a critical chunk, which no decoder may skip.
      if ((type[0] & 0x20) == 0 || length > limits_.longestChunk || !crcValid(type, data, length)) return false;
      if (place == Place::InImageData) place = Place::AfterImageData;
    }
    at = data + length + 4;
  }
}

bool FastPng::layOutPasses() {
  const ImageHeader header{width_, height_, depth_, colourType_, interlaced_, bitsPerPixel_};
  passes_ = passesOf(header, inflatedBytes_);
  checkIndices_ = colourType_ == 3 && paletteEntries_ < (1u << depth_);
  return inflatedBytes_ > 0 && heldBytes(passes_, width_, height_) <= source_.budget().memory && checksumInLastRow();
}

// Whether libpng would meet the Adler-32 within the call that reads the image's last row: when its
// last read of image data starts at the stream's start, or holds the trailer and a tail before it.
bool FastPng::checksumInLastRow() const {
  if (spans_.empty() || compressedBytes_ < kZlibHeader + kZlibTrailer) return false;
  const uint64_t lastRead = (uint64_t{spans_.back().length} - 1) % limits_.imageDataReadSize + 1;
  return compressedBytes_ - lastRead <= kZlibHeader || lastRead >= kZlibTrailer + kStreamTail;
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

void FastPng::convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const {
  if (depth_ < 8) {
    const uint32_t bit = j * depth_;
    const unsigned value = (row[bit / 8] >> (8 - depth_ - bit % 8)) & ((1u << depth_) - 1);
    if (colourType_ == 3) {
      std::memcpy(out, palette_ + 3 * value, 3);
    } else {
      out[0] = static_cast<uint8_t>(value * (255 / ((1u << depth_) - 1)));  // 0/255, 85 v, 17 v
    }
    return;
  }
  // 8 or 16 bits a sample, each sample's high byte first; alpha is the last sample.
  const uint8_t* pixel = row + static_cast<size_t>(j) * pixelBytes_;
  const unsigned sampleBytes = depth_ / 8;
  if (colourType_ == 3) {
    std::memcpy(out, palette_ + 3 * pixel[0], 3);
  } else if (channels_ == 1) {
    out[0] = pixel[0];
  } else {
    out[0] = pixel[0];
    out[1] = pixel[sampleBytes];
    out[2] = pixel[2 * sampleBytes];
  }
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
  ImageHeader header;
  if (!readImageHeader(fields, header)) return 0;
  uint64_t inflatedBytes = 0;
  const std::vector<Pass> passes = passesOf(header, inflatedBytes);
  const uint64_t held = heldBytes(passes, header.width, header.height);
  return inflatedBytes > 0 && held <= source.budget().memory ? held : 0;
}

uint64_t pngFastPathInflates() { return inflates; }
void countPngFastPathInflate() { ++inflates; }

}  // namespace glimmark
