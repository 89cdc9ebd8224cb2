// Why reading an image stopped. Every decoder returns one of these; the pHash functions
// still say only 0 or -1, while the command line and the library API give the reason.
#ifndef GLIMMARK_ENGINE_DECODE_STATUS_H
#define GLIMMARK_ENGINE_DECODE_STATUS_H

namespace glimmark {

enum class DecodeStatus {
  Ok,
  // The file itself; the system's errno goes with these.
  NotFound,          // no such file, or a path through something that is not a directory
  PermissionDenied,  // not readable by this process
  NotRegularFile,    // a directory, FIFO, socket or device: never opened
  CannotOpen,        // any other reason the system gave for not opening it
  ReadError,         // the system failed a read (EIO, say)
  // What the bytes hold.
  NotAnImage,   // no format this engine reads starts so (an empty file included)
  Truncated,    // the data ends before the image does
  Corrupt,      // the data break the format's rules
  TooLarge,     // wider or taller than the pixel limit, or empty
  OverBudget,   // would take more memory or work than the file's size allows
  Unsupported,  // a valid variant this engine does not decode (12-bit JPEG, float TIFF, ...)
};
// The last of them, for code that lists them all; a new status goes before it or moves it.
constexpr DecodeStatus kLastStatus = DecodeStatus::Unsupported;

// A short identifier for scripts and tools: "ok", "not-found", "truncated", ...
const char* statusName(DecodeStatus status);

// A short English phrase: "no such file or directory", "truncated image data", ...
const char* statusText(DecodeStatus status);

}  // namespace glimmark

#endif
