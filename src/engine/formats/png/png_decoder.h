// The PNG decoder's two routes, each on its own, for the tests that hold them to each other
// (decodePng, in the table of decoders, takes the fast one when it can and libpng otherwise).
#ifndef GLIMMARK_ENGINE_PNG_DECODER_H
#define GLIMMARK_ENGINE_PNG_DECODER_H

#include <optional>

#include "decoder.h"

namespace glimmark {

// The file through libpng only, as if the fast path did not exist.
DecodeStatus decodePngStreaming(ImageSource& source, RowSink& sink);

// The fast paths: the whole image inflated at once, or streamed a few rows at a time; Chosen is
// the one decodePng takes for the file.
enum class PngFastRoute { Chosen, WholeImage, Streamed };

// The file through a fast path only: nullopt when it declines (or would not try the file), before
// the sink has been told anything or, for what only the streamed path's stream shows, with the
// sink begun and no row given. The refusals made from IHDR alone come first, as in decodePng.
std::optional<DecodeStatus> decodePngFastOnly(ImageSource& source, RowSink& sink,
                                              PngFastRoute route = PngFastRoute::Chosen);

// The PNG decodes of this thread so far, for the tests that check a file is inflated once.
struct PngDecodeCounts {
  uint64_t fastInflates = 0;  // image data the fast path inflated
  uint64_t libpngReads = 0;   // files read through libpng
};
PngDecodeCounts pngDecodeCounts();

}  // namespace glimmark

#endif
