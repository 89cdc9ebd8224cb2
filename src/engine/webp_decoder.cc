// WebP through libwebp. The demuxer finds the first frame (the image itself when the file
// is not animated), which is decoded alone, at its own size, with libwebp's default
// options (fancy upsampling) straight to RGB, so alpha is dropped and never applied.
//
// libwebp decodes from memory: the file is read whole, after its size has been checked,
// and the frame gets one RGB buffer. libwebp reports errors through status codes and
// prints nothing.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "decoder.h"

namespace glimmark {

namespace {

// A frame of the largest size allowed, losslessly coded, takes about 4 bytes a pixel at
// worst; the margin leaves room for metadata chunks. A larger file is refused unread.
constexpr uint64_t kMaxFileBytes = 4 * kMaxPixels + (uint64_t{64} << 20);

constexpr uint64_t kFrameBufferFloor = uint64_t{128} << 20;
constexpr uint64_t kFrameBufferPerFileByte = 64;

bool readWholeFile(std::FILE* file, std::vector<uint8_t>& bytes) {
  const off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  if (end < start || fseeko(file, start, SEEK_SET) != 0) return false;
  const uint64_t size = static_cast<uint64_t>(end - start);
  if (size > kMaxFileBytes) return false;
  bytes.resize(static_cast<size_t>(size));
  return std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

class WebpDemuxer {
 public:
  explicit WebpDemuxer(const std::vector<uint8_t>& bytes) {
    const WebPData data = {bytes.data(), bytes.size()};
    demuxer_ = WebPDemux(&data);
  }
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

}  // namespace

bool decodeWebp(std::FILE* file, RowSink& sink) {
  std::vector<uint8_t> bytes;
  if (!readWholeFile(file, bytes)) return false;
  WebpDemuxer demuxer(bytes);
  if (demuxer.get() == nullptr) return false;
  FirstFrame frame(demuxer.get());
  if (!frame.found() || frame.get().fragment.bytes == nullptr) return false;
  const WebPData& coded = frame.get().fragment;

  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) return false;
  if (WebPGetFeatures(coded.bytes, coded.size, &config.input) != VP8_STATUS_OK) return false;
  if (config.input.width <= 0 || config.input.height <= 0) return false;
  const uint32_t width = static_cast<uint32_t>(config.input.width);
  const uint32_t height = static_cast<uint32_t>(config.input.height);
  if (!sizeWithinLimits(width, height)) return false;
  // A lossless frame of one colour codes every pixel in zero bits: a 36-byte file can ask
  // for the largest frame, and libwebp writes all of it. A frame past the floor must be
  // paid for by the file's size; real WebP photos bring a bit or more of file a pixel.
  if (uint64_t{width} * height * 3 > kFrameBufferFloor + uint64_t{bytes.size()} * kFrameBufferPerFileByte) {
    return false;
  }
  if (!sink.begin(width, height, 3)) return false;

  // Left uninitialised: a header that claims a large frame costs no memory until libwebp
  // has data to write, and on success it has written every byte.
  const size_t stride = static_cast<size_t>(width) * 3;
  const size_t frameBytes = stride * height;
  const std::unique_ptr<uint8_t[]> rgb(new uint8_t[frameBytes]);
  config.output.colorspace = MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = rgb.get();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = frameBytes;
  // The output is our own buffer, so libwebp holds no memory to free after the call.
  if (WebPDecode(coded.bytes, coded.size, &config) != VP8_STATUS_OK) return false;

  for (uint32_t y = sink.nextWantedRow(0); y < height; y = sink.nextWantedRow(y + 1)) {
    sink.putRow(y, &rgb[y * stride]);
  }
  return true;
}

}  // namespace glimmark
