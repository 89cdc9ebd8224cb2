#include "image_source.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace glimmark {

namespace {

// Large enough that libpng's and giflib's small reads cost no system call each. A read
// that lands away from the buffered bytes (a row of a BMP, a strip of a TIFF) refills only
// what it asks for, rounded up to a page, since what follows it is rarely read next.
constexpr size_t kBufferSize = 64 * 1024;
constexpr size_t kPageSize = 4096;

// Walking a sparse file's extents costs a system call each; past this many the rest of
// the file is taken by its allocated blocks.
constexpr int kMaxExtents = 256;

DecodeStatus statusOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return DecodeStatus::NotFound;
    case EACCES:
    case EPERM:
      return DecodeStatus::PermissionDenied;
    default:
      return DecodeStatus::CannotOpen;
  }
}

// The bytes of the file's first `end` that are really stored. Most files are dense, which
// their block count shows at once. Otherwise the data extents are summed, since a filesystem
// that compresses also reports fewer blocks than bytes, with no hole at all.
uint64_t storedBytes(int fd, uint64_t size, uint64_t allocated, uint64_t end) {
  end = std::min(end, size);
  if (allocated >= size) return end;
  uint64_t stored = 0;
  off_t at = 0;
  for (int extent = 0; extent < kMaxExtents && static_cast<uint64_t>(at) < end; ++extent) {
    const off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? stored : end;  // ENXIO: only a hole is left
    if (static_cast<uint64_t>(data) >= end) return stored;
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) return end;
    stored += std::min<uint64_t>(hole, end) - static_cast<uint64_t>(data);
    at = hole;
  }
  if (static_cast<uint64_t>(at) < end) stored += std::min(end - at, allocated > stored ? allocated - stored : 0);
  return std::min(stored, end);
}

}  // namespace

ImageSource ImageSource::openFile(const char* path) {
  ImageSource source;
  if (path == nullptr) {
    source.systemError_ = EINVAL;
    return source;
  }
  // The type first: opening a device can have effects of its own (a terminal multiplexer
  // hands out a new terminal), and opening a FIFO is a rendezvous with its writer.
  struct stat st;
  if (::stat(path, &st) != 0) {
    source.systemError_ = errno;
    source.status_ = statusOfErrno(errno);
    return source;
  }
  if (!S_ISREG(st.st_mode)) {
    source.status_ = DecodeStatus::NotRegularFile;
    source.systemError_ = S_ISDIR(st.st_mode) ? EISDIR : 0;
    return source;
  }
  // O_NONBLOCK: should the name now point at a FIFO, opening it must not wait for a writer.
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    source.systemError_ = errno;
    source.status_ = statusOfErrno(errno);
    return source;
  }
  source.fd_ = fd;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    source.status_ = DecodeStatus::NotRegularFile;
    source.close();
    return source;
  }
  source.size_ = static_cast<uint64_t>(st.st_size);
  source.allocated_ = static_cast<uint64_t>(st.st_blocks) * 512;
  source.bytesPresent_ = storedBytes(fd, source.size_, source.allocated_, source.size_);
  source.budgetBytes_ = source.bytesPresent_;
  source.budget_ = budgetFor(source.bytesPresent_);
  source.buffer_.reset(new uint8_t[kBufferSize]);
  source.status_ = DecodeStatus::Ok;
  return source;
}

ImageSource ImageSource::ofMemory(const uint8_t* data, size_t size) {
  ImageSource source;
  source.memory_ = data;
  source.size_ = data != nullptr ? size : 0;
  source.bytesPresent_ = source.size_;
  source.budgetBytes_ = source.bytesPresent_;
  source.budget_ = budgetFor(source.bytesPresent_);
  source.status_ = DecodeStatus::Ok;
  return source;
}

ImageSource::ImageSource(ImageSource&& other) noexcept { *this = std::move(other); }

ImageSource& ImageSource::operator=(ImageSource&& other) noexcept {
  if (this == &other) return *this;
  close();
  status_ = other.status_;
  systemError_ = other.systemError_;
  fd_ = std::exchange(other.fd_, -1);
  memory_ = other.memory_;
  size_ = other.size_;
  bytesPresent_ = other.bytesPresent_;
  allocated_ = other.allocated_;
  budgetBytes_ = other.budgetBytes_;
  memoryAllowance_ = other.memoryAllowance_;
  workAllowance_ = other.workAllowance_;
  allowancesHeld_ = other.allowancesHeld_;
  budget_ = other.budget_;
  position_ = other.position_;
  readSoFar_ = other.readSoFar_;
  reachedEnd_ = other.reachedEnd_;
  overReadBudget_ = other.overReadBudget_;
  buffer_ = std::move(other.buffer_);
  bufferStart_ = other.bufferStart_;
  bufferEnd_ = other.bufferEnd_;
  return *this;
}

ImageSource::~ImageSource() { close(); }

void ImageSource::setAllowances(Allowance memory, Allowance work) {
  if (allowancesHeld_) return;
  memoryAllowance_ = memory;
  workAllowance_ = work;
  budget_.memory = allowed(memoryAllowance_, budgetBytes_);
  budget_.work = allowed(workAllowance_, budgetBytes_);
}

void ImageSource::holdAllowances(Allowance memory, Allowance work) {
  allowancesHeld_ = false;
  setAllowances(memory, work);
  allowancesHeld_ = true;
}

void ImageSource::limitBudgetToImage(uint64_t end, uint64_t notImageData) {
  uint64_t stored = memory_ != nullptr || fd_ < 0 ? std::min(end, size_) : storedBytes(fd_, size_, allocated_, end);
  stored -= std::min(stored, notImageData);
  if (stored >= budgetBytes_) return;
  budgetBytes_ = stored;
  budget_ = {allowed(memoryAllowance_, budgetBytes_), allowed(workAllowance_, budgetBytes_),
             allowed(kReadAllowance, budgetBytes_)};
}

void ImageSource::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ImageSource::seek(uint64_t offset) { position_ = offset; }

bool ImageSource::fill(uint64_t offset, size_t count) {
  bufferStart_ = offset;
  bufferEnd_ = 0;
  while (bufferEnd_ < count && bufferStart_ + bufferEnd_ < size_) {
    const ssize_t got = ::pread(fd_, buffer_.get() + bufferEnd_, count - bufferEnd_,
                                static_cast<off_t>(bufferStart_ + bufferEnd_));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      systemError_ = errno;
      status_ = DecodeStatus::ReadError;
      break;
    }
    if (got == 0) break;  // the file shrank since it was opened
    bufferEnd_ += static_cast<size_t>(got);
  }
  return bufferEnd_ > 0;
}

size_t ImageSource::read(void* out, size_t count) {
  if (count == 0 || status_ != DecodeStatus::Ok) return 0;
  const uint64_t left = position_ < size_ ? size_ - position_ : 0;
  uint64_t want = count;
  if (want > left) {
    want = left;
    reachedEnd_ = true;
  }
  const uint64_t budgetLeft = budget_.reads - std::min(readSoFar_, budget_.reads);
  if (want > budgetLeft) {
    want = budgetLeft;
    overReadBudget_ = true;
  }
  auto* to = static_cast<uint8_t*>(out);
  size_t done = 0;
  if (memory_ != nullptr) {
    // Nothing is read past the end, where the position may lie anywhere (an offset a header
    // gives): no pointer is formed there.
    if (want > 0) std::memcpy(to, memory_ + position_, static_cast<size_t>(want));
    done = static_cast<size_t>(want);
  } else {
    while (done < want) {
      const uint64_t at = position_ + done;
      const bool buffered = at >= bufferStart_ && at < bufferStart_ + bufferEnd_;
      if (!buffered && want - done >= kBufferSize) {
        // Large reads go straight to their destination.
        const ssize_t got = ::pread(fd_, to + done, static_cast<size_t>(want - done), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          systemError_ = errno;
          status_ = DecodeStatus::ReadError;
        }
        if (got <= 0) break;
        done += static_cast<size_t>(got);
        continue;
      }
      if (!buffered) {
        const bool sequential = at == bufferStart_ + bufferEnd_;
        const size_t pages = (static_cast<size_t>(want - done) + kPageSize - 1) / kPageSize * kPageSize;
        if (!fill(at, sequential ? kBufferSize : std::min(kBufferSize, pages))) break;
      }
      const size_t offset = static_cast<size_t>(at - bufferStart_);
      const size_t n = static_cast<size_t>(std::min<uint64_t>(want - done, bufferEnd_ - offset));
      std::memcpy(to + done, buffer_.get() + offset, n);
      done += n;
    }
    if (done < want && status_ == DecodeStatus::Ok) reachedEnd_ = true;  // the file shrank
  }
  position_ += done;
  readSoFar_ += done;
  return done;
}

bool ImageSource::readAt(uint64_t offset, void* out, size_t count) {
  seek(offset);
  return read(out, count) == count;
}

}  // namespace glimmark
