// PNG for the benchmarks: libpng decoding every row (the engine benchmark, and the benchmark-only
// node module that times libpng loaded into node), libdeflate and ISA-L's igzip inflating a
// file's image data alone, and a writer for the images the engine benchmark makes itself.
#ifndef GLIMMARK_BENCH_PLAIN_PNG_H
#define GLIMMARK_BENCH_PLAIN_PNG_H

#include <cstdint>
#include <string>

namespace glimmark_bench {

// libpng without transformations, every row of every pass; false when libpng refuses the file.
bool decodePngPlain(const std::string& path);

// libdeflate inflating the file's image data (its IDAT chunks, joined) into a buffer of the
// image's size. The data and the buffer are read and allocated on the first call for a path and
// kept until another path is asked for, so that later calls time the inflating alone.
bool inflatePngImageData(const std::string& path);

// The same data through igzip, its Adler-32 checked, into a 64 KiB window used over and over: the
// streamed inflate that the engine's PNG fast path builds on.
bool inflatePngImageDataStreamed(const std::string& path);

// An 8-bit RGB image (RGBA with `alpha`) with libpng's default compression: smooth gradients with
// a little noise, as a photograph compresses rather than a drawing.
bool writeRgbPng(const std::string& path, uint32_t width, uint32_t height, bool alpha = false);

}  // namespace glimmark_bench

#endif
