// Placeholder until the Bmp decoder lands: every Bmp file is refused.
#include "decoder.h"

namespace glimmark {

bool decodeBmp(std::FILE*, RowSink&) { return false; }

}  // namespace glimmark
