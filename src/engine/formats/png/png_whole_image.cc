#include "png_whole_image.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "large_buffer.h"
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
// libdeflate's decompressor, and the small buffers of one decode, as the budget counts them.
constexpr uint64_t kWorkingMemory = 64 * 1024;
// What may follow the image's last compressed byte in the stream before its Adler-32: the end of
// block code and padding, an empty block or two of a flush. libpng's read that holds the checksum
// must hold this much before it for the check to fall in the last row (png_fast_path.h).
constexpr uint64_t kStreamTail = 64;
// zlib's header and its Adler-32 trailer around the deflate data.
constexpr uint64_t kZlibHeader = 2, kZlibTrailer = 4;


bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

uint32_t chunkCrc(const uint8_t* type, const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(libdeflate_crc32(libdeflate_crc32(0, type, 4), data, size));
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Adam7's passes (first column, column step, first row, row step), and the pass of each pixel
// of an 8 x 8 tile, by row and column.
constexpr uint32_t kAdam7[7][4] = {{0, 8, 0, 8}, {4, 8, 0, 8}, {0, 4, 4, 8}, {2, 4, 0, 4},
                                   {0, 2, 2, 4}, {1, 2, 0, 2}, {0, 1, 1, 2}};
constexpr uint8_t kPassOf[8][8] = {{0, 5, 3, 5, 1, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6}, {4, 5, 4, 5, 4, 5, 4, 5},
                                   {6, 6, 6, 6, 6, 6, 6, 6}, {2, 5, 3, 5, 2, 5, 3, 5}, {6, 6, 6, 6, 6, 6, 6, 6},
                                   {4, 5, 4, 5, 4, 5, 4, 5}, {6, 6, 6, 6, 6, 6, 6, 6}};

// The stored rows of one pass, or of the whole image when it is not interlaced.
struct Pass {
  uint32_t firstColumn = 0, columnStep = 1, firstRow = 0, rowStep = 1;
  uint32_t columns = 0, rows = 0;
  size_t rowBytes = 0;  // the filter type byte not counted
  size_t offset = 0;    // of the first row's filter type byte in the inflated data
  size_t stride() const { return rowBytes + 1; }
};

// Where the compressed data of one IDAT chunk lies in the file.
struct Span {
  uint64_t offset;
  uint32_t length;
};

// What the inflate came to: the image, a file left to libpng, or libpng's own answer.
enum class Inflated { Image, Declined, Corrupt };

class WholePng {
 public:
  WholePng(ImageSource& source, const PngFastPathLimits& limits) : source_(source), limits_(limits) {}

  std::optional<DecodeStatus> decode(RowSink& sink);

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
  Inflated inflate();
  bool filterTypesValid() const;
  bool indicesWithinPalette() const;
  DecodeStatus deliver(RowSink& sink);

  uint8_t* rowOf(const Pass& pass, uint32_t i) const { return inflated_ + pass.offset + i * pass.stride() + 1; }
  // The samples of pixel j of a stored row, as the sink takes them.
  void convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const;
  // Unfilters the rows of a pass that `needed` marks, and those they depend on, up to the byte
  // that holds pass column `lastColumn`.
  void unfilterNeeded(const Pass& pass, std::vector<uint8_t>& needed, uint32_t lastColumn);

  ImageSource& source_;
  const PngFastPathLimits limits_;

  uint32_t width_ = 0, height_ = 0;
  unsigned depth_ = 0, colourType_ = 0;
  bool interlaced_ = false;
  unsigned bitsPerPixel_ = 0, pixelBytes_ = 0;
  int channels_ = 0;  // what the sink gets

  uint8_t palette_[768] = {};
  unsigned paletteEntries_ = 0;  // those the image's depth can reach

  std::vector<Span> spans_;
  uint64_t compressedBytes_ = 0;
  std::vector<Pass> passes_;
  uint64_t inflatedBytes_ = 0;
  // The inflated image, followed by the compressed data when that has to be copied.
  LargeBuffer buffer_;
  uint8_t* inflated_ = nullptr;
  bool allUnfiltered_ = false;
};

bool WholePng::read(uint64_t offset, uint8_t* out, size_t size) {
  if (source_.memory() != nullptr) {
    std::memcpy(out, source_.memory() + offset, size);
    return true;
  }
  return source_.readAt(offset, out, size);
}

bool WholePng::readChecked(const uint8_t* type, uint64_t offset, uint8_t* out, size_t size) {
  uint8_t crc[4];
  return read(offset, out, size) && read(offset + size, crc, 4) && chunkCrc(type, out, size) == be32(crc);
}

bool WholePng::crcValid(const uint8_t* type, uint64_t offset, uint32_t size) {
  uint8_t piece[4096];
  uint32_t crc = static_cast<uint32_t>(libdeflate_crc32(0, type, 4));
  for (uint32_t done = 0; done < size;) {
    const uint32_t n = std::min<uint32_t>(size - done, sizeof piece);
    if (!read(offset + done, piece, n)) return false;
    crc = static_cast<uint32_t>(libdeflate_crc32(crc, piece, n));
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
    pass.offset = static_cast<size_t>(total);
    total += uint64_t{pass.rows} * (pass.rowBytes + 1);
    passes.push_back(pass);
  }
  return passes;
}

// What is held at once: the compressed data that is copied (all of it, unless it is read in
// place), the inflated image, a row for the sink, and a byte and a row number for each row.
uint64_t heldBytes(const ImageHeader& header, uint64_t inflatedBytes, uint64_t copiedBytes, uint64_t chunks) {
  return copiedBytes + inflatedBytes + chunks * sizeof(Span) + uint64_t{header.width} * 3 +
         uint64_t{header.height} * 5 + kWorkingMemory;
}

bool WholePng::readHeader(const uint8_t* fields) {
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
bool WholePng::walkChunks() {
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

bool WholePng::layOutPasses() {
  const ImageHeader header{width_, height_, depth_, colourType_, interlaced_, bitsPerPixel_};
  passes_ = passesOf(header, inflatedBytes_);
  const bool inPlace = source_.memory() != nullptr && spans_.size() == 1;
  const uint64_t held = heldBytes(header, inflatedBytes_, inPlace ? 0 : compressedBytes_, spans_.size());
  return inflatedBytes_ > 0 && held <= std::min(source_.budget().memory, kLargestHeld) && held < SIZE_MAX / 2 &&
         checksumInLastRow();
}

// Whether libpng would meet the Adler-32 within the call that reads the image's last row: when its
// last read of image data starts at the stream's start, or holds the trailer and a tail before it.
bool WholePng::checksumInLastRow() const {
  if (spans_.empty() || compressedBytes_ < kZlibHeader + kZlibTrailer) return false;
  const uint64_t lastRead = (uint64_t{spans_.back().length} - 1) % limits_.imageDataReadSize + 1;
  return compressedBytes_ - lastRead <= kZlibHeader || lastRead >= kZlibTrailer + kStreamTail;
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
    if (chunkCrc(compressed - 4, compressed, span.length) != be32(compressed + span.length)) return Inflated::Declined;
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

void WholePng::convertPixel(const uint8_t* row, uint32_t j, uint8_t* out) const {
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
  ImageHeader header;
  if (!readImageHeader(fields, header)) return 0;
  uint64_t inflatedBytes = 0;
  passesOf(header, inflatedBytes);
  const uint64_t held = heldBytes(header, inflatedBytes, imageData, 1);
  return inflatedBytes > 0 && held <= std::min(source.budget().memory, kLargestHeld) && held < SIZE_MAX / 2 ? held
                                                                                                               : 0;
}

}  // namespace glimmark
