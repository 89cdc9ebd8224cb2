// What the engine benchmark compares the hash with: each format's library (or, for BMP
// and PNM, a straightforward reader) decoding every row of a file and doing nothing else.
#ifndef GLIMMARK_BENCH_PLAIN_DECODERS_H
#define GLIMMARK_BENCH_PLAIN_DECODERS_H

#include <cstdint>
#include <string>

#include "plain_png.h"

namespace glimmark_bench {

struct ImageHeader {
  std::string format;  // the engine's name for it ("jpeg", ...); empty when unknown
  uint32_t width = 0;
  uint32_t height = 0;
  bool progressive = false;  // JPEG only
  // Whether the plain reader of this benchmark handles the file's variant (BMP and PNM
  // readers cover the common uncompressed layouts only).
  bool plainReadable = true;
};

// The format and size from the file's header, without decoding pixels. No format when the
// header cannot be read.
ImageHeader readImageHeader(const std::string& path);

// Each decodes the whole file, row by row, and returns false when the library refuses it (PNG's
// are in plain_png.h).
bool decodeJpegFull(const std::string& path);
bool decodeJpegEighth(const std::string& path);  // scale 1/8: every coefficient still entropy-decoded
bool decodeGifPlain(const std::string& path);    // the first frame
bool decodeTiffPlain(const std::string& path);   // the first directory
bool decodeWebpPlain(const std::string& path);
bool decodeBmpPlain(const std::string& path);
bool decodePnmPlain(const std::string& path);

// A progressive colour JPEG (libjpeg's simple progression, 4:2:0, quality 85) of gradients with a
// little noise, for the images the benchmark makes itself.
bool writeProgressiveJpeg(const std::string& path, uint32_t width, uint32_t height);

}  // namespace glimmark_bench

#endif
