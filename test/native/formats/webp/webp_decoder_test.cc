// The WebP decoder on files put together here from the chunks of compat fixtures: the first
// frame of an animation, damaged files, and the memory a decode holds as the header says it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image_file.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

void putChunk(Bytes& out, const char* fourcc, const Bytes& payload) {
  out.insert(out.end(), fourcc, fourcc + 4);
  putLe32(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  if (payload.size() % 2 != 0) out.push_back(0);
}
Bytes riffWebp(const Bytes& chunks) {
  Bytes out{'R', 'I', 'F', 'F'};
  putLe32(out, static_cast<uint32_t>(chunks.size() + 4));
  out.insert(out.end(), {'W', 'E', 'B', 'P'});
  out.insert(out.end(), chunks.begin(), chunks.end());
  return out;
}

// The image chunk (VP8 or VP8L, header included) of a simple-format WebP file.
Bytes imageChunkOf(const Bytes& file) {
  EXPECT_GE(file.size(), 20u);
  const uint32_t size = file[16] | file[17] << 8 | file[18] << 16 | static_cast<uint32_t>(file[19]) << 24;
  EXPECT_TRUE(std::equal(file.begin() + 12, file.begin() + 15, "VP8"));
  return Bytes(file.begin() + 12, file.begin() + 20 + size + size % 2);
}

struct AnimationFrame {
  uint32_t left, top, width, height;
  Bytes imageChunk;
};

Bytes animatedWebp(uint32_t canvasWidth, uint32_t canvasHeight, const std::vector<AnimationFrame>& frames) {
  Bytes chunks, header{0x02, 0, 0, 0};  // the animation flag
  putLe24(header, canvasWidth - 1);
  putLe24(header, canvasHeight - 1);
  putChunk(chunks, "VP8X", header);
  putChunk(chunks, "ANIM", {0x10, 0x20, 0x30, 0xFF, 0, 0});  // a background colour, endless loop
  for (const AnimationFrame& f : frames) {
    Bytes frame;
    putLe24(frame, f.left / 2);
    putLe24(frame, f.top / 2);
    putLe24(frame, f.width - 1);
    putLe24(frame, f.height - 1);
    putLe24(frame, 100);  // duration
    frame.push_back(0);   // blend, no disposal
    frame.insert(frame.end(), f.imageChunk.begin(), f.imageChunk.end());
    putChunk(chunks, "ANMF", frame);
  }
  return riffWebp(chunks);
}

// A compat fixture and the hash the compat table expects for it.
struct CompatWebp {
  Bytes bytes;
  uint64_t expected;
};
CompatWebp compatWebp(const std::string& path) {
  for (const CompatRow& row : compatTable()) {
    if (row.path == path) return {readFile(compatImage(path)), std::stoull(row.expected)};
  }
  ADD_FAILURE() << path << " is not in the compat table";
  return {};
}

TEST(Webp, AnAnimationHashesItsFirstFrameAloneAtItsOwnSize) {
  // 23 x 42 and 75 x 100, both lossless.
  const CompatWebp small = compatWebp("webp/test-sdlimage-sample-23x42-lossless.webp");
  const CompatWebp large = compatWebp("webp/test-goimage-gopher-doc-2bpp-lossless-75x100-lossless.webp");
  ASSERT_NE(small.expected, large.expected);
  const struct {
    const char* name;
    std::vector<AnimationFrame> frames;
    uint64_t expected;
  } cases[] = {
      {"a small first frame, offset on the canvas",
       {{6, 4, 23, 42, imageChunkOf(small.bytes)}, {0, 0, 75, 100, imageChunkOf(large.bytes)}},
       small.expected},
      {"a first frame filling the canvas",
       {{0, 0, 75, 100, imageChunkOf(large.bytes)}, {6, 4, 23, 42, imageChunkOf(small.bytes)}},
       large.expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t hash = 0;
    ASSERT_TRUE(hashOfFile(animatedWebp(80, 110, c.frames), hash));
    EXPECT_EQ(hash, c.expected);
  }
}

TEST(Webp, DamagedFilesAreRefusedForTheirReason) {
  const CompatWebp still = compatWebp("webp/test-libwebp-test-128x128-lossy.webp");
  const CompatWebp small = compatWebp("webp/test-sdlimage-sample-23x42-lossless.webp");
  // Lossless data has structure that garbage breaks; lossy data decodes to noise.
  Bytes corruptData = small.bytes;
  for (size_t k = 30; k < corruptData.size(); ++k) corruptData[k] ^= 0x5A;
  // An animation whose second frame is cut off inside its header: the demuxer refuses it.
  Bytes brokenAnimation = animatedWebp(80, 110, {{6, 4, 23, 42, imageChunkOf(small.bytes)}});
  putChunk(brokenAnimation, "ANMF", {1, 2, 3});
  const Bytes oneFrame = animatedWebp(80, 110, {{6, 4, 23, 42, imageChunkOf(small.bytes)}});
  const Bytes twoFrames = animatedWebp(80, 110, {{6, 4, 23, 42, imageChunkOf(small.bytes)}, {0, 0, 23, 42, imageChunkOf(small.bytes)}});
  const size_t firstFrameEnd = oneFrame.size();
  const struct {
    const char* name;
    Bytes file;
    DecodeStatus status;
  } cases[] = {
      {"cut in the middle of the image", Bytes(still.bytes.begin(), still.bytes.begin() + still.bytes.size() / 2),
       DecodeStatus::Truncated},
      {"only the RIFF header", Bytes(still.bytes.begin(), still.bytes.begin() + 12), DecodeStatus::Truncated},
      {"corrupt lossless data", corruptData, DecodeStatus::Corrupt},
      {"an animation without frames", animatedWebp(80, 110, {}), DecodeStatus::Corrupt},
      {"an animation with a broken frame", riffWebp(Bytes(brokenAnimation.begin() + 12, brokenAnimation.end())),
       DecodeStatus::Corrupt},
      // Cut inside the first frame, or after it inside the second: the demuxer would wait
      // for the rest.
      {"an animation cut inside its first frame", Bytes(twoFrames.begin(), twoFrames.begin() + firstFrameEnd - 10),
       DecodeStatus::Truncated},
      {"an animation cut inside its second frame", Bytes(twoFrames.begin(), twoFrames.end() - 10),
       DecodeStatus::Truncated},
  };
  for (const auto& c : cases) EXPECT_EQ(hashBytes(c.file).status, c.status) << c.name;
}

// A still image is read as libwebp's simple decoder reads it: what follows the image does
// not matter, not even a chunk the demuxer would refuse the whole file for.
TEST(Webp, AStillImageIgnoresAStrayAnimationFrameAfterIt) {
  const CompatWebp still = compatWebp("webp/test-libwebp-test-128x128-lossy.webp");
  Bytes vp8x{0, 0, 0, 0};  // no flag: not animated
  putLe24(vp8x, 128 - 1);
  putLe24(vp8x, 128 - 1);
  Bytes chunks;
  putChunk(chunks, "VP8X", vp8x);
  const Bytes image = imageChunkOf(still.bytes);
  chunks.insert(chunks.end(), image.begin(), image.end());
  putChunk(chunks, "ANMF", {0xFF, 0xFF, 0xFF});  // malformed: shorter than a frame header
  const glimmark::ImageHash result = hashBytes(riffWebp(chunks));
  ASSERT_EQ(result.status, DecodeStatus::Ok);
  EXPECT_EQ(result.hash, still.expected);
}

// A still image in the extended format: VP8X, then the chunks of `before`, then the image chunk.
Bytes extendedWebp(uint32_t width, uint32_t height, const Bytes& before, const Bytes& image) {
  Bytes vp8x{0x20, 0, 0, 0};  // the ICC profile flag
  putLe24(vp8x, width - 1);
  putLe24(vp8x, height - 1);
  Bytes chunks;
  putChunk(chunks, "VP8X", vp8x);
  chunks.insert(chunks.end(), before.begin(), before.end());
  chunks.insert(chunks.end(), image.begin(), image.end());
  return riffWebp(chunks);
}

Bytes iccChunk(size_t size) {
  Bytes chunk;
  putChunk(chunk, "ICCP", Bytes(size, 0x11));
  return chunk;
}

// A decode holds the frame it decodes into (3 bytes a pixel) and, for lossless data, libwebp's
// ARGB image (4 more), and an alpha plane (1 more); from a file, the file read whole besides.
TEST(Webp, TheHeaderSaysWhatADecodeHolds) {
  const Bytes lossy = compatWebp("webp/test-libwebp-test-128x128-lossy.webp").bytes;
  const Bytes small = compatWebp("webp/test-sdlimage-sample-23x42-lossless.webp").bytes;
  const Bytes large = compatWebp("webp/test-goimage-gopher-doc-2bpp-lossless-75x100-lossless.webp").bytes;
  Bytes flat;  // a lossless image of the largest size, of one colour: a VP8L header says it all
  putChunk(flat, "VP8L", {0x2F, 0xFE, 0xBF, 0xFF, 0x0F});
  const struct {
    const char* name;
    Bytes file;
    uint64_t bytes;
  } cases[] = {
      {"lossy, 128 x 128", lossy, 128 * 128 * 3},
      {"lossless, 23 x 42", small, 23 * 42 * 7},
      {"lossless with alpha, 386 x 395", compatWebp("webp/test-goimage-tux-lossless-386x395-lossless-alpha.webp").bytes,
       386 * 395 * 8},
      {"extended, lossy with an alpha plane, 1 x 1", compatWebp("webp/test-exiftool-RIFF-1x1-lossy-alpha.webp").bytes, 4},
      {"extended, lossy behind a small ICC profile", extendedWebp(128, 128, iccChunk(3000), imageChunkOf(lossy)),
       128 * 128 * 3},
      // The header is read as far as 64 KB: data whose kind lies past it could be lossless.
      {"extended, lossy behind a 70 KB ICC profile", extendedWebp(128, 128, iccChunk(70000), imageChunkOf(lossy)),
       128 * 128 * 7},
      {"an animation of a 23 x 42 frame first, on an 80 x 110 canvas",
       animatedWebp(80, 110, {{6, 4, 23, 42, imageChunkOf(small)}, {0, 0, 75, 100, imageChunkOf(large)}}), 23 * 42 * 7},
      {"an animation of a 75 x 100 frame first",
       animatedWebp(80, 110, {{0, 0, 75, 100, imageChunkOf(large)}, {6, 4, 23, 42, imageChunkOf(small)}}), 75 * 100 * 7},
      {"an animation without frames", animatedWebp(80, 110, {}), 0},
      {"a flat lossless 16383 x 16383 in 26 bytes, past the memory budget", riffWebp(flat), 0},
      {"only the RIFF header", Bytes(lossy.begin(), lossy.begin() + 12), 0},
      {"cut inside the frame header", Bytes(lossy.begin(), lossy.begin() + 24), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glimmark::memoryToDecode(c.file.data(), c.file.size()), c.bytes) << c.name;
  }
  const std::string path = compatImage("webp/test-libwebp-test-128x128-lossy.webp");
  EXPECT_EQ(glimmark::memoryToDecode(path.c_str()), lossy.size() + 128 * 128 * 3) << "from a file";
}

}  // namespace
}  // namespace glimmark_test
