// Placeholder until the Tiff decoder lands: every Tiff file is refused.
#include "decoder.h"

namespace glimmark {

bool decodeTiff(std::FILE*, RowSink&) { return false; }

}  // namespace glimmark
