// The engine's read path from memory, for every format.
//
// The last byte of the input picks what else is done with it. Every format ignores what
// follows the end of its image, so appending one byte to a good file chooses the options
// without spoiling the image.
//   bits 0-1  0: the production path alone (hashMemory)
//             1: also decode with a sink that wants every row, the hash must not change; hash
//                every orientation, which must agree with the plain and shown hashes. For
//                a PNG, also the fast path alone and libpng alone: whatever the fast path
//                decodes, libpng must decode to the same rows. With bit 2 set they read a copy
//                whose chunk CRCs are made right first, so that a change inside a chunk gets
//                past the CRC checks to the inflating, unfiltering and conversion behind them.
//             2: hand the bytes to one decoder of the table, chosen by bits 2-7 (modulo the
//                table's size plus one, the last choice being the dispatch itself), whatever
//                they start with
//             3: a sink that refuses the image at begin(); the decoder must give up cleanly
// Every sink but the production one checks the contract of decoder.h and aborts when a
// decoder breaks it. Every input is also weighed by each format's memoryToDecode, which reads
// a header of any bytes and must never claim more than the decode's memory budget.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hash/dct_hash.h"
#include "decoders.h"
#include "exif.h"
#include "image_file.h"
#include "formats/png/png_decoder.h"

namespace {

using glimmark::RowSink;

void require(bool condition) {
  if (!condition) std::abort();
}

class CheckingSink : public RowSink {
 public:
  enum class Wants { SamplerRows, EveryRow, Refuse };
  explicit CheckingSink(Wants wants) : wants_(wants) {}

  bool begin(uint32_t width, uint32_t height, int channels) override {
    require(!begun_);
    begun_ = true;
    require(glimmark::sizeWithinLimits(width, height));
    require(channels == 1 || channels == 3);
    if (wants_ == Wants::Refuse) return false;
    width_ = width;
    height_ = height;
    channels_ = channels;
    delivered_.assign(height, false);
    return sampler_.begin(width, height, channels);
  }

  uint32_t nextWantedRow(uint32_t y) const override {
    require(begun_ && wants_ != Wants::Refuse);
    if (y >= height_) return height_;
    return wants_ == Wants::EveryRow ? y : sampler_.nextWantedRow(y);
  }

  void putRow(uint32_t y, const uint8_t* samples) override {
    require(begun_ && wants_ != Wants::Refuse && y < height_);
    if (nextWantedRow(y) != y) return;
    require(!delivered_[y]);
    delivered_[y] = true;
    // Reading the row's last sample makes a short row visible to AddressSanitizer (all of
    // them would make huge images too slow to fuzz).
    const size_t count = static_cast<size_t>(width_) * channels_;
    checksum_ += samples[0] + samples[count - 1];
    if (sampler_.nextWantedRow(y) == y) sampler_.putRow(y, samples);
  }

  // A decoder that reports success must have delivered every row it was asked for.
  void checkSuccess() const {
    require(begun_ && wants_ != Wants::Refuse);
    for (uint32_t y = nextWantedRow(0); y < height_; y = nextWantedRow(y + 1)) require(delivered_[y]);
    require(sampler_.complete());
  }

  uint64_t hash() const { return glimmark::dctHash(sampler_.samples()); }

 private:
  Wants wants_;
  bool begun_ = false;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  int channels_ = 0;
  std::vector<bool> delivered_;
  glimmark::BoxSampler sampler_;
  unsigned checksum_ = 0;
};

using glimmark::DecodeStatus;

// A digest of every row a decoder delivers, by row.
class RowDigests : public RowSink {
 public:
  bool begin(uint32_t width, uint32_t height, int channels) override {
    rowBytes_ = static_cast<size_t>(width) * channels;
    digests.assign(height, 0);
    return true;
  }
  uint32_t nextWantedRow(uint32_t y) const override { return y; }
  void putRow(uint32_t y, const uint8_t* samples) override {
    uint64_t digest = 14695981039346656037ull;  // FNV-1a
    for (size_t i = 0; i < rowBytes_; ++i) digest = (digest ^ samples[i]) * 1099511628211ull;
    digests[y] = digest | 1;  // 0 stays "not delivered"
  }
  std::vector<uint64_t> digests;

 private:
  size_t rowBytes_ = 0;
};

// The bytes with every complete chunk's CRC recomputed.
std::vector<uint8_t> withCrcsMadeRight(const uint8_t* data, size_t size) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
      t[n] = c;
    }
    return t;
  }();
  std::vector<uint8_t> png(data, data + size);
  for (size_t at = 8; at + 12 <= size;) {
    const size_t length = size_t{png[at]} << 24 | size_t{png[at + 1]} << 16 | size_t{png[at + 2]} << 8 | png[at + 3];
    if (length > size - at - 12) break;
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = at + 4; i < at + 8 + length; ++i) crc = table[(crc ^ png[i]) & 0xFF] ^ (crc >> 8);
    crc = ~crc;
    for (int k = 0; k < 4; ++k) png[at + 8 + length + k] = static_cast<uint8_t>(crc >> (24 - 8 * k));
    at += 12 + length;
  }
  return png;
}

void compareThePngRoutes(const uint8_t* data, size_t size) {
  RowDigests fast, libpng;
  glimmark::ImageSource fastSource = glimmark::ImageSource::ofMemory(data, size);
  const std::optional<DecodeStatus> fastStatus = glimmark::decodePngFastOnly(fastSource, fast);
  if (!fastStatus || *fastStatus != DecodeStatus::Ok) return;
  glimmark::ImageSource libpngSource = glimmark::ImageSource::ofMemory(data, size);
  require(glimmark::decodePngStreaming(libpngSource, libpng) == DecodeStatus::Ok);
  require(fast.digests == libpng.digests);
}

// Runs decoder `choice` of the table, or the dispatch when `choice` is the table's size.
DecodeStatus decodeFromMemory(const uint8_t* data, size_t size, size_t choice, CheckingSink& sink) {
  glimmark::ImageSource source = glimmark::ImageSource::ofMemory(data, size);
  if (choice >= glimmark::decoders().size()) return glimmark::decodeImage(source, sink);
  return glimmark::decoders()[choice].decode(source, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t options = data[size - 1];
  const size_t dispatch = glimmark::decoders().size();

  const glimmark::ImageHash hashed = glimmark::hashMemory(data, size);
  require(hashed.status != DecodeStatus::Ok || hashed.format != nullptr);
  // Any bytes may be taken for an Exif block.
  const int orientation = glimmark::orientationInTiffBlock(data, size);
  require(orientation >= 1 && orientation <= 8);
  // Any bytes may be taken for any format's header. The budget is the one the format weighs
  // the source with, its own allowances on its image's bytes.
  uint64_t budget = glimmark::budgetFor(size).memory;
  for (const glimmark::Decoder& decoder : glimmark::decoders()) {
    if (decoder.memoryToDecode == nullptr) continue;
    glimmark::ImageSource source = glimmark::ImageSource::ofMemory(data, size);
    require(decoder.memoryToDecode(source) <= source.budget().memory);
    budget = std::max(budget, source.budget().memory);
  }
  const uint64_t memory = glimmark::memoryToDecode(data, size);
  require(memory <= budget && (memory == 0 || hashed.format != nullptr));

  switch (options & 3) {
    case 0:
      break;
    case 1: {
      CheckingSink sink(CheckingSink::Wants::EveryRow);
      const DecodeStatus decoded = decodeFromMemory(data, size, dispatch, sink);
      require((decoded == DecodeStatus::Ok) == (hashed.status == DecodeStatus::Ok));
      if (decoded == DecodeStatus::Ok) {
        sink.checkSuccess();
        require(sink.hash() == hashed.hash);
      }
      const glimmark::ImageHash every = glimmark::hashMemory(data, size, glimmark::HashMode::EveryOrientation);
      const glimmark::ImageHash shown = glimmark::hashMemory(data, size, glimmark::HashMode::AsShown);
      require(every.status == hashed.status && shown.status == hashed.status && shown.orientation == every.orientation);
      if (every.status == DecodeStatus::Ok) {
        require(every.hashes[0] == hashed.hash);
        require(shown.hash == every.hashes[static_cast<int>(every.orientation) - 1]);
      }
      if (hashed.format != nullptr && std::string(hashed.format->name) == "png") {
        if (options & 4) {
          const std::vector<uint8_t> repaired = withCrcsMadeRight(data, size);
          compareThePngRoutes(repaired.data(), repaired.size());
        } else {
          compareThePngRoutes(data, size);
        }
      }
      break;
    }
    case 2: {
      CheckingSink sink(CheckingSink::Wants::SamplerRows);
      if (decodeFromMemory(data, size, (options >> 2) % (dispatch + 1), sink) == DecodeStatus::Ok) sink.checkSuccess();
      break;
    }
    case 3: {
      CheckingSink sink(CheckingSink::Wants::Refuse);
      require(decodeFromMemory(data, size, dispatch, sink) != DecodeStatus::Ok);
      break;
    }
  }
  return 0;
}
