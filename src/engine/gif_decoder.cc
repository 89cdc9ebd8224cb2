// Placeholder until the Gif decoder lands: every Gif file is refused.
#include "decoder.h"

namespace glimmark {

bool decodeGif(std::FILE*, RowSink&) { return false; }

}  // namespace glimmark
