// WebP through libwebp. A still image (plain VP8 or VP8L, or VP8X without its animation
// flag) is read as libwebp's simple decoder reads it, which ignores what follows the image;
// an animation goes through the demuxer, which gives its first frame. That frame is decoded
// alone, at its own size, with libwebp's default options (fancy upsampling) straight to
// RGB, so alpha is dropped and never applied.
//
// libwebp decodes from memory: a file is read whole (a buffer is used as it is), and the
// image gets one RGB buffer. libwebp reports errors through status codes and prints nothing.
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_order.h"
#include "decoder.h"
#include "formats/format_allowances.h"

namespace glimmark {

bool isWebp(const uint8_t* head, size_t size) {
  return size >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

namespace {

// A frame of the largest size allowed, losslessly coded, takes about 4 bytes a pixel at
// worst; the margin leaves room for metadata chunks. A larger file is refused unread.
constexpr uint64_t kMaxFileBytes = 4 * kMaxPixels + (uint64_t{64} << 20);

DecodeStatus statusOf(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OK: return DecodeStatus::Ok;
    case VP8_STATUS_NOT_ENOUGH_DATA: return DecodeStatus::Truncated;
    case VP8_STATUS_OUT_OF_MEMORY: return DecodeStatus::OverBudget;
    case VP8_STATUS_UNSUPPORTED_FEATURE: return DecodeStatus::Unsupported;
    default: return DecodeStatus::Corrupt;
  }
}

class WebpDemuxer {
 public:
  explicit WebpDemuxer(const WebPData& data) : demuxer_(WebPDemux(&data)) {}
  ~WebpDemuxer() { WebPDemuxDelete(demuxer_); }
  WebpDemuxer(const WebpDemuxer&) = delete;
  WebpDemuxer& operator=(const WebpDemuxer&) = delete;

  const WebPDemuxer* get() const { return demuxer_; }

 private:
  WebPDemuxer* demuxer_ = nullptr;
};

// The first frame of a demuxed file; it points into the file's bytes.
class FirstFrame {
 public:
  explicit FirstFrame(const WebPDemuxer* demuxer) : found_(WebPDemuxGetFrame(demuxer, 1, &frame_) != 0) {}
  ~FirstFrame() {
    if (found_) WebPDemuxReleaseIterator(&frame_);
  }
  FirstFrame(const FirstFrame&) = delete;
  FirstFrame& operator=(const FirstFrame&) = delete;

  bool found() const { return found_; }
  const WebPIterator& get() const { return frame_; }

 private:
  WebPIterator frame_{};
  bool found_;
};

// What decoding a frame of these features holds (see decodeStill): our RGB image, 3 bytes a
// pixel, and libwebp's ARGB image for lossless data (format 2) or its alpha plane.
uint64_t frameMemory(const WebPBitstreamFeatures& features) {
  if (features.width <= 0 || features.height <= 0) return 0;
  const uint64_t pixels = uint64_t(features.width) * uint64_t(features.height);
  const uint64_t perPixel = 3 + (features.format == 2 ? 4 : 0) + (features.has_alpha ? 1 : 0);
  return pixels * perPixel;
}

// Decodes one still image (a whole still file, or an animation's first frame) to RGB rows.
DecodeStatus decodeStill(const WebPData& coded, uint64_t heldBytes, ImageSource& source, RowSink& sink) {
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return DecodeStatus::Unsupported;
  const DecodeStatus features = statusOf(WebPGetFeatures(coded.bytes, coded.size, &config.input));
  if (features != DecodeStatus::Ok) return features;
  if (config.input.width <= 0 || config.input.height <= 0) return DecodeStatus::TooLarge;
  const uint32_t width = static_cast<uint32_t>(config.input.width);
  const uint32_t height = static_cast<uint32_t>(config.input.height);
  if (!sizeWithinLimits(width, height)) return DecodeStatus::TooLarge;
  // A lossless image of one colour codes every pixel in zero bits: a 36-byte file can ask
  // for the largest frame. Besides our 3 bytes a pixel, libwebp holds its own 4-byte ARGB
  // image while decoding lossless data, and an alpha plane for lossy data with alpha.
  if (heldBytes + frameMemory(config.input) > source.budget().memory) return DecodeStatus::OverBudget;
  const DecodeStatus begun = beginImage(sink, width, height, 3);
  if (begun != DecodeStatus::Ok) return begun;

  // Left uninitialised: on success libwebp has written every byte.
  const size_t stride = static_cast<size_t>(width) * 3;
  const size_t frameBytes = stride * height;
  const std::unique_ptr<uint8_t[]> rgb(new uint8_t[frameBytes]);
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rgb.get();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = frameBytes;
  // The output is our own buffer, so libwebp holds no memory to free after the call.
  const DecodeStatus decoded = statusOf(WebPDecode(coded.bytes, coded.size, &config));
  if (decoded != DecodeStatus::Ok) return decoded;

  for (uint32_t y = sink.nextWantedRow(0); y < height; y = sink.nextWantedRow(y + 1)) {
    sink.putRow(y, &rgb[y * stride]);
  }
  return DecodeStatus::Ok;
}

// What the memory a decode holds is judged from: the RIFF header, VP8X, and the chunks before
// the image's (an ICC profile, an alpha plane) as far as they fit.
constexpr size_t kHeaderBytes = 64 * 1024;

// The payload of the first ANMF chunk among those that `head` holds whole up to it, past the
// frame's own 16-byte header: the first frame's bitstream, as the demuxer hands it over.
bool firstFrameIn(const uint8_t* head, size_t size, WebPData& frame) {
  for (size_t at = 12; size - at >= 8;) {
    const uint64_t length = le32(head + at + 4);
    if (std::memcmp(head + at, "ANMF", 4) == 0) {
      if (length < 16 || size - at - 8 < 16) return false;
      frame = {head + at + 8 + 16, size - at - 8 - 16};
      return true;
    }
    const uint64_t next = uint64_t{8} + length + (length & 1);
    if (next > size - at) return false;
    at += static_cast<size_t>(next);
  }
  return false;
}

// Why the demuxer refused a file: its partial parse tells data that end early, which it
// would wait for more of, from data that break the format.
DecodeStatus demuxFailure(const WebPData& data) {
  WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
  WebPDemuxer* partial = WebPDemuxPartial(&data, &state);
  WebPDemuxDelete(partial);
  return state == WEBP_DEMUX_PARSING_HEADER || state == WEBP_DEMUX_PARSED_HEADER ? DecodeStatus::Truncated
                                                                                 : DecodeStatus::Corrupt;
}

// Weighs the source's budget with WebP's allowances on the bytes of the RIFF form alone: what
// follows it is not the image.
void budgetForWebp(ImageSource& source) {
  source.setAllowances(kWebpAllowances.memory, kWebpAllowances.work);
  const uint64_t start = source.position();
  uint8_t size[4];
  if (source.readAt(4, size, sizeof size)) source.limitBudgetToImage(uint64_t{8} + le32(size));
  source.seek(start);
}

}  // namespace

uint64_t webpMemoryToDecode(ImageSource& source) {
  budgetForWebp(source);
  // As decodeWebp: a file is read whole, and that much is held before any frame.
  if (source.size() < 12 || source.size() > kMaxFileBytes) return 0;
  const bool inMemory = source.memory() != nullptr;
  if (!inMemory && source.size() > source.budget().memory) return 0;
  const uint64_t heldBytes = inMemory ? 0 : source.size();
  const size_t headBytes = static_cast<size_t>(std::min<uint64_t>(source.size(), kHeaderBytes));
  std::vector<uint8_t> copy;
  const uint8_t* head = source.memory();
  if (!inMemory) {
    copy.resize(headBytes);
    if (!source.readAt(0, copy.data(), headBytes)) return 0;
    head = copy.data();
  }
  const bool whole = headBytes == source.size();

  WebPBitstreamFeatures features;
  if (WebPGetFeatures(head, headBytes, &features) != VP8_STATUS_OK) return heldBytes;
  if (features.has_animation) {
    // The first frame is decoded at its own size.
    WebPData frame;
    WebPBitstreamFeatures first;
    if (firstFrameIn(head, headBytes, frame) && WebPGetFeatures(frame.bytes, frame.size, &first) == VP8_STATUS_OK) {
      features = first;
    } else if (whole) {
      return heldBytes;  // no frame that the decoder could find
    }
  }
  // The image's own data lie past what was read: they could be lossless.
  if (features.format == 0 && !whole) features.format = 2;
  if (features.width <= 0 || features.height <= 0 ||
      !sizeWithinLimits(static_cast<uint32_t>(features.width), static_cast<uint32_t>(features.height))) {
    return heldBytes;
  }
  const uint64_t frameBytes = frameMemory(features);
  return heldBytes + frameBytes <= source.budget().memory ? heldBytes + frameBytes : heldBytes;
}

DecodeStatus decodeWebp(ImageSource& source, RowSink& sink) {
  budgetForWebp(source);
  // The whole file, from the buffer itself or read in; what is read in counts as memory held.
  std::vector<uint8_t> bytes;
  WebPData data{source.memory(), static_cast<size_t>(source.size())};
  uint64_t heldBytes = 0;
  if (source.size() > kMaxFileBytes) return DecodeStatus::OverBudget;
  if (data.bytes == nullptr) {
    if (source.size() > source.budget().memory) return DecodeStatus::OverBudget;
    bytes.resize(static_cast<size_t>(source.size()));
    if (!source.readAt(0, bytes.data(), bytes.size())) return DecodeStatus::Truncated;
    data = {bytes.data(), bytes.size()};
    heldBytes = bytes.size();
  }

  WebPBitstreamFeatures features;
  const DecodeStatus found = statusOf(WebPGetFeatures(data.bytes, data.size, &features));
  if (found != DecodeStatus::Ok) return found;
  if (!features.has_animation) return decodeStill(data, heldBytes, source, sink);

  WebpDemuxer demuxer(data);
  if (demuxer.get() == nullptr) return demuxFailure(data);
  FirstFrame frame(demuxer.get());
  if (!frame.found() || frame.get().fragment.bytes == nullptr) return DecodeStatus::Corrupt;
  return decodeStill(frame.get().fragment, heldBytes, source, sink);
}

}  // namespace glimmark
