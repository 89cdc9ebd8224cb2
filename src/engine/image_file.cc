#include "image_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "dct_hash.h"
#include "decoder.h"
#include "phash.h"

namespace glimmark {

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool startsWith(const uint8_t* head, size_t size, const char* magic, size_t length) {
  return size >= length && std::memcmp(head, magic, length) == 0;
}

}  // namespace

ImageFormat detectFormat(const uint8_t* head, size_t size) {
  if (startsWith(head, size, "\xFF\xD8\xFF", 3)) return ImageFormat::Jpeg;
  if (startsWith(head, size, "\x89PNG\r\n\x1A\n", 8)) return ImageFormat::Png;
  if (startsWith(head, size, "GIF87a", 6) || startsWith(head, size, "GIF89a", 6)) {
    return ImageFormat::Gif;
  }
  if (startsWith(head, size, "BM", 2)) return ImageFormat::Bmp;
  if (size >= 2 && head[0] == 'P' && head[1] >= '1' && head[1] <= '6') return ImageFormat::Pnm;
  if (startsWith(head, size, "II*\0", 4) || startsWith(head, size, "MM\0*", 4) ||
      startsWith(head, size, "II+\0", 4) || startsWith(head, size, "MM\0+", 4)) {
    return ImageFormat::Tiff;
  }
  if (size >= 12 && startsWith(head, size, "RIFF", 4) && std::memcmp(head + 8, "WEBP", 4) == 0) {
    return ImageFormat::Webp;
  }
  return ImageFormat::Unknown;
}

uint64_t remainingBytes(std::FILE* file) {
  const off_t start = ftello(file);
  if (start < 0 || fseeko(file, 0, SEEK_END) != 0) return 0;
  const off_t end = ftello(file);
  if (fseeko(file, start, SEEK_SET) != 0 || end < start) return 0;
  return static_cast<uint64_t>(end - start);
}

bool decodeImage(std::FILE* file, RowSink& sink) {
  uint8_t head[12];
  const size_t got = std::fread(head, 1, sizeof head, file);
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  switch (detectFormat(head, got)) {
    case ImageFormat::Jpeg: return decodeJpeg(file, sink);
    case ImageFormat::Png: return decodePng(file, sink);
    case ImageFormat::Gif: return decodeGif(file, sink);
    case ImageFormat::Bmp: return decodeBmp(file, sink);
    case ImageFormat::Pnm: return decodePnm(file, sink);
    case ImageFormat::Tiff: return decodeTiff(file, sink);
    case ImageFormat::Webp: return decodeWebp(file, sink);
    case ImageFormat::Unknown: break;
  }
  return false;
}

bool hashImageStream(std::FILE* file, uint64_t& hash) {
  BoxSampler sampler;
  if (!decodeImage(file, sampler) || !sampler.complete()) return false;
  hash = dctHash(sampler.samples());
  return true;
}

bool hashImageBuffer(const uint8_t* data, size_t size, uint64_t& hash) {
  if (size == 0) return false;  // fmemopen cannot open an empty buffer portably
  FilePtr file(fmemopen(const_cast<uint8_t*>(data), size, "rb"));
  return file && hashImageStream(file.get(), hash);
}

std::FILE* openRegularFile(const char* path) {
  if (path == nullptr) return nullptr;
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return nullptr;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

}  // namespace glimmark

int ph_dct_imagehash(const char* file, ulong64& hash) {
  try {
    glimmark::FilePtr stream(glimmark::openRegularFile(file));
    if (!stream) return -1;
    uint64_t value = 0;
    if (!glimmark::hashImageStream(stream.get(), value)) return -1;
    hash = value;
    return 0;
  } catch (...) {
    // Out of memory is the only exception the engine can meet; it means "cannot be read".
    return -1;
  }
}

int ph_hamming_distance(ulong64 hasha, ulong64 hashb) {
  return __builtin_popcountll(hasha ^ hashb);
}
