'use strict';

// Most decoders hold a band of rows at a time, but three hold the whole image: a multi-scan JPEG
// keeps the coefficients of every block until its last scan (88 MB for a 15 MP photo), WebP the
// file and the whole frame, and a PNG on the fast path its image data and the whole inflated image
// (36 MB for a 12 MP RGB picture). Many of those decoded at once on a machine with many processors
// add up to a gigabyte, so the command shares out memory for them: the engine weighs each file
// from its header before it starts, and a heavy one waits while the others in flight hold too
// much. Every other file goes at once.

const fs = require('node:fs');

// What the heavy decodes in flight may hold together; one that alone needs more runs by itself.
const SHARED_MEMORY = 128 * 1024 * 1024;
// Below this a decode counts as light and never waits.
const LIGHT = 4 * 1024 * 1024;

// The memory the decode of a file will hold at once, as the engine reads it from the file's header:
// 0 for the formats that decode a band at a time, and for files that cannot be opened (the hash
// will say why). `name` is the file's name as bytes, or as a string.
function decodeMemory(name) {
  const { memoryToDecode } = require('../lib/engine.js');
  if (typeof name === 'string') return memoryToDecode(name);
  const text = name.toString('utf8');
  if (Buffer.from(text).equals(name)) return memoryToDecode(text);
  // A name that is not UTF-8 cannot be a string: the file is opened by its bytes, and the engine
  // reads it through the descriptor.
  let fd;
  try {
    fd = fs.openSync(name, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    return memoryToDecode(`/proc/self/fd/${fd}`);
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
