// The orientation a file asks to be shown in: the EXIF Orientation tag (JPEG APP1 Exif, PNG
// eXIf, WebP EXIF) or, for a TIFF file, the Orientation tag of its first directory.
//
// Metadata are untrusted like everything else: the parser reads only the first directory of
// the TIFF-structured block, follows no pointer out of it, bounds every offset by the block's
// size, and takes anything it cannot make sense of for "stored as shown".
#ifndef GLIMMARK_ENGINE_EXIF_H
#define GLIMMARK_ENGINE_EXIF_H

#include <cstddef>
#include <cstdint>

#include "image_source.h"

namespace glimmark {

// The Orientation tag's value, 1 to 8, in the first directory of a TIFF-structured block
// (classic or BigTIFF byte layout); 1 when there is none, or it is not one of those values,
// or the block is damaged.
int orientationInTiffBlock(const uint8_t* block, size_t size);

// The same, for a block of `size` bytes at `offset` in a source: read through bounded reads,
// so that a TIFF file is not read whole.
int orientationInTiffBlock(ImageSource& source, uint64_t offset, uint64_t size);

// Each container's orientation, read from the start of the source; 1 when it has none. The
// decoder table names the one of each format (decoders.h).
int jpegOrientation(ImageSource& source);
int pngOrientation(ImageSource& source);
int webpOrientation(ImageSource& source);
int tiffOrientation(ImageSource& source);

}  // namespace glimmark

#endif
