/*
 * Turns a DecodeStatus into constant text through two switches that share no state: one gives a
 * hyphenated identifier for programs to match, the other a phrase for people to read. Both return
 * string literals, so the pointers stay valid for the whole run and are not to be freed.
 */
#include "decode_status.h"

namespace glimmark {

const char* statusName(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "ok";
    case DecodeStatus::NotFound: return "not-found";
    case DecodeStatus::PermissionDenied: return "permission-denied";
    // The identifier does not follow the enumerator's name here, so it cannot be derived from it.
    case DecodeStatus::NotRegularFile: return "not-a-file";
    case DecodeStatus::CannotOpen: return "cannot-open";
    case DecodeStatus::ReadError: return "read-error";
    case DecodeStatus::NotAnImage: return "not-an-image";
    case DecodeStatus::Truncated: return "truncated";
    case DecodeStatus::Corrupt: return "corrupt";
    case DecodeStatus::TooLarge: return "too-large";
    case DecodeStatus::OverBudget: return "over-budget";
    case DecodeStatus::Unsupported: return "unsupported";
  }
  // Reached only by a value that is no enumerator, such as a bad cast. With no default label
  // above, a compiler that checks enum switches can point out a status left without a case.
  return "unknown";
}

const char* statusText(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::Ok: return "read";
    case DecodeStatus::NotFound: return "no such file or directory";
    case DecodeStatus::PermissionDenied: return "permission denied";
    case DecodeStatus::NotRegularFile: return "not a regular file";
    case DecodeStatus::CannotOpen: return "cannot be opened";
    case DecodeStatus::ReadError: return "read error";
    case DecodeStatus::NotAnImage: return "not an image";
    case DecodeStatus::Truncated: return "truncated image data";
    case DecodeStatus::Corrupt: return "corrupt image data";
    case DecodeStatus::TooLarge: return "image too large";
    case DecodeStatus::OverBudget: return "would take more memory or work than its size allows";
    case DecodeStatus::Unsupported: return "unsupported image variant";
  }
  return "unknown";
}

}  // namespace glimmark
