// libjpeg's error channel, shared by the decoder and the encoder of this folder: error_exit
// longjmps back into the small C-style function that made the call, and warnings stay silent.
#pragma once

#include <csetjmp>
#include <cstdio>

extern "C" {
#include <jpeglib.h>
}

namespace glimmark {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

inline void onJpegError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}
inline void onJpegWarning(j_common_ptr, int) {}  // warnings (a truncated file, say) stay silent
inline void onJpegOutput(j_common_ptr) {}

// libjpeg's standard error manager in `errors`, with the handlers above; for a (de)compressor's err.
inline jpeg_error_mgr* jpegErrors(JpegErrorManager& errors) {
  jpeg_error_mgr* manager = jpeg_std_error(&errors.pub);
  manager->error_exit = onJpegError;
  manager->emit_message = onJpegWarning;
  manager->output_message = onJpegOutput;
  return manager;
}

}  // namespace glimmark
