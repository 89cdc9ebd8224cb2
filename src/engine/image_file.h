// Reading an image file (or a buffer holding one) and hashing it.
#ifndef GLIMMARK_ENGINE_IMAGE_FILE_H
#define GLIMMARK_ENGINE_IMAGE_FILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace glimmark {

// Hashes the image read from `file` (positioned at its first byte). False when it cannot
// be read as an image.
bool hashImageStream(std::FILE* file, uint64_t& hash);

// The same for an image held in memory; what the fuzz targets drive.
bool hashImageBuffer(const uint8_t* data, size_t size, uint64_t& hash);

// Opens `path` for reading if, and only if, it is a regular file, without ever blocking
// (a FIFO or device is refused before anything is read). Null when it is not.
std::FILE* openRegularFile(const char* path);

}  // namespace glimmark

#endif
