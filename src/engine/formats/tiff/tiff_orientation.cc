// The orientation of a TIFF file: the Orientation tag of its first directory, the file itself
// being the TIFF-structured block.
#include "exif.h"

namespace glimmark {

int tiffOrientation(ImageSource& source) { return orientationInTiffBlock(source, 0, source.size()); }

}  // namespace glimmark
