// The orientation a file asks to be shown in, as far as the containers share it: the parse of
// a TIFF-structured block (an Exif block, or a TIFF file itself) and the reading of an Exif
// block that a container holds. Each format's own walk to its block lives in its folder
// (formats/<format>/<format>_orientation.cc).
//
// Metadata are untrusted like everything else: the parser reads only the first directory of
// the TIFF-structured block, follows no pointer out of it, bounds every offset by the block's
// size, and takes anything it cannot make sense of for "stored as shown".
#ifndef GLIMMARK_ENGINE_EXIF_H
#define GLIMMARK_ENGINE_EXIF_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "image_source.h"

namespace glimmark {

// The Orientation tag's value, 1 to 8, in the first directory of a TIFF-structured block
// (classic or BigTIFF byte layout); 1 when there is none, or it is not one of those values,
// or the block is damaged.
int orientationInTiffBlock(const uint8_t* block, size_t size);

// The same, for a block of `size` bytes at `offset` in a source: read through bounded reads,
// so that a TIFF file is not read whole.
int orientationInTiffBlock(ImageSource& source, uint64_t offset, uint64_t size);

// The "Exif\0\0" that a JPEG APP1 segment puts before its block, and other containers may.
constexpr size_t kExifHeaderBytes = 6;
bool startsWithExifHeader(const std::vector<uint8_t>& block);

// Reads the `length` bytes at `offset` that a container says its Exif block takes, or only
// their first 64 KB: an Exif block fits one APP1 segment, and the first directory, where the
// orientation is, sits near its start. False when they are not all there.
bool readExifBlock(ImageSource& source, uint64_t offset, uint64_t length, std::vector<uint8_t>& block);

// The orientation in an Exif block read whole, with or without its "Exif\0\0".
int orientationInExifBlock(const std::vector<uint8_t>& block);

}  // namespace glimmark

#endif
