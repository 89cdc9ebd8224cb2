// The encoder of thumbnails (thumbnail.h): baseline JPEG through libjpeg-turbo into a buffer
// sized before compression starts. libjpeg's errors longjmp back into the small C-style
// functions below (jpeg_errors.h), which hold no C++ object with a destructor.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <vector>

extern "C" {
#include <jpeglib.h>
#include <jerror.h>
}

#include "jpeg_errors.h"
#include "thumbnail.h"

namespace glimmark {

namespace {

// A destination that fills a buffer sized before compression starts: running out of it is
// an error rather than an allocation inside a libjpeg callback, where nothing may throw.
struct BufferDestination {
  jpeg_destination_mgr pub;
};

void initDestination(j_compress_ptr) {}
boolean emptyOutputBuffer(j_compress_ptr cinfo) {
  ERREXIT(cinfo, JERR_BUFFER_SIZE);
  return FALSE;
}
void termDestination(j_compress_ptr) {}

bool createCompressor(j_compress_ptr cinfo) {
  if (setjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump)) return false;
  jpeg_create_compress(cinfo);
  return true;
}

bool compressRows(j_compress_ptr cinfo, const uint8_t* pixels, size_t rowSize, int quality) {
  if (setjmp(reinterpret_cast<JpegErrorManager*>(cinfo->err)->jump)) return false;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  jpeg_start_compress(cinfo, TRUE);
  while (cinfo->next_scanline < cinfo->image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(pixels + cinfo->next_scanline * rowSize);
    jpeg_write_scanlines(cinfo, &row, 1);
  }
  jpeg_finish_compress(cinfo);
  return true;
}

class JpegEncoder {
 public:
  JpegEncoder() {
    cinfo_.err = jpegErrors(errors_);
  }
  ~JpegEncoder() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  bool encode(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, int quality,
              std::vector<uint8_t>& out) {
    created_ = true;
    if (!createCompressor(&cinfo_)) return false;
    // A baseline JPEG never takes more than a few bytes a sample, even at quality 100; the
    // fixed part covers the headers and tables.
    out.resize(static_cast<size_t>(width) * height * channels * 2 + 4096);
    destination_.pub.next_output_byte = out.data();
    destination_.pub.free_in_buffer = out.size();
    destination_.pub.init_destination = initDestination;
    destination_.pub.empty_output_buffer = emptyOutputBuffer;
    destination_.pub.term_destination = termDestination;
    cinfo_.dest = &destination_.pub;
    cinfo_.image_width = width;
    cinfo_.image_height = height;
    cinfo_.input_components = channels;
    cinfo_.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    if (!compressRows(&cinfo_, pixels, static_cast<size_t>(width) * channels, quality)) return false;
    out.resize(out.size() - destination_.pub.free_in_buffer);
    return true;
  }

 private:
  jpeg_compress_struct cinfo_{};
  JpegErrorManager errors_{};
  BufferDestination destination_{};
  bool created_ = false;
};

}  // namespace

bool encodeJpeg(const uint8_t* pixels, uint32_t width, uint32_t height, int channels, int quality,
                std::vector<uint8_t>& out) {
  if (width == 0 || height == 0 || (channels != 1 && channels != 3) || width > kMaxThumbnailSide ||
      height > kMaxThumbnailSide) {
    return false;
  }
  JpegEncoder encoder;
  if (!encoder.encode(pixels, width, height, channels, quality, out)) {
    out.clear();
    return false;
  }
  return true;
}

}  // namespace glimmark
