/*
 * Takes an image source through format detection, an optional read of its orientation tag and one
 * decode into a sampler, then hashes the sampled grid. The path and buffer entry points build an
 * ImageSource and hand it to hashSource, which reports failures in the result's status. The pHash
 * functions at the end reduce that result to an int contract.
 */
#include "image_file.h"

#include <new>

#include "hash/dct_hash.h"
#include "hash/phash.h"

namespace glimmark {

namespace {

// Decodes into `sampler` and fills the result's status and size; true when the samples are
// all there.
template <typename Sampler>
bool sample(ImageSource& source, const Decoder& format, Sampler& sampler, ImageHash& result) {
  result.status = decodeOutcome(source, sampler, result.systemError, [&] { return runDecoder(format, source, sampler); });
  // Copied even after a failed decode, so the result keeps its warnings and any size that begin
  // accepted.
  result.warnings = sampler.warnings();
  result.width = sampler.width();
  result.height = sampler.height();
  return result.status == DecodeStatus::Ok;
}

}  // namespace

ImageHash hashSource(ImageSource& source, HashMode mode) {
  ImageHash result;
  if (!source.isOpen()) {
    result.status = source.status();
    result.systemError = source.systemError();
    return result;
  }
  result.format = detectFormat(source);
  if (result.format == nullptr) {
    // A read that failed during detection wins over NotAnImage, which is left for bytes that were
    // readable but matched no format.
    result.status = source.status() != DecodeStatus::Ok ? source.status() : DecodeStatus::NotAnImage;
    result.systemError = source.systemError();
    return result;
  }
  const uint64_t start = source.position();
  if (mode != HashMode::Stored && result.format->orientation != nullptr) {
    result.orientation = static_cast<Orientation>(result.format->orientation(source));
    // Reading the tag may move the position; the decoder must start where detection left it.
    source.seek(start);
  }
  if (mode == HashMode::EveryOrientation) {
    OrientedSampler sampler;
    if (sample(source, *result.format, sampler, result)) {
      // Tag values start at 1, so Rotate90 (6) goes to hashes[5] and Identity to hashes[0].
      for (const Orientation o : kOrientations) result.hashes[static_cast<int>(o) - 1] = dctHash(sampler.samples(o));
      result.hash = result.hashes[0];
    }
    return result;
  }
  BoxSampler sampler(mode == HashMode::AsShown ? result.orientation : Orientation::Identity);
  if (sample(source, *result.format, sampler, result)) result.hash = dctHash(sampler.samples());
  return result;
}

ImageHash hashFile(const char* path, HashMode mode) {
  ImageSource source = ImageSource::openFile(path);
  return hashSource(source, mode);
}

ImageHash hashMemory(const uint8_t* data, size_t size, HashMode mode) {
  ImageSource source = ImageSource::ofMemory(data, size);
  return hashSource(source, mode);
}

uint64_t memoryToDecode(const char* path) {
  try {
    ImageSource source = ImageSource::openFile(path);
    return source.isOpen() ? memoryToDecode(source) : 0;
  } catch (const std::bad_alloc&) {
    return 0;  // the source's buffer, or a header's
  }
}

uint64_t memoryToDecode(const uint8_t* data, size_t size) {
  try {
    ImageSource source = ImageSource::ofMemory(data, size);
    return memoryToDecode(source);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int ph_dct_imagehash(const char* file, ulong64& hash) {
  try {
    const ImageHash result = hashFile(file);
    if (result.status != DecodeStatus::Ok) return -1;
    // Written only after the status check, which keeps the caller's value intact on -1.
    hash = result.hash;
    return 0;
  } catch (...) {
    // Out of memory outside a decoder (the source's buffer) still means "cannot be read".
    return -1;
  }
}

int ph_hamming_distance(ulong64 hasha, ulong64 hashb) {
  // XOR leaves a 1 wherever the bits differ: 1100 ^ 1010 = 0110, a distance of 2.
  return __builtin_popcountll(hasha ^ hashb);
}

}  // namespace glimmark
