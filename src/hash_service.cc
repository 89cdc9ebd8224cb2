#include "hash_service.h"

#include <fcntl.h>
#include <unistd.h>

#include "phash.h"

bool fileExists(const char* path) {
  if (path == nullptr) return false;
  // A stream would open a FIFO in blocking mode and wait for a writer that may never come.
  // Non-blocking open answers the same question at once; directories still open, and the
  // engine refuses them afterwards.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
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
