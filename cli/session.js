'use strict';

// What one run of the command holds: its streams and environment, the progress line, whether notes
// are wanted, and the engine and the hash cache once they are asked for.

const { ProgressLine } = require('./progress.js');

// Allocations from this size on are mapped and unmapped (see mapLargeAllocations in the add-on).
const LARGE_ALLOCATION = 4 << 20;
// What the decodes in flight may hold together of whole-image memory (a multi-scan JPEG's
// coefficients, a PNG inflated whole, a WebP frame): a heavy file waits while others hold too much,
// one that alone needs more runs by itself, and every other file goes at once.
const SHARED_MEMORY = 128 * 1024 * 1024;

class Session {
  constructor({ stdout, stderr, env }) {
    this.stdout = stdout;
    this.stderr = stderr;
    this.env = env;
    this.progress = null;
    this.quiet = false;
  }

  warn(message) {
    if (this.progress) this.progress.clear();
    this.stderr.write(`glimmark: ${message}\n`);
  }

  note(message) {
    if (!this.quiet) this.warn(message);
  }

  // A progress line over `total` steps (`unit`: what they are), on a terminal only and unless asked
  // to be quiet.
  startProgress(total, unit) {
    if (this.stderr.isTTY && !this.quiet && total > 0) this.progress = new ProgressLine(this.stderr, total, unit);
  }

  advanceProgress() {
    if (this.progress) this.progress.advance();
  }

  stopProgress() {
    if (this.progress) this.progress.stop();
    this.progress = null;
  }

  // Loads the library and sizes its pool: `jobs` threads hash, and libuv's pool is left to the
  // rest (the command owns its process, so nothing else hashes on them).
  loadEngine(jobs) {
    const engine = require('../lib/engine.js');
    // Large decode buffers go back to the system when freed, not into the arena of the thread that
    // freed them: with many threads, that keeps the resident size near what is in flight.
    engine.mapLargeAllocations(LARGE_ALLOCATION);
    engine.setMemoryLimit(SHARED_MEMORY);
    const library = require('../lib/api.js');
    library.setConcurrency(jobs);
    return { library, engine };
  }

  // The package's version and the engine's: what a cache entry was made by.
  engineVersion() {
    const { version } = require('../package.json');
    return `${version}+${require('../lib/engine.js').engineVersion}`;
  }

  // The hash cache in `file`, or null (for a null file, or one that cannot be used); says once why
  // it is off. Its entries carry the eight orientations' hashes only when `wantsHashes`.
  openCache(file, { wantsHashes }) {
    if (file === null) return null;
    const { openHashCache } = require('./hash-cache.js');
    const { cache, off } = openHashCache(file, this.engineVersion(), { wantsHashes });
    if (off) this.note(`the hash cache is off: ${off}`);
    return cache ?? null;
  }

  closeCache(cache) {
    const error = cache?.close();
    if (error) this.note(`the hash cache could not be written: ${error.message}`);
  }
}

module.exports = { Session };
