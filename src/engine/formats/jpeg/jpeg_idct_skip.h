// Leaving out the inverse DCT of JPEG blocks that no read column depends on.
//
// libjpeg decodes whole rows of blocks, and when the hash reads about 224 columns of each
// row most of that IDCT is wasted: a fifth of the hash of a 4 MP 4:2:0 photo. The skip
// reaches into libjpeg-turbo's internal IDCT table, so it lives alone in this file, the
// only one to include jpegint.h, and is built only for the libjpeg-turbo releases it was
// tested with. Elsewhere, or with GLIMMARK_NO_IDCT_SKIP defined, install() does nothing
// and every block is transformed: the samples are the same, only slower to get.
#ifndef GLIMMARK_ENGINE_JPEG_IDCT_SKIP_H
#define GLIMMARK_ENGINE_JPEG_IDCT_SKIP_H

#include <cstdint>
#include <memory>
#include <vector>

struct jpeg_decompress_struct;

namespace glimmark {

class JpegIdctSkip {
 public:
  JpegIdctSkip();
  ~JpegIdctSkip();
  JpegIdctSkip(const JpegIdctSkip&) = delete;
  JpegIdctSkip& operator=(const JpegIdctSkip&) = delete;

  // Whether this build can skip at all.
  static bool available();

  // After jpeg_start_decompress: transforms from now on only the blocks that feed one of
  // `columns` (output columns, in increasing order), and fills the others with mid-grey.
  // Uses cinfo->client_data, which must stay free. False when the skip is not available;
  // nothing is changed then.
  bool install(jpeg_decompress_struct* cinfo, const std::vector<uint32_t>& columns);

  // Which blocks are transformed; defined where the IDCT table is known.
  struct Blocks;

 private:
  std::unique_ptr<Blocks> blocks_;
};

}  // namespace glimmark

#endif
