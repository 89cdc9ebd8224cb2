// A progressive JPEG's coefficients in memory the thread keeps: what that memory held before
// must not show. Every progressive compat JPEG, whole and cut short (where the rows no scan
// reached are the zeros libjpeg's arrays start with), decodes to the same rows in a thread whose
// kept block is full of garbage as in a fresh thread, whose memory comes zeroed from the system.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "large_buffer.h"
#include "test_support.h"

namespace glimmark_test {
namespace {

using glimmark::LargeBuffer;

struct Decoded {
  DecodeStatus status = DecodeStatus::CannotOpen;
  RowDigestSink rows;
  bool reusedGarbage = false;  // the decode took the block of garbage and gave it back
};

// Decodes on a thread of its own, after leaving that thread a kept block full of garbage, as
// large as all threads together may keep, when `dirty` is set.
Decoded decodeOnNewThread(const Bytes& jpeg, bool dirty) {
  Decoded decoded;
  std::thread([&] {
    size_t garbageBytes = 0;
    if (dirty) {
      // Whole huge pages, and what the other threads of the tests leave of the bound.
      garbageBytes = (LargeBuffer::kKept - LargeBuffer::keptByAllThreads()) / (2 << 20) * (2 << 20);
      LargeBuffer garbage(garbageBytes);
      std::memset(garbage.data(), 0xA5, garbageBytes);
    }
    decoded.status = decodeBytes("jpeg", jpeg, decoded.rows);
    decoded.reusedGarbage = dirty && LargeBuffer::keptByThisThread() == garbageBytes;
  }).join();
  return decoded;
}

TEST(JpegCoefficientMemory, WhatTheKeptMemoryHeldDoesNotShow) {
  size_t decoded[2] = {0, 0};  // whole files, and files cut short, that decode
  size_t reused = 0;
  for (const CompatRow& row : compatTable()) {
    if (row.format != "jpeg" || row.path.find("progressive") == std::string::npos || row.expected == "0") continue;
    const Bytes whole = readFile(compatImage(row.path));
    for (const size_t kept : {whole.size(), whole.size() / 2, whole.size() / 5}) {
      const Bytes jpeg(whole.begin(), whole.begin() + kept);
      const Decoded fresh = decodeOnNewThread(jpeg, false);
      const Decoded dirty = decodeOnNewThread(jpeg, true);
      SCOPED_TRACE(row.path + ", " + std::to_string(kept) + " of " + std::to_string(whole.size()) + " bytes");
      // A file cut short may still fail (a marker cut in half, say), but alike both times.
      ASSERT_EQ(dirty.status, fresh.status);
      EXPECT_EQ(dirty.rows.digests, fresh.rows.digests);
      if (fresh.status == DecodeStatus::Ok) ++decoded[kept == whole.size() ? 0 : 1];
      // Coefficients larger than the bound take a block of their own.
      if (dirty.reusedGarbage) ++reused;
    }
  }
  EXPECT_GT(decoded[0], 15u) << "whole files";
  EXPECT_GT(decoded[1], 15u) << "files cut short";
  EXPECT_GT(reused, 40u) << "decodes that took the block of garbage";
}

}  // namespace
}  // namespace glimmark_test
