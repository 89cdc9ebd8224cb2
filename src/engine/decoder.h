// The interface between the format decoders and the hash engine.
//
// A decoder reads one image from a FILE* positioned at its first byte and hands rows of
// 8-bit samples to a RowSink, in any order, each wanted row once. It tells the sink the
// image size first, so that the sink can refuse an image before any pixel memory exists.
#ifndef GLIMMARK_ENGINE_DECODER_H
#define GLIMMARK_ENGINE_DECODER_H

#include <cstdint>
#include <cstdio>
#include <vector>

namespace glimmark {

// 16383 x 16383, the default pixel limit of the most used Node.js image library.
constexpr uint64_t kMaxPixels = 268402689;

// Whether a header's size may be decoded at all.
inline bool sizeWithinLimits(uint64_t width, uint64_t height) {
  return width >= 1 && height >= 1 && width <= kMaxPixels && height <= kMaxPixels / width;
}

class RowSink {
 public:
  virtual ~RowSink() = default;

  // The image size and its channel count (1: gray, 3: R, G, B). Called once, before the
  // decoder allocates pixel memory; false means the image is refused and decoding stops.
  virtual bool begin(uint32_t width, uint32_t height, int channels) = 0;

  // The first row at or after y that the sink needs, or the height when none is left.
  // Decoders that can skip rows cheaply use it; others may deliver every row.
  virtual uint32_t nextWantedRow(uint32_t y) const = 0;

  // Row y: width * channels samples, interleaved. Rows the sink does not want are ignored.
  virtual void putRow(uint32_t y, const uint8_t* samples) = 0;

  // The columns putRow reads, in increasing order, once begin has accepted the image; empty
  // means every column. A decoder may leave the other samples of a row undefined.
  virtual std::vector<uint32_t> columnsRead() const { return {}; }
};

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Bmp, Pnm, Tiff, Webp };

// The format named by the first bytes of a file (at most 12 are looked at).
ImageFormat detectFormat(const uint8_t* head, size_t size);

// One function per format. Each returns true when the image was decoded and every row the
// sink wanted was delivered, false when the file cannot be read as that format. None of
// them prints, throws through C code, or leaves a library handle open.
bool decodeJpeg(std::FILE* file, RowSink& sink);
bool decodePng(std::FILE* file, RowSink& sink);
bool decodeGif(std::FILE* file, RowSink& sink);
bool decodeBmp(std::FILE* file, RowSink& sink);
bool decodePnm(std::FILE* file, RowSink& sink);
bool decodeTiff(std::FILE* file, RowSink& sink);
bool decodeWebp(std::FILE* file, RowSink& sink);

// The bytes from the current position of `file` to its end, or 0 when it cannot tell.
// Decoders weigh the memory an image would take against it, so that a small file that
// claims a huge image is refused before its buffers exist.
uint64_t remainingBytes(std::FILE* file);

// Detects the format and runs its decoder.
bool decodeImage(std::FILE* file, RowSink& sink);

}  // namespace glimmark

#endif
