// Hashing one image: from a path or a buffer, through the decoder table and the sampler,
// to the hash and what was learned on the way.
#ifndef GLIMMARK_ENGINE_IMAGE_FILE_H
#define GLIMMARK_ENGINE_IMAGE_FILE_H

#include <array>
#include <cstddef>
#include <cstdint>

#include "hash/dct_hash.h"
#include "decode_status.h"
#include "decode_warnings.h"
#include "decoders.h"
#include "image_source.h"

namespace glimmark {

// Which hash to take: of the picture as stored (pHash's), as its orientation tag says it is
// shown, or of all eight orientations at once.
enum class HashMode { Stored, AsShown, EveryOrientation };

struct ImageHash {
  DecodeStatus status = DecodeStatus::CannotOpen;
  int systemError = 0;               // the errno of a file status, when the system gave one
  uint64_t hash = 0;                 // set when status is Ok; 0 is a real hash (a flat image)
  const Decoder* format = nullptr;   // once the first bytes named one
  uint32_t width = 0, height = 0;    // as stored, once the header was read
  // What the file's orientation tag says (Identity without one); read unless the mode is Stored.
  Orientation orientation = Orientation::Identity;
  // With EveryOrientation: the hash of each orientation, by its tag value - 1.
  std::array<uint64_t, 8> hashes{};
  // What the decoder overlooked to give the picture (data cut short, repaired, warned of). The
  // hash is that of the picture as decoded, as pHash's was; callers decide whether to take it.
  DecodeWarnings warnings;
};

ImageHash hashSource(ImageSource& source, HashMode mode = HashMode::Stored);
ImageHash hashFile(const char* path, HashMode mode = HashMode::Stored);
// An image held in memory; nothing is copied.
ImageHash hashMemory(const uint8_t* data, size_t size, HashMode mode = HashMode::Stored);

// The whole-image memory that hashing the file, or the bytes, will hold at once
// (decoders.h): read from the header alone, and 0 when the file cannot be opened or is no image.
uint64_t memoryToDecode(const char* path);
uint64_t memoryToDecode(const uint8_t* data, size_t size);

}  // namespace glimmark

#endif
