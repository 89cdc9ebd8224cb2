// Placeholder until the Pnm decoder lands: every Pnm file is refused.
#include "decoder.h"

namespace glimmark {

bool decodePnm(std::FILE*, RowSink&) { return false; }

}  // namespace glimmark
