// Placeholder until the Webp decoder lands: every Webp file is refused.
#include "decoder.h"

namespace glimmark {

bool decodeWebp(std::FILE*, RowSink&) { return false; }

}  // namespace glimmark
