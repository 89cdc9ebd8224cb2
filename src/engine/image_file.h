// Hashing one image: from a path or a buffer, through the decoder table and the sampler,
// to the hash and what was learned on the way.
#ifndef GLIMMARK_ENGINE_IMAGE_FILE_H
#define GLIMMARK_ENGINE_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>

#include "decode_status.h"
#include "decoders.h"
#include "image_source.h"

namespace glimmark {

struct ImageHash {
  DecodeStatus status = DecodeStatus::CannotOpen;
  int systemError = 0;               // the errno of a file status, when the system gave one
  uint64_t hash = 0;                 // set when status is Ok; 0 is a real hash (a flat image)
  const Decoder* format = nullptr;   // once the first bytes named one
  uint32_t width = 0, height = 0;    // once the header was read
};

ImageHash hashSource(ImageSource& source);
ImageHash hashFile(const char* path);
// An image held in memory; nothing is copied.
ImageHash hashMemory(const uint8_t* data, size_t size);

}  // namespace glimmark

#endif
