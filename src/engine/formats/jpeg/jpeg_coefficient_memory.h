// A progressive JPEG's coefficients in memory the thread reuses.
//
// A progressive (or multi-scan) file has the coefficients of the whole image held at once,
// 2 to 6 bytes a pixel, which libjpeg asks its memory manager for as one "virtual block array"
// per component and allocates with malloc. glibc serves each array either from a fresh mapping
// (above its mmap threshold) or from the heap, which it trims when what is freed at its top
// exceeds twice that threshold; the threshold itself moves with the sizes the process freed
// before. So the same file could fault every page of its coefficients on each call (a 24 MP
// file always does: its luma array is past the largest threshold glibc adapts to, and its two
// chroma arrays are trimmed again each time), or only after the process had hashed a larger one.
//
// Here the arrays of one image come from one LargeBuffer (large_buffer.h), which the thread
// keeps for its next image. libjpeg's memory manager is a table of methods in its public
// interface; install() replaces the three for block arrays and wraps the others. The budget is
// kept as libjpeg keeps it: the arrays, with what libjpeg has asked the manager for so far, must
// fit max_memory_to_use, or realizing them fails with JERR_NO_BACKING_STORE. (libjpeg counts its
// pools' own overhead too, a few kilobytes, which this does not see.) The arrays are zeroed row
// by row as they are first reached, and checked on each access, exactly as libjpeg does it.
#ifndef GLIMMARK_ENGINE_JPEG_COEFFICIENT_MEMORY_H
#define GLIMMARK_ENGINE_JPEG_COEFFICIENT_MEMORY_H

#include <cstdint>
#include <memory>

struct jpeg_common_struct;
struct jpeg_decompress_struct;

namespace glimmark {

class JpegCoefficientMemory {
 public:
  JpegCoefficientMemory();
  ~JpegCoefficientMemory();
  JpegCoefficientMemory(const JpegCoefficientMemory&) = delete;
  JpegCoefficientMemory& operator=(const JpegCoefficientMemory&) = delete;

  // Right after jpeg_create_decompress. Must outlive jpeg_destroy_decompress, and at most one
  // decompressor of a thread may use it at a time (the methods find it through the thread).
  void install(jpeg_common_struct* cinfo);

  // The bytes of the arrays that libjpeg asks for to hold the coefficients of a file of more
  // than one scan, once jpeg_read_header has read its header: one array per component, its
  // blocks padded to a whole number of the component's sampling factors each way. (A file of
  // one scan needs none: it is decoded a row of blocks at a time.)
  static uint64_t arrayBytes(const jpeg_decompress_struct& cinfo);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace glimmark

#endif
