'use strict';

// Most decoders hold a band of rows at a time, but three hold the whole image: progressive JPEG keeps
// the coefficients of every block until its last scan (2 bytes a sample, chroma as subsampled: 88 MB
// for a 15 MP photo), WebP the file and the whole frame, and a clean PNG its image data and the
// whole inflated image (36 MB for a 12 MP RGB picture). Many of those decoded at once on a
// machine with many processors add up to a gigabyte, so the command shares out memory for them:
// each such file is weighed from its first bytes before it starts, and waits while the others in
// flight hold too much. Every other file goes at once.

const fs = require('node:fs');

// What the heavy decodes in flight may hold together; one that alone needs more runs by itself.
const SHARED_MEMORY = 128 * 1024 * 1024;
// Below this a decode counts as light and never waits.
const LIGHT = 4 * 1024 * 1024;

const head = Buffer.alloc(32);

function readAt(fd, buffer, length, position) {
  return fs.readSync(fd, buffer, 0, length, position);
}

// The coefficient memory of a progressive JPEG, found by walking its markers to the frame header;
// 0 for any other JPEG.
function progressiveJpegBytes(fd) {
  let position = 2;
  for (let markers = 0; markers < 256; markers++) {
    if (readAt(fd, head, 4, position) < 4 || head[0] !== 0xff) return 0;
    const marker = head[1];
    if (marker === 0xff) {
      position += 1; // fill byte
      continue;
    }
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (!isFrame) {
      if (marker === 0xd9 || marker === 0xda) return 0;
      position += 2 + head.readUInt16BE(2);
      continue;
    }
    if (marker !== 0xc2 && marker !== 0xc6 && marker !== 0xca && marker !== 0xce) return 0; // sequential
    const got = readAt(fd, head, 32, position + 4);
    if (got < 6) return 0;
    const height = head.readUInt16BE(1);
    const width = head.readUInt16BE(3);
    const components = Math.min(head[5], Math.floor((got - 6) / 3));
    const factors = Array.from({ length: components }, (_, c) => ({ h: head[7 + 3 * c] >> 4 || 1, v: head[7 + 3 * c] & 15 || 1 }));
    const hMax = Math.max(1, ...factors.map((f) => f.h));
    const vMax = Math.max(1, ...factors.map((f) => f.v));
    let blocks = 0;
    for (const { h, v } of factors) {
      blocks += Math.ceil(Math.ceil((width * h) / hMax) / 8) * Math.ceil(Math.ceil((height * v) / vMax) / 8);
    }
    return blocks * 128;
  }
  return 0;
}

// The file and an RGB frame, with libwebp's own planes beside it.
function webpBytes(fd, fileSize) {
  if (readAt(fd, head, 30, 0) < 30) return fileSize;
  const chunk = head.toString('latin1', 12, 16);
  let width = 0;
  let height = 0;
  if (chunk === 'VP8X') {
    width = 1 + head.readUIntLE(24, 3);
    height = 1 + head.readUIntLE(27, 3);
  } else if (chunk === 'VP8L') {
    const bits = head.readUInt32LE(21);
    width = 1 + (bits & 0x3fff);
    height = 1 + ((bits >>> 14) & 0x3fff);
  } else if (chunk === 'VP8 ') {
    width = head.readUInt16LE(26) & 0x3fff;
    height = head.readUInt16LE(28) & 0x3fff;
  }
  return fileSize + width * height * 4;
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const PNG_CHANNELS = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// The file and the inflated image: each row with its filter byte, and for an interlaced image a
// filter byte and a part byte more for each row of its seven passes. A file the engine finds too
// large for that reads a band at a time instead; it is weighed as heavy all the same, which only
// makes it wait for a quieter moment.
function pngBytes(fd, fileSize) {
  if (readAt(fd, head, 29, 0) < 29 || !head.subarray(0, 8).equals(PNG_SIGNATURE) || head.toString('latin1', 12, 16) !== 'IHDR') return 0;
  const width = head.readUInt32BE(16);
  const height = head.readUInt32BE(20);
  const channels = PNG_CHANNELS[head[25]] ?? 4;
  const rowBytes = Math.ceil((width * channels * head[24]) / 8);
  return fileSize + height * (1 + rowBytes) + (head[28] === 1 ? 2 * 7 * height : 0);
}

// The memory the decode of a file will hold at once, as far as it matters here: 0 for the formats
// that decode a band at a time, and for files that cannot be opened (the hash will say why).
function decodeMemory(name, fileSize) {
  let fd;
  try {
    fd = fs.openSync(name, 'r');
    if (readAt(fd, head, 12, 0) < 12) return 0;
    if (head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return progressiveJpegBytes(fd);
    if (head.toString('latin1', 0, 4) === 'RIFF' && head.toString('latin1', 8, 12) === 'WEBP') return webpBytes(fd, fileSize);
    if (head[0] === 0x89 && head.toString('latin1', 1, 4) === 'PNG') return pngBytes(fd, fileSize);
    return 0;
  } catch {
    return 0;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Shares SHARED_MEMORY out among the heavy decodes in flight.
class MemoryShare {
  constructor(limit = SHARED_MEMORY) {
    this.limit = limit;
    this.held = 0;
    this.waiting = [];
  }

  isLight(bytes) {
    return bytes < LIGHT;
  }

  // Whether a decode of `bytes` may start now; if so, it holds them until released.
  tryTake(bytes) {
    if (this.isLight(bytes)) return true;
    if (this.held > 0 && this.held + bytes > this.limit) return false;
    this.held += bytes;
    return true;
  }

  // Resolves once a decode of `bytes` may start, which then holds them until released.
  async take(bytes) {
    while (!this.tryTake(bytes)) await this.released();
  }

  release(bytes) {
    if (this.isLight(bytes)) return;
    this.held -= bytes;
    for (const wake of this.waiting.splice(0)) wake();
  }

  // Resolves when some memory is released.
  released() {
    return new Promise((resolve) => this.waiting.push(resolve));
  }
}

module.exports = { MemoryShare, decodeMemory };
