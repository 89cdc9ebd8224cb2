// PNG files that are clean, streamed: the chunks walked once, the image data inflated by ISA-L's
// igzip through a window of a few rows, each window's rows unfiltered with vector code where the
// sink's rows need them, and the samples the sink reads of its wanted rows kept, in the samples
// the libpng path gives (1 or 3 channels of 8 bits, alpha dropped, 16-bit samples cut to their
// high byte, palettes looked up), until the stream has ended as libpng would have it end.
//
// What the chunks show is wrong (a chunk out of order or of a kind it does not know, a CRC error
// outside the image data, a file that ends early) it declines before telling the sink anything,
// and the caller reads the file from its start with libpng. What only the inflated data show it
// answers as libpng does, so that nothing is inflated twice: a stream that ends before the image,
// breaks deflate's rules or has a wrong Adler-32, or a row of an unknown filter type, is Corrupt.
// libpng checks the Adler-32 within the call that reads the last row when its read of image data
// holds the checksum, and only warns when the checksum comes in a later read; the fast path takes
// a file only where the read that ends the stream holds more than its checksum and a short tail,
// so that the check falls in the last row. A CRC error in the image data, a stream longer than
// the image, bytes after it, and a palette index past the palette it declines once it meets them,
// with the sink begun but no row given (the caller then reads with libpng into the same sink, its
// beginning skipped). A file it takes is one libpng takes too, and the rows are libpng's rows.
//
// What it holds: the inflater, a piece of input, the window, a row for the sink, and the samples
// it keeps; declines when that is more than the source's memory budget allows.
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
  // libpng reads image data in pieces of at most this many bytes, each chunk's from its start.
  uint64_t imageDataReadSize;
};

// The most the fast path keeps of the sink's samples before handing them over: sinks that read
// every pixel of a large image are left to libpng, which gives rows as it reads them.
constexpr uint64_t kLargestKept = uint64_t{64} << 20;

// The image, or nullopt when the fast path declines. The source must be at the file's first
// byte; on a decline it is left anywhere, and the caller seeks back. `sinkBegun` learns whether
// the sink was begun (with the image's size and channels) before a decline; no row has been
// given then. Otherwise the status is Ok, or why the sink refused the image.
std::optional<DecodeStatus> decodePngFast(ImageSource& source, RowSink& sink, const PngFastPathLimits& limits,
                                          bool& sinkBegun);

// What the fast path would hold at once for the file, the sink's samples not counted, judged
// from IHDR alone (its 13 bytes of fields): 0 when the header is one the fast path declines, or
// when that is more than the source's memory budget allows (the file is then read by libpng).
// Declines that only the other chunks or the data show are not foreseen.
uint64_t pngFastPathMemory(const ImageSource& source, const uint8_t* fields);

// The image data this thread's fast paths (this one and png_whole_image.h) have inflated so far,
// in streams, and the count's step.
uint64_t pngFastPathInflates();
void countPngFastPathInflate();

}  // namespace glimmark

#endif
