// PNG files that are clean and small enough, the whole image at once: the chunks walked once,
// the image data inflated by libdeflate into one buffer of exactly the size the header gives
// (libdeflate's one-shot inflate is faster than igzip's streamed one), the rows the
// sink needs unfiltered with vector code, and the wanted rows handed over in the samples the
// libpng path gives (1 or 3 channels of 8 bits, alpha dropped, 16-bit samples cut to their high
// byte, palettes looked up).
//
// What the chunks show is wrong (a CRC error, a chunk out of order or of a kind it does not know,
// a file that ends early) it declines before inflating anything, and the caller reads the file
// from its start with libpng. What only the inflated data show it answers as libpng does, so that
// nothing is inflated twice: a stream that ends before the image, breaks deflate's rules or has a
// wrong Adler-32, or a row of an unknown filter type, is Corrupt. libpng checks the Adler-32
// within the call that reads the last row when its read of image data holds the checksum, and
// only warns when the checksum comes in a later read; the fast path takes a file only where the
// read that ends the stream holds more than its checksum and a short tail, so that the check
// falls in the last row. A stream longer than the image, bytes after it, and a palette index past
// the palette, which libpng overlooks, it still declines. A file it accepts is one libpng accepts
// too, and the rows are libpng's rows.
//
// It holds the compressed data (unless the source is a buffer whose image data is one chunk,
// which is read in place) and the inflated image at once, and declines up front when that is more
// than the source's memory budget allows or than kLargestHeld: larger images are streamed
// (png_fast_path.h).
#ifndef GLIMMARK_ENGINE_PNG_WHOLE_IMAGE_H
#define GLIMMARK_ENGINE_PNG_WHOLE_IMAGE_H

#include <cstdint>
#include <optional>

#include "decoder.h"
#include "large_buffer.h"
#include "png_fast_path.h"

namespace glimmark {

// The most the whole-image path holds for one image, whatever its budget. Up to this, a one-shot
// inflate into a kept block is the fastest; past it, the streamed inflate holds a few rows at a
// small cost in speed, where the whole image would crowd the kept blocks out of the memory limit.
constexpr uint64_t kLargestHeld = uint64_t{64} << 20;

// The image, or nullopt when the fast path declines. The source must be at the file's first
// byte; on a decline it is left anywhere, and the caller seeks back. Otherwise the status is Ok,
// or why the sink refused the image.
std::optional<DecodeStatus> decodePngWholeImage(ImageSource& source, RowSink& sink, const PngFastPathLimits& limits);

// What the fast path would hold at once for the file, judged from IHDR alone (its 13 bytes of
// fields) and `imageData`, a bound on the image data to be copied: 0 when the header is one the
// fast path declines, or when that is more than the source's memory budget or kLargestHeld allow
// (the file is then streamed). Declines that only the other chunks or the data show are not
// foreseen.
uint64_t pngWholeImageMemory(const ImageSource& source, const uint8_t* fields, uint64_t imageData);

}  // namespace glimmark

#endif
