// libjpeg's error channel, shared by the decoder and the encoder of this folder: error_exit
// longjmps back into the small C-style function that made the call, and warnings are kept,
// each with the damage it stands for, for the decoder to hand to its sink once libjpeg has
// returned. (Nothing allocates inside libjpeg's callbacks: they run between C frames.)
#pragma once

#include <csetjmp>
#include <cstdio>
#include <cstring>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "decode_warnings.h"

namespace glimmark {

// What each libjpeg warning means for the picture it still gives. The data ending early is
// truncation; data that break the format's rules, which libjpeg skipped or resynchronised past
// (the blocks they held come out grey), are errors; the rest changes nothing seen.
inline Damage jpegWarningDamage(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
      return Damage::Truncated;
    case JWRN_HIT_MARKER:        // a scan's data end before its last block
    case JWRN_EXTRANEOUS_DATA:   // bytes between segments that are no marker
    case JWRN_MUST_RESYNC:       // a restart marker out of order
    case JWRN_NOT_SEQUENTIAL:    // scan parameters a sequential file cannot have
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION: // a progressive scan that refines what no earlier scan gave
    case JWRN_BOGUS_ICC:
      return Damage::Error;
    default:  // JWRN_ADOBE_XFORM, JWRN_JFIF_MAJOR, ...
      return Damage::Warning;
  }
}

// The distinct warnings of one decode, in the order met, and the worst of all of them.
struct JpegWarningLog {
  static constexpr int kKept = 8;
  struct Entry {
    int code;
    Damage level;
    char text[JMSG_LENGTH_MAX];
  };
  Entry kept[kKept];
  int count;
  Damage worst;

  void add(int code, Damage level, const char* text) {
    if (level > worst) worst = level;
    for (int i = 0; i < count; ++i) {
      if (kept[i].code == code) return;
    }
    Entry* entry = count < kKept ? &kept[count++] : nullptr;
    // Full: the worst level must still be told, in place of the mildest kept.
    for (int i = 0; entry == nullptr && i < kKept; ++i) {
      if (kept[i].level < level) entry = &kept[i];
    }
    if (entry == nullptr) return;
    entry->code = code;
    entry->level = level;
    std::snprintf(entry->text, sizeof entry->text, "%s", text);
  }
};

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
  JpegWarningLog warnings;
};

inline void onJpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}
// msg_level -1 is a warning; trace messages (0 and up) are dropped.
inline void onJpegMessage(j_common_ptr cinfo, int msgLevel) {
  if (msgLevel >= 0) return;
  auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  ++errors->pub.num_warnings;
  char text[JMSG_LENGTH_MAX];
  errors->pub.format_message(cinfo, text);
  errors->warnings.add(errors->pub.msg_code, jpegWarningDamage(errors->pub.msg_code), text);
}
inline void onJpegOutput(j_common_ptr) {}

// libjpeg's standard error manager in `errors`, with the handlers above; for a (de)compressor's err.
inline jpeg_error_mgr* jpegErrors(JpegErrorManager& errors) {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.pub);
  manager->error_exit = onJpegError;
  manager->emit_message = onJpegMessage;
  manager->output_message = onJpegOutput;
  errors.warnings.count = 0;
  errors.warnings.worst = Damage::None;
  return manager;
}

}  // namespace glimmark
