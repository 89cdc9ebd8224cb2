#include "image_file.h"

#include <new>

#include "dct_hash.h"
#include "phash.h"

namespace glimmark {

ImageHash hashSource(ImageSource& source) {
  ImageHash result;
  if (!source.isOpen()) {
    result.status = source.status();
    result.systemError = source.systemError();
    return result;
  }
  BoxSampler sampler;
  try {
    result.status = decodeImage(source, sampler, &result.format);
  } catch (const std::bad_alloc&) {
    result.status = DecodeStatus::OverBudget;
  }
  // What the reads met outranks what the decoder made of it.
  if (source.status() != DecodeStatus::Ok) {
    result.status = source.status();
    result.systemError = source.systemError();
  } else if (source.overReadBudget()) {
    result.status = DecodeStatus::OverBudget;
  }
  result.width = sampler.width();
  result.height = sampler.height();
  if (result.status == DecodeStatus::Ok && !sampler.complete()) result.status = DecodeStatus::Corrupt;
  if (result.status == DecodeStatus::Ok) result.hash = dctHash(sampler.samples());
  return result;
}

ImageHash hashFile(const char* path) {
  ImageSource source = ImageSource::openFile(path);
  return hashSource(source);
}

ImageHash hashMemory(const uint8_t* data, size_t size) {
  ImageSource source = ImageSource::ofMemory(data, size);
  return hashSource(source);
}

}  // namespace glimmark

int ph_dct_imagehash(const char* file, ulong64& hash) {
  try {
    const glimmark::ImageHash result = glimmark::hashFile(file);
    if (result.status != glimmark::DecodeStatus::Ok) return -1;
    hash = result.hash;
    return 0;
  } catch (...) {
    // Out of memory outside a decoder (the source's buffer) still means "cannot be read".
    return -1;
  }
}

int ph_hamming_distance(ulong64 hasha, ulong64 hashb) {
  return __builtin_popcountll(hasha ^ hashb);
}
