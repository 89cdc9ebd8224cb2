#include "hash_service.h"

#include "image_file.h"
#include "image_source.h"

namespace {

// pHash's text for the engine's answer: the decimal hash, or "0" whatever the reason it gave.
std::string phashText(const glimmark::ImageHash& result) {
  return result.status == glimmark::DecodeStatus::Ok ? std::to_string(result.hash) : "0";
}

}  // namespace

std::string getHash(const char* path) {
  try {
    // One opening of the file, by the source's rules: a regular file alone, without blocking,
    // so that a FIFO never waits for a writer and a device is never opened at all.
    glimmark::ImageSource source = glimmark::ImageSource::openFile(path);
    return phashText(glimmark::hashSource(source));
  } catch (...) {
    // Out of memory outside a decoder (the source's buffer, the text): the file cannot be read.
    return "0";
  }
}
