#include "hash_service.h"

#include "image_source.h"
#include "hash/phash.h"

bool fileExists(const char* path) {
  // The engine's own rules: a stream would open a FIFO in blocking mode and wait for a writer
  // that may never come, and would open a device, whatever opening it does. Only a regular
  // file counts, which is all the engine would read anyway.
  return glimmark::ImageSource::openFile(path).isOpen();
}

std::string getHash(const char* path) {
  if (!fileExists(path)) return "0";
  try {
    ulong64 hash = 0;
    ph_dct_imagehash(path, hash);  // a failed read leaves hash at 0, the failure marker
    std::ostringstream text;
    text << hash;
    return text.str();
  } catch (...) {
    return "0";
  }
}
