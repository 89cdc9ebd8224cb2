// PBM, PGM and PPM (P1 ... P6), read without a library, with Netpbm's header rules: tokens
// separated by white space and `#` comments, then exactly one white-space byte before
// binary data. Samples are scaled from 0 ... maxval to 0 ... 255 with rounding; 16-bit
// binary samples are big-endian. Bitmaps and gray maps give 1 channel, pixmaps 3.
//
// Binary rows sit at fixed offsets, so only the rows the sink wants are read, unless the
// maxval leaves room for samples above it: such a sample makes the file unreadable, so
// then every row is read to check it. Plain (ASCII) files are parsed to the end for the
// same reason. Binary rows are read in bands of about 64 KB (one row when a row is larger)
// and only the columns the sink reads are scaled; plain files hold one row at a time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "decoder.h"
#include "formats/format_allowances.h"

namespace glimmark {

bool isPnm(const uint8_t* head, size_t size) { return size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6'; }

namespace {

constexpr size_t kReadBufferSize = 65536;
constexpr uint64_t kBandBytes = 65536;
constexpr uint32_t kLargestMaxval = 65535;
// Header numbers saturate here: far above any acceptable value, far below overflow.
constexpr uint64_t kNumberCeiling = uint64_t{1} << 40;

// (v * 255 + maxval / 2) div maxval, for v <= 65535, as a multiplication: the numerator
// is below 2^24, and with the reciprocal rounded up to 40 fraction bits the excess it adds
// stays below 2^40 / maxval, too little to carry the quotient over an integer.
class SampleScale {
 public:
  explicit SampleScale(uint32_t maxval)
      : half_(maxval / 2), reciprocal_(((uint64_t{1} << 40) + maxval - 1) / maxval) {}
  uint8_t operator()(uint32_t v) const {
    return static_cast<uint8_t>(((uint64_t{v} * 255 + half_) * reciprocal_) >> 40);
  }

 private:
  uint32_t half_;
  uint64_t reciprocal_;
};

// The largest of `count` bytes, and of `count` big-endian 16-bit values. Reductions
// without an early exit vectorise; kept out of line because GCC 12 leaves them scalar
// once they are inlined into the decoder's row loop.
[[gnu::noinline]] uint32_t largestByte(const uint8_t* bytes, size_t count) {
  uint8_t largest = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, bytes[i]);
  return largest;
}

[[gnu::noinline]] uint32_t largestBigEndian16(const uint8_t* bytes, size_t count) {
  uint16_t largest = 0;
  for (size_t i = 0; i < count; ++i) {
    largest = std::max(largest, static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]));
  }
  return largest;
}

// Sample indices first ... end - 1 of a row.
struct SampleRun {
  size_t first, end;
};

bool isWhiteSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

class PnmDecoder {
 public:
  PnmDecoder(ImageSource& source, RowSink& sink) : source_(source), sink_(sink), buffer_(kReadBufferSize) {}

  DecodeStatus decode();

 private:
  int peekByte();
  int nextByte() {
    const int c = peekByte();
    if (c >= 0) {
      ++next_;
      ++consumed_;
    }
    return c;
  }
  // Skips white space and comments, each comment running to the end of its line.
  void skipSeparators();
  // A decimal number that ends at white space, a comment or the end of the file.
  bool readNumber(uint64_t& value);
  // The single white-space byte that ends the header of a binary file; a comment there
  // ends with its line break, which then counts as that byte.
  bool endBinaryHeader();

  DecodeStatus decodeBinary();
  DecodeStatus decodePlain();
  // Whether every sample of `rows` stored binary rows is at most maxval.
  bool withinMaxval(const uint8_t* stored, size_t rows) const;
  // Converts the samples of one stored binary row that the sink reads.
  void convertBinaryRow(const uint8_t* stored, uint8_t* samples) const;

  ImageSource& source_;
  RowSink& sink_;
  std::vector<uint8_t> buffer_;
  size_t next_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;  // bytes of the file taken through the buffer
  uint64_t fileSize_ = 0;

  char kind_ = 0;  // '1' ... '6'
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint32_t maxval_ = 1;
  int channels_ = 1;
  uint64_t rowBytes_ = 0;
  SampleScale scale_{1};
  std::array<uint8_t, 256> scaled8_{};  // the scale of each 8-bit value
  std::vector<SampleRun> runs_;         // the samples the sink reads (P4: the pixels)
};

int PnmDecoder::peekByte() {
  if (next_ == end_) {
    end_ = source_.read(buffer_.data(), buffer_.size());
    next_ = 0;
    if (end_ == 0) return -1;
  }
  return buffer_[next_];
}

void PnmDecoder::skipSeparators() {
  for (;;) {
    const int c = peekByte();
    if (isWhiteSpace(c)) {
      nextByte();
    } else if (c == '#') {
      int skipped;
      do skipped = nextByte();
      while (skipped >= 0 && skipped != '\n' && skipped != '\r');
    } else {
      return;
    }
  }
}

bool PnmDecoder::readNumber(uint64_t& value) {
  skipSeparators();
  if (!isDigit(peekByte())) return false;
  value = 0;
  while (isDigit(peekByte())) {
    value = std::min(value * 10 + static_cast<uint64_t>(nextByte() - '0'), kNumberCeiling);
  }
  const int after = peekByte();
  return after < 0 || isWhiteSpace(after) || after == '#';
}

bool PnmDecoder::endBinaryHeader() {
  int c = nextByte();
  if (c == '#') {
    do c = nextByte();
    while (c >= 0 && c != '\n' && c != '\r');
  }
  return isWhiteSpace(c);
}

bool PnmDecoder::withinMaxval(const uint8_t* stored, size_t rows) const {
  const size_t count = static_cast<size_t>(rowBytes_ * rows);
  return (maxval_ <= 255 ? largestByte(stored, count) : largestBigEndian16(stored, count / 2)) <= maxval_;
}

void PnmDecoder::convertBinaryRow(const uint8_t* stored, uint8_t* samples) const {
  for (const SampleRun& run : runs_) {
    if (kind_ == '4') {
      for (size_t x = run.first; x < run.end; ++x) samples[x] = (stored[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
    } else if (maxval_ > 255) {
      for (size_t i = run.first; i < run.end; ++i) {
        samples[i] = scale_(uint32_t{stored[2 * i]} << 8 | stored[2 * i + 1]);
      }
    } else {
      for (size_t i = run.first; i < run.end; ++i) samples[i] = scaled8_[stored[i]];
    }
  }
}

DecodeStatus PnmDecoder::decodeBinary() {
  const uint64_t fileSize = fileSize_;
  const uint64_t dataOffset = consumed_;

  const uint64_t bytesPerSample = maxval_ > 255 ? 2 : 1;
  const uint64_t rowBytes =
      kind_ == '4' ? (uint64_t{width_} + 7) / 8 : uint64_t{width_} * static_cast<uint64_t>(channels_) * bytesPerSample;
  if (dataOffset > fileSize || rowBytes * height_ > fileSize - dataOffset) return DecodeStatus::Truncated;
  // A file may hold more images after this one; they buy nothing.
  source_.limitBudgetToImage(dataOffset + rowBytes * height_);
  const DecodeStatus begun = beginImage(sink_, width_, height_, channels_);
  if (begun != DecodeStatus::Ok) return begun;
  rowBytes_ = rowBytes;

  // The sink's columns as runs of samples; P4 converts pixels, the others samples.
  const size_t perPixel = kind_ == '4' ? 1 : static_cast<size_t>(channels_);
  for (const uint32_t x : sink_.columnsRead()) {
    if (x >= width_) break;
    if (runs_.empty() || runs_.back().end != x * perPixel) runs_.push_back({x * perPixel, x * perPixel});
    runs_.back().end += perPixel;
  }
  if (runs_.empty()) runs_.push_back({0, size_t{width_} * perPixel});

  const uint32_t bandRows = static_cast<uint32_t>(std::clamp<uint64_t>(kBandBytes / rowBytes, 1, height_));
  if (rowBytes * bandRows + uint64_t{width_} * channels_ > source_.budget().memory) return DecodeStatus::OverBudget;
  std::vector<uint8_t> band(static_cast<size_t>(rowBytes * bandRows));
  std::vector<uint8_t> samples(size_t{width_} * channels_);
  // Reads `rows` stored rows from row y on into the band.
  auto readRows = [&](uint32_t y, uint32_t rows) {
    return source_.readAt(dataOffset + rowBytes * y, band.data(), static_cast<size_t>(rowBytes * rows));
  };

  const bool everySampleChecked = kind_ != '4' && maxval_ != 255 && maxval_ != kLargestMaxval;
  if (everySampleChecked) {
    // nextWantedRow is asked again only once y has passed the row it named.
    uint32_t wanted = sink_.nextWantedRow(0);
    for (uint32_t y = 0; y < height_;) {
      const uint32_t rows = std::min(bandRows, height_ - y);
      if (!readRows(y, rows)) return DecodeStatus::Truncated;
      if (!withinMaxval(band.data(), rows)) return DecodeStatus::Corrupt;
      for (uint32_t r = 0; r < rows; ++r, ++y) {
        if (y > wanted) wanted = sink_.nextWantedRow(y);
        if (y != wanted) continue;
        convertBinaryRow(band.data() + rowBytes * r, samples.data());
        sink_.putRow(y, samples.data());
      }
    }
    return DecodeStatus::Ok;
  }
  // Wanted rows that follow each other are read together.
  for (uint32_t y = sink_.nextWantedRow(0); y < height_;) {
    uint32_t rows = 1;
    while (rows < bandRows && y + rows < height_ && sink_.nextWantedRow(y + rows) == y + rows) ++rows;
    if (!readRows(y, rows)) return DecodeStatus::Truncated;
    for (uint32_t r = 0; r < rows; ++r) {
      convertBinaryRow(band.data() + rowBytes * r, samples.data());
      sink_.putRow(y + r, samples.data());
    }
    y = sink_.nextWantedRow(y + rows);
  }
  return DecodeStatus::Ok;
}

DecodeStatus PnmDecoder::decodePlain() {
  // Each sample takes a byte at least, and bar P1's digits a separator too: a file too
  // short for that is refused before a row is allocated.
  const size_t count = size_t{width_} * channels_;
  const uint64_t sampleCount = uint64_t{count} * height_;
  const uint64_t fewestBytes = kind_ == '1' ? sampleCount : 2 * sampleCount - 1;
  if (consumed_ > fileSize_ || fewestBytes > fileSize_ - consumed_) return DecodeStatus::Truncated;
  if (count > source_.budget().memory) return DecodeStatus::OverBudget;
  const DecodeStatus begun = beginImage(sink_, width_, height_, channels_);
  if (begun != DecodeStatus::Ok) return begun;
  std::vector<uint8_t> samples(count);
  for (uint32_t y = 0; y < height_; ++y) {
    for (size_t i = 0; i < count; ++i) {
      if (kind_ == '1') {
        // One digit per pixel, with or without white space between them.
        skipSeparators();
        const int digit = nextByte();
        if (digit < 0) return DecodeStatus::Truncated;
        if (digit != '0' && digit != '1') return DecodeStatus::Corrupt;
        samples[i] = digit == '1' ? 0 : 255;
      } else {
        uint64_t v = 0;
        if (!readNumber(v)) return peekByte() < 0 ? DecodeStatus::Truncated : DecodeStatus::Corrupt;
        if (v > maxval_) return DecodeStatus::Corrupt;
        samples[i] = scale_(static_cast<uint32_t>(v));
      }
    }
    if (sink_.nextWantedRow(y) == y) sink_.putRow(y, samples.data());
  }
  return DecodeStatus::Ok;
}

DecodeStatus PnmDecoder::decode() {
  fileSize_ = source_.size();
  if (nextByte() != 'P') return DecodeStatus::NotAnImage;
  const int kind = nextByte();
  if (kind < '1' || kind > '6') return DecodeStatus::NotAnImage;
  kind_ = static_cast<char>(kind);
  const int afterMagic = peekByte();
  if (!isWhiteSpace(afterMagic) && afterMagic != '#') return DecodeStatus::NotAnImage;

  // A header that stops where a number is due is cut short; any other break is corrupt.
  const auto headerFailure = [&] { return peekByte() < 0 ? DecodeStatus::Truncated : DecodeStatus::Corrupt; };
  uint64_t width = 0, height = 0;
  if (!readNumber(width) || !readNumber(height)) return headerFailure();
  const bool bitmap = kind_ == '1' || kind_ == '4';
  if (!bitmap) {
    uint64_t maxval = 0;
    if (!readNumber(maxval)) return headerFailure();
    if (maxval < 1 || maxval > kLargestMaxval) return DecodeStatus::Corrupt;
    maxval_ = static_cast<uint32_t>(maxval);
  }
  if (!sizeWithinLimits(width, height)) return DecodeStatus::TooLarge;
  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  channels_ = kind_ == '3' || kind_ == '6' ? 3 : 1;

  if (!bitmap) {
    scale_ = SampleScale(maxval_);
    for (uint32_t v = 0; v < scaled8_.size(); ++v) scaled8_[v] = scale_(v);
  }
  if (kind_ >= '4') {
    if (!endBinaryHeader()) return headerFailure();
    return decodeBinary();
  }
  return decodePlain();
}

}  // namespace

DecodeStatus decodePnm(ImageSource& source, RowSink& sink) {
  source.setAllowances(kPnmAllowances.memory, kPnmAllowances.work);
  PnmDecoder decoder(source, sink);
  return decoder.decode();
}

}  // namespace glimmark
