#include "jpeg_budget.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace glimmark {

namespace {

// Bytes of the source by offset: a buffer's in place, a file's through a window of it.
class ByteWindow {
 public:
  explicit ByteWindow(ImageSource& source) : source_(source) {}

  // The byte at `offset`, or -1 past the data (or the reads).
  int at(uint64_t offset) {
    if (!load(offset)) return -1;
    return data_[offset - start_];
  }

  // Just past the last byte other than zero of those looked at so far (a buffer's are all
  // looked at); 0 when there is none.
  uint64_t pastLastNonZero() {
    if (source_.memory() != nullptr) {
      uint64_t end = source_.size();
      while (end > 0 && source_.memory()[end - 1] == 0) --end;
      return end;
    }
    return pastLastNonZero_;
  }

  // The first 0xFF at or after `offset`, or UINT64_MAX.
  uint64_t nextFF(uint64_t offset) {
    while (load(offset)) {
      const uint8_t* from = data_ + (offset - start_);
      const size_t count = static_cast<size_t>(start_ + length_ - offset);
      const void* found = std::memchr(from, 0xFF, count);
      if (found != nullptr) return offset + (static_cast<const uint8_t*>(found) - from);
      offset += count;
    }
    return UINT64_MAX;
  }

 private:
  static constexpr size_t kWindow = 64 * 1024;

  bool load(uint64_t offset) {
    if (offset >= start_ && offset < start_ + length_) return true;
    if (offset >= source_.size()) return false;
    if (source_.memory() != nullptr) {
      data_ = source_.memory();
      start_ = 0;
      length_ = source_.size();
      return true;
    }
    buffer_.resize(kWindow);
    source_.seek(offset);
    start_ = offset;
    length_ = source_.read(buffer_.data(), kWindow);
    data_ = buffer_.data();
    for (uint64_t end = length_; end > 0; --end) {
      if (data_[end - 1] != 0) {
        pastLastNonZero_ = std::max(pastLastNonZero_, start_ + end);
        break;
      }
    }
    return length_ > 0;
  }

  ImageSource& source_;
  std::vector<uint8_t> buffer_;
  const uint8_t* data_ = nullptr;
  uint64_t start_ = 0, length_ = 0;
  uint64_t pastLastNonZero_ = 0;
};

bool isRestart(int marker) { return marker >= 0xD0 && marker <= 0xD7; }

constexpr uint64_t kNoEnd = UINT64_MAX;

// Just past the EOI, or kNoEnd when the data end first.
uint64_t walkToEnd(ByteWindow& bytes, uint64_t start) {
  if (bytes.at(start) != 0xFF || bytes.at(start + 1) != 0xD8) return kNoEnd;
  uint64_t at = start + 2;
  for (;;) {
    // The next marker, past any bytes that are none (as libjpeg skips them) and fill bytes.
    at = bytes.nextFF(at);
    if (at == UINT64_MAX) return kNoEnd;
    int marker;
    do marker = bytes.at(++at);
    while (marker == 0xFF);
    if (marker < 0) return kNoEnd;
    ++at;
    if (marker == 0xD9) return at;
    if (marker == 0x00 || marker == 0x01 || marker == 0xD8 || isRestart(marker)) continue;
    const int high = bytes.at(at), low = bytes.at(at + 1);
    if (high < 0 || low < 0) return kNoEnd;
    const unsigned length = static_cast<unsigned>(high) << 8 | static_cast<unsigned>(low);
    if (length < 2) return kNoEnd;
    at += length;
    if (marker != 0xDA) continue;
    // A scan's entropy-coded data, which end at the first marker other than a restart; 0xFF
    // 0x00 is a stuffed data byte.
    for (;;) {
      at = bytes.nextFF(at);
      if (at == UINT64_MAX) return kNoEnd;
      const int next = bytes.at(at + 1);
      if (next < 0) return kNoEnd;
      if (next == 0x00 || isRestart(next)) {
        at += 2;
      } else if (next == 0xFF) {
        at += 1;
      } else {
        break;
      }
    }
  }
}

}  // namespace

uint64_t jpegImageEnd(ImageSource& source, uint64_t start) {
  ByteWindow bytes(source);
  const uint64_t end = walkToEnd(bytes, start);
  if (end != kNoEnd) return end;
  // The data end before an EOI: zeros at the end of them code nothing a file would hold (a
  // download cut short leaves them where the rest was to come).
  const uint64_t past = bytes.pastLastNonZero();
  return past > start ? past : 0;
}

}  // namespace glimmark
