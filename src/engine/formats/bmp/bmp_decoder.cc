// BMP, read without a library. Headers: OS/2 1.x (12 bytes), BITMAPINFOHEADER (40), its
// V2 to V5 extensions (52, 56, 108, 124) and OS/2 2.x (64, whose first 40 bytes read the
// same way). Pixels: 1, 4, 8 bits through a palette, 16 and 32 bits through colour masks,
// 24 bits as B, G, R; RLE8 and RLE4. Every file gives 3 channels.
//
// Uncompressed rows sit at fixed offsets, so only the rows the sink wants are read, one
// seek each. The exception is a palette shorter than the bit count can address: an index
// past it makes the whole file unreadable, so then every row is read to check it. RLE has
// to be decoded from the start, but only one row of indices is ever held.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "byte_order.h"
#include "decoder.h"
#include "formats/format_allowances.h"

namespace glimmark {

bool isBmp(const uint8_t* head, size_t size) { return size >= 2 && head[0] == 'B' && head[1] == 'M'; }

namespace {

constexpr uint64_t kFileHeaderSize = 14;
constexpr size_t kLargestInfoHeader = 124;
constexpr size_t kRleBufferSize = 16384;

enum Compression : uint32_t {
  kNone = 0,
  kRle8 = 1,
  kRle4 = 2,
  kBitfields = 3,
  kAlphaBitfields = 6,
};

struct Rgb {
  uint8_t r, g, b;
};

// One colour of a 16- or 32-bit pixel: a contiguous run of mask bits, scaled to 0 ... 255
// with rounding.
class ColourField {
 public:
  bool setMask(uint32_t mask) {
    mask_ = mask;
    shift_ = 0;
    largest_ = 0;
    if (mask == 0) return true;  // an absent colour reads as 0
    while (((mask >> shift_) & 1u) == 0) ++shift_;
    const uint64_t run = mask >> shift_;
    if ((run & (run + 1)) != 0) return false;
    largest_ = run;
    return true;
  }

  uint8_t scale(uint32_t pixel) const {
    if (largest_ == 0) return 0;
    const uint64_t v = (pixel & mask_) >> shift_;
    return static_cast<uint8_t>((v * 255 + largest_ / 2) / largest_);
  }

 private:
  uint32_t mask_ = 0;
  int shift_ = 0;
  uint64_t largest_ = 0;  // 2^bits - 1
};

class BmpDecoder {
 public:
  BmpDecoder(ImageSource& source, RowSink& sink) : source_(source), sink_(sink) {}

  DecodeStatus decode();

 private:
  DecodeStatus readHeaders();
  DecodeStatus readPalette(uint64_t offset, uint64_t count, size_t entrySize);
  bool readAt(uint64_t offset, uint8_t* out, size_t size) { return source_.readAt(offset, out, size); }
  bool setColourMasks(uint32_t red, uint32_t green, uint32_t blue) {
    return fields_[0].setMask(red) && fields_[1].setMask(green) && fields_[2].setMask(blue);
  }
  int nextRleByte();

  // Turns one stored row into R, G, B; `rgb` may be null when the row only needs checking.
  // False when a palette index is past the palette.
  bool convertRow(const uint8_t* stored, uint8_t* rgb) const;
  DecodeStatus decodeUncompressed();
  DecodeStatus decodeRle();

  ImageSource& source_;
  RowSink& sink_;
  uint64_t fileSize_ = 0;

  uint32_t width_ = 0;
  uint32_t height_ = 0;
  bool topDown_ = false;
  unsigned bits_ = 0;
  uint32_t compression_ = kNone;
  uint64_t dataOffset_ = 0;
  std::vector<Rgb> palette_;
  ColourField fields_[3];  // red, green, blue

  std::vector<uint8_t> rleBuffer_;
  size_t rleNext_ = 0;
  size_t rleEnd_ = 0;
};

DecodeStatus BmpDecoder::readPalette(uint64_t offset, uint64_t count, size_t entrySize) {
  const uint64_t present = offset < fileSize_ ? (fileSize_ - offset) / entrySize : 0;
  count = std::min(count, present);
  if (count == 0) return DecodeStatus::Truncated;  // no pixel could be coloured
  std::vector<uint8_t> stored(count * entrySize);
  if (!readAt(offset, stored.data(), stored.size())) return DecodeStatus::Truncated;
  palette_.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* entry = &stored[i * entrySize];
    palette_[i] = {entry[2], entry[1], entry[0]};
  }
  return DecodeStatus::Ok;
}

DecodeStatus BmpDecoder::readHeaders() {
  fileSize_ = source_.size();
  uint8_t fileHeader[kFileHeaderSize + 4];
  if (!readAt(0, fileHeader, sizeof fileHeader)) return DecodeStatus::Truncated;
  if (fileHeader[0] != 'B' || fileHeader[1] != 'M') return DecodeStatus::NotAnImage;
  dataOffset_ = le32(fileHeader + 10);
  const uint32_t headerSize = le32(fileHeader + 14);

  // The header with its own size field, so that offsets below count from its first byte.
  uint8_t header[kLargestInfoHeader];
  switch (headerSize) {
    case 12: case 40: case 52: case 56: case 64: case 108: case 124: break;
    default: return DecodeStatus::Unsupported;
  }
  if (!readAt(kFileHeaderSize, header, headerSize)) return DecodeStatus::Truncated;
  const uint64_t headerEnd = kFileHeaderSize + headerSize;

  uint64_t paletteCount = 0;
  size_t paletteEntrySize = 4;
  if (headerSize == 12) {
    width_ = le16(header + 4);
    height_ = le16(header + 6);
    bits_ = le16(header + 10);
    paletteEntrySize = 3;
    if (bits_ <= 8) {
      const uint64_t room = dataOffset_ > headerEnd ? (dataOffset_ - headerEnd) / 3 : 0;
      paletteCount = std::min<uint64_t>(uint64_t{1} << bits_, room);
    }
  } else {
    const int64_t width = static_cast<int32_t>(le32(header + 4));
    int64_t height = static_cast<int32_t>(le32(header + 8));
    if (width <= 0 || height == 0) return DecodeStatus::TooLarge;
    topDown_ = height < 0;
    if (topDown_) height = -height;
    if (height > UINT32_MAX) return DecodeStatus::TooLarge;
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    bits_ = le16(header + 14);
    compression_ = le32(header + 16);
    if (bits_ <= 8) {
      const uint32_t coloursUsed = le32(header + 32);
      const uint64_t addressable = uint64_t{1} << bits_;
      paletteCount = coloursUsed == 0 ? addressable : std::min<uint64_t>(coloursUsed, addressable);
    }
  }
  if (!sizeWithinLimits(width_, height_)) return DecodeStatus::TooLarge;
  if (bits_ != 1 && bits_ != 4 && bits_ != 8 && bits_ != 16 && bits_ != 24 && bits_ != 32) {
    return DecodeStatus::Unsupported;
  }

  switch (compression_) {
    case kNone:
      if (bits_ == 16) setColourMasks(0x7C00, 0x03E0, 0x001F);
      break;
    case kRle8:
    case kRle4:
      if (bits_ != (compression_ == kRle8 ? 8u : 4u) || topDown_) return DecodeStatus::Corrupt;
      break;
    case kBitfields:
    case kAlphaBitfields: {
      if (bits_ != 16 && bits_ != 32) return DecodeStatus::Corrupt;
      // A 40-byte header is followed by the masks (ALPHABITFIELDS adds a fourth, alpha,
      // left unread); every longer one holds them itself, from offset 40.
      uint8_t masks[12];
      if (headerSize == 40) {
        if (!readAt(headerEnd, masks, sizeof masks)) return DecodeStatus::Truncated;
      } else {
        std::copy(header + 40, header + 52, masks);
      }
      if (!setColourMasks(le32(masks), le32(masks + 4), le32(masks + 8))) return DecodeStatus::Corrupt;
      break;
    }
    default:
      return DecodeStatus::Unsupported;
  }

  return bits_ > 8 ? DecodeStatus::Ok : readPalette(headerEnd, paletteCount, paletteEntrySize);
}

bool BmpDecoder::convertRow(const uint8_t* stored, uint8_t* rgb) const {
  const size_t colours = palette_.size();
  switch (bits_) {
    case 1:
    case 4:
    case 8: {
      const unsigned perByte = 8 / bits_;
      const unsigned lowMask = (1u << bits_) - 1;
      for (uint32_t x = 0; x < width_; ++x) {
        // The leftmost pixel sits in the most significant bits.
        const unsigned shift = (perByte - 1 - x % perByte) * bits_;
        const unsigned index = (stored[x / perByte] >> shift) & lowMask;
        if (index >= colours) return false;
        if (rgb != nullptr) {
          const Rgb& c = palette_[index];
          rgb[3 * size_t{x}] = c.r;
          rgb[3 * size_t{x} + 1] = c.g;
          rgb[3 * size_t{x} + 2] = c.b;
        }
      }
      return true;
    }
    case 16:
      for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t pixel = le16(stored + 2 * size_t{x});
        for (int c = 0; c < 3; ++c) rgb[3 * size_t{x} + c] = fields_[c].scale(pixel);
      }
      return true;
    case 24:
      for (uint32_t x = 0; x < width_; ++x) {
        const uint8_t* p = stored + 3 * size_t{x};
        rgb[3 * size_t{x}] = p[2];
        rgb[3 * size_t{x} + 1] = p[1];
        rgb[3 * size_t{x} + 2] = p[0];
      }
      return true;
    case 32:
      for (uint32_t x = 0; x < width_; ++x) {
        const uint8_t* p = stored + 4 * size_t{x};
        if (compression_ == kNone) {
          rgb[3 * size_t{x}] = p[2];
          rgb[3 * size_t{x} + 1] = p[1];
          rgb[3 * size_t{x} + 2] = p[0];
        } else {
          const uint32_t pixel = le32(p);
          for (int c = 0; c < 3; ++c) rgb[3 * size_t{x} + c] = fields_[c].scale(pixel);
        }
      }
      return true;
    default:
      return false;
  }
}

DecodeStatus BmpDecoder::decodeUncompressed() {
  const uint64_t rowBits = uint64_t{width_} * bits_;
  const uint64_t rowBytes = (rowBits + 7) / 8;
  const uint64_t stride = (rowBits + 31) / 32 * 4;
  // The last row may do without its padding.
  const uint64_t arrayBytes = stride * (height_ - 1) + rowBytes;
  if (dataOffset_ > fileSize_ || arrayBytes > fileSize_ - dataOffset_) return DecodeStatus::Truncated;
  source_.limitBudgetToImage(dataOffset_ + arrayBytes);
  if (rowBytes + uint64_t{width_} * 3 > source_.budget().memory) return DecodeStatus::OverBudget;
  const DecodeStatus begun = beginImage(sink_, width_, height_, 3);
  if (begun != DecodeStatus::Ok) return begun;

  std::vector<uint8_t> stored(rowBytes);
  std::vector<uint8_t> rgb(size_t{width_} * 3);
  auto rowOffset = [&](uint32_t y) { return dataOffset_ + stride * (topDown_ ? y : height_ - 1 - y); };

  const bool everyIndexChecked = bits_ <= 8 && palette_.size() < (size_t{1} << bits_);
  if (everyIndexChecked) {
    // In file order, so that the reads stay sequential.
    for (uint32_t fileRow = 0; fileRow < height_; ++fileRow) {
      const uint32_t y = topDown_ ? fileRow : height_ - 1 - fileRow;
      if (!readAt(rowOffset(y), stored.data(), stored.size())) return DecodeStatus::Truncated;
      const bool wanted = sink_.nextWantedRow(y) == y;
      if (!convertRow(stored.data(), wanted ? rgb.data() : nullptr)) return DecodeStatus::Corrupt;
      if (wanted) sink_.putRow(y, rgb.data());
    }
    return DecodeStatus::Ok;
  }
  for (uint32_t y = sink_.nextWantedRow(0); y < height_; y = sink_.nextWantedRow(y + 1)) {
    if (!readAt(rowOffset(y), stored.data(), stored.size())) return DecodeStatus::Truncated;
    if (!convertRow(stored.data(), rgb.data())) return DecodeStatus::Corrupt;
    sink_.putRow(y, rgb.data());
  }
  return DecodeStatus::Ok;
}

int BmpDecoder::nextRleByte() {
  if (rleNext_ == rleEnd_) {
    rleEnd_ = source_.read(rleBuffer_.data(), rleBuffer_.size());
    rleNext_ = 0;
    if (rleEnd_ == 0) return -1;
  }
  return rleBuffer_[rleNext_++];
}

DecodeStatus BmpDecoder::decodeRle() {
  if (dataOffset_ >= fileSize_) return DecodeStatus::Truncated;
  // A few RLE bytes can describe a row of any width (an end of bitmap leaves every pixel at
  // index 0), and a row takes 4 bytes a pixel here.
  if (uint64_t{width_} * 4 > source_.budget().memory) return DecodeStatus::OverBudget;
  const DecodeStatus begun = beginImage(sink_, width_, height_, 3);
  if (begun != DecodeStatus::Ok) return begun;
  source_.seek(dataOffset_);
  rleBuffer_.resize(kRleBufferSize);

  const bool fourBits = compression_ == kRle4;
  const size_t colours = palette_.size();
  std::vector<uint8_t> indices(width_, 0);
  std::vector<uint8_t> rgb(size_t{width_} * 3);
  bool rowTouched = false;
  uint32_t fileRow = 0;  // rows are stored bottom-up
  uint32_t x = 0;

  auto deliver = [&](uint32_t y, bool blank) {
    for (uint32_t i = 0; i < width_; ++i) {
      const Rgb& c = palette_[blank ? 0 : indices[i]];
      rgb[3 * size_t{i}] = c.r;
      rgb[3 * size_t{i} + 1] = c.g;
      rgb[3 * size_t{i} + 2] = c.b;
    }
    sink_.putRow(y, rgb.data());
  };
  // Ends the current row; the pixels it never set keep index 0.
  auto finishRow = [&]() {
    const uint32_t y = height_ - 1 - fileRow;
    if (sink_.nextWantedRow(y) == y) deliver(y, false);
    if (rowTouched) std::fill(indices.begin(), indices.end(), 0);
    rowTouched = false;
    ++fileRow;
    x = 0;
  };
  auto put = [&](unsigned index) {
    if (x >= width_) return true;  // past the end of the row: dropped
    if (index >= colours) return false;
    indices[x++] = static_cast<uint8_t>(index);
    rowTouched = true;
    return true;
  };

  while (fileRow < height_) {
    const int count = nextRleByte();
    const int value = nextRleByte();
    if (value < 0) {
      // The end marker may be missing once every pixel is there; the data still ended
      // before the format says they do.
      if (fileRow + 1 == height_ && x == width_) {
        finishRow();
        sink_.warn(Damage::Truncated, "BMP: the RLE data end without an end marker");
        return DecodeStatus::Ok;
      }
      return DecodeStatus::Truncated;
    }
    if (count > 0) {
      for (int i = 0; i < count; ++i) {
        const unsigned index = fourBits ? (i % 2 == 0 ? value >> 4 : value & 0x0F) : value;
        if (!put(index)) return DecodeStatus::Corrupt;
      }
      continue;
    }
    switch (value) {
      case 0:  // end of line
        finishRow();
        break;
      case 1: {  // end of bitmap: every row left takes index 0
        finishRow();
        if (fileRow >= height_) return DecodeStatus::Ok;
        const uint32_t lastBlank = height_ - 1 - fileRow;
        for (uint32_t y = sink_.nextWantedRow(0); y <= lastBlank; y = sink_.nextWantedRow(y + 1)) deliver(y, true);
        return DecodeStatus::Ok;
      }
      case 2: {  // delta: right and up, over pixels that take index 0
        const int right = nextRleByte();
        const int up = nextRleByte();
        if (up < 0) return DecodeStatus::Truncated;
        const uint32_t column = x;
        for (int row = 0; row < up && fileRow < height_; ++row) finishRow();
        if (fileRow >= height_) return DecodeStatus::Ok;
        x = std::min<uint32_t>(column + static_cast<uint32_t>(right), width_);
        break;
      }
      default: {  // a literal run, padded to an even number of bytes
        const int pixels = value;
        const int bytes = fourBits ? (pixels + 1) / 2 : pixels;
        int byte = 0;
        for (int i = 0; i < pixels; ++i) {
          if (!fourBits || i % 2 == 0) {
            byte = nextRleByte();
            if (byte < 0) return DecodeStatus::Truncated;
          }
          const unsigned index = fourBits ? (i % 2 == 0 ? byte >> 4 : byte & 0x0F) : byte;
          if (!put(index)) return DecodeStatus::Corrupt;
        }
        if (bytes % 2 != 0 && nextRleByte() < 0) return DecodeStatus::Truncated;
        break;
      }
    }
  }
  return DecodeStatus::Ok;
}

DecodeStatus BmpDecoder::decode() {
  source_.setAllowances(kBmpAllowances.memory, kBmpAllowances.work);
  const DecodeStatus headers = readHeaders();
  if (headers != DecodeStatus::Ok) return headers;
  return compression_ == kRle8 || compression_ == kRle4 ? decodeRle() : decodeUncompressed();
}

}  // namespace

DecodeStatus decodeBmp(ImageSource& source, RowSink& sink) {
  BmpDecoder decoder(source, sink);
  return decoder.decode();
}

}  // namespace glimmark
