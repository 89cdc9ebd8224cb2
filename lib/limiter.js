'use strict';

// How many hashes run at once: the threads of the add-on's own pool, one pool for the whole process
// (every Worker's hashes included), by default as many as the cores the process may use
// (os.availableParallelism()). libuv's pool is not used, so fs, DNS and the main module's five
// exports never wait behind hashes; the hashes that find every thread busy wait in the pool's queue,
// from where an abort takes them out.

const binding = require('./binding.js');

// libuv's own ceiling for its pool, kept as the bound of this one.
const MAX_THREADS = 1024;

function setConcurrency(limit) {
  if (limit !== null && (!Number.isInteger(limit) || limit < 1 || limit > MAX_THREADS)) {
    const error = new RangeError(`the concurrency is a whole number from 1 to ${MAX_THREADS}, or null for the default, not ${limit}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  binding.setThreads(limit ?? 0);
}

function getConcurrency() {
  return binding.poolState(false).threads;
}

module.exports = { MAX_THREADS, getConcurrency, setConcurrency };
