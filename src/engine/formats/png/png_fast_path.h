// PNG files that are clean, the whole image at once: the chunks walked once, the image data
// inflated by libdeflate into one buffer of exactly the size the header gives, the rows the
// sink needs unfiltered with vector code, and the wanted rows handed over in the samples the
// libpng path gives (1 or 3 channels of 8 bits, alpha dropped, 16-bit samples cut to their high
// byte, palettes looked up).
//
// The fast path never decides a file. At the first thing it does not handle (a CRC error,
// image data too short or too long, a zlib error, a chunk out of order or of a kind it does not
// know, a palette index past the palette, a file that ends early) it declines, before the sink
// has been told anything, and the caller reads the file again from its start with libpng. A
// file it accepts is one libpng accepts too, and the rows are libpng's rows.
//
// It holds the compressed data (unless the source is a buffer whose image data is one chunk,
// which is read in place) and the inflated image at once, and declines when that is more than
// the source's memory budget allows.
#ifndef GLIMMARK_ENGINE_PNG_FAST_PATH_H
#define GLIMMARK_ENGINE_PNG_FAST_PATH_H

#include <cstdint>
#include <optional>

#include "decoder.h"

namespace glimmark {

// What libpng refuses that the chunks' layout alone does not say; the PNG decoder, which owns
// libpng, fills it in.
struct PngFastPathLimits {
  // libpng refuses any chunk longer than this, except image data, which may be longer when the
  // image's size calls for it.
  uint64_t longestChunk;
};

// The image, or nullopt when the fast path declines. The source must be at the file's first
// byte; on a decline it is left anywhere, and the caller seeks back. Otherwise the status is Ok,
// or why the sink refused the image.
std::optional<DecodeStatus> decodePngFast(ImageSource& source, RowSink& sink, const PngFastPathLimits& limits);

// What the fast path would hold at once for the file, judged from IHDR alone (its 13 bytes of
// fields) and the source's size, which bounds the image data to be copied: 0 when the header is
// one the fast path declines, or when that is more than the source's memory budget allows (the
// file is then read a band at a time). Declines that only the other chunks or the data show are
// not foreseen.
uint64_t pngFastPathMemory(const ImageSource& source, const uint8_t* fields);

}  // namespace glimmark

#endif
