// JPEG through libjpeg-turbo, with its default decoding options (accurate integer IDCT,
// fancy upsampling, block smoothing). Rows the sink does not want are skipped with
// jpeg_skip_scanlines, which still entropy-decodes them (so a corrupt tail is still
// noticed) but spends no IDCT, upsampling or colour conversion on them.
//
// libjpeg reports errors by calling error_exit, which here longjmps back into the small
// C-style function that made the call. Those functions hold no C++ object with a
// destructor; the decompressor itself is owned by JpegDecoder.
#include <csetjmp>
#include <cstdio>
#include <vector>

extern "C" {
#include <jpeglib.h>
}

#include "decoder.h"

namespace glimmark {

namespace {

struct JpegErrorManager {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

void onError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump, 1);
}
void onEmitMessage(j_common_ptr, int) {}  // warnings (a truncated file, say) stay silent
void onOutputMessage(j_common_ptr) {}

JpegErrorManager* errorsOf(j_decompress_ptr cinfo) {
  return reinterpret_cast<JpegErrorManager*>(cinfo->err);
}

// Each of these returns false when libjpeg raised an error during the call.
bool createDecompressor(j_decompress_ptr cinfo, std::FILE* file) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  jpeg_create_decompress(cinfo);
  jpeg_stdio_src(cinfo, file);
  return true;
}

bool readHeader(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_read_header(cinfo, TRUE) == JPEG_HEADER_OK;
}

bool startDecompress(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_start_decompress(cinfo) == TRUE;
}

bool readRow(j_decompress_ptr cinfo, JSAMPROW row) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_read_scanlines(cinfo, &row, 1) == 1;
}

bool skipRows(j_decompress_ptr cinfo, JDIMENSION count) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_skip_scanlines(cinfo, count) == count;
}

bool finishDecompress(j_decompress_ptr cinfo) {
  if (setjmp(errorsOf(cinfo)->jump)) return false;
  return jpeg_finish_decompress(cinfo) == TRUE;
}

class JpegDecoder {
 public:
  JpegDecoder() {
    cinfo_.err = jpeg_std_error(&errors_.pub);
    errors_.pub.error_exit = onError;
    errors_.pub.emit_message = onEmitMessage;
    errors_.pub.output_message = onOutputMessage;
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&cinfo_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  bool decode(std::FILE* file, RowSink& sink);

 private:
  jpeg_decompress_struct cinfo_{};
  JpegErrorManager errors_{};
  bool created_ = false;
};

// C, M, Y, K as libjpeg outputs them to R, G, B. Adobe files store the inks inverted.
void cmykToRgb(const JSAMPLE* cmyk, uint8_t* rgb, JDIMENSION width, bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int c = 0; c < 3; ++c) {
      const unsigned ink = inverted ? cmyk[c] : 255u - cmyk[c];
      rgb[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool JpegDecoder::decode(std::FILE* file, RowSink& sink) {
  // jpeg_create_decompress may fail after it has allocated; destroying is safe either way.
  created_ = true;
  if (!createDecompressor(&cinfo_, file) || !readHeader(&cinfo_)) return false;
  if (cinfo_.num_components != 1 && cinfo_.num_components != 3 && cinfo_.num_components != 4) {
    return false;
  }
  if (!sizeWithinLimits(cinfo_.image_width, cinfo_.image_height)) return false;
  if (!startDecompress(&cinfo_)) return false;

  const int components = cinfo_.output_components;
  if (components != 1 && components != 3 && components != 4) return false;
  const int channels = components == 1 ? 1 : 3;
  const JDIMENSION width = cinfo_.output_width;
  const JDIMENSION height = cinfo_.output_height;
  if (!sink.begin(width, height, channels)) return false;

  std::vector<JSAMPLE> row(static_cast<size_t>(width) * components);
  std::vector<uint8_t> rgb(components == 4 ? static_cast<size_t>(width) * 3 : 0);
  const bool inverted = cinfo_.saw_Adobe_marker;
  while (cinfo_.output_scanline < height) {
    const JDIMENSION y = cinfo_.output_scanline;
    const uint32_t wanted = sink.nextWantedRow(y);
    if (wanted > y) {
      const JDIMENSION count = (wanted < height ? wanted : height) - y;
      if (!skipRows(&cinfo_, count)) return false;
      continue;
    }
    if (!readRow(&cinfo_, row.data())) return false;
    if (components == 4) {
      cmykToRgb(row.data(), rgb.data(), width, inverted);
      sink.putRow(y, rgb.data());
    } else {
      sink.putRow(y, row.data());
    }
  }
  return finishDecompress(&cinfo_);
}

}  // namespace

bool decodeJpeg(std::FILE* file, RowSink& sink) {
  JpegDecoder decoder;
  return decoder.decode(file, sink);
}

}  // namespace glimmark
