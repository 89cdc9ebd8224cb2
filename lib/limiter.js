'use strict';

// Hashing shares libuv's worker pool with fs, dns and zlib. A script that starts a thousand hashes
// at once would fill every thread, and an fs.stat would wait behind all of them; so hashes run a
// few at a time, by default one fewer than the pool has threads (at least one), and the rest wait
// here, on the JavaScript side, where an AbortSignal can still take them out of line.

const { abortError } = require('./errors.js');

// libuv's own default and ceiling.
const DEFAULT_POOL_SIZE = 4;
const MAX_POOL_SIZE = 1024;

// The pool's size, as libuv will read it: from UV_THREADPOOL_SIZE, once, when the first work is queued.
function poolSize(env = process.env) {
  const size = Number.parseInt(env.UV_THREADPOOL_SIZE, 10);
  return Number.isInteger(size) && size >= 1 ? Math.min(size, MAX_POOL_SIZE) : DEFAULT_POOL_SIZE;
}

class Limiter {
  constructor() {
    this.explicit = null; // set by setConcurrency
    this.fixedPoolSize = null; // read once the first hash has gone to the pool
    this.running = 0;
    this.waiting = [];
  }

  get limit() {
    if (this.explicit !== null) return this.explicit;
    return Math.max(1, (this.fixedPoolSize ?? poolSize()) - 1);
  }

  setLimit(limit) {
    if (limit !== null && (!Number.isInteger(limit) || limit < 1)) {
      const error = new RangeError(`the concurrency is a whole number of 1 or more, not ${limit}`);
      error.code = 'ERR_OUT_OF_RANGE';
      throw error;
    }
    this.explicit = limit;
    this.startWaiting();
  }

  // Runs `task` (which starts one piece of pool work and returns its promise) once a slot is free.
  // An abort takes a waiting task out of line; a running one cannot be stopped, so its caller is
  // answered at once and its slot freed when the work comes back.
  run(task, signal) {
    if (signal?.aborted) return Promise.reject(abortError(signal));
    return new Promise((resolve, reject) => {
      const entry = { task, resolve, reject, signal, onAbort: null, settled: false };
      if (signal) {
        entry.onAbort = () => {
          const index = this.waiting.indexOf(entry);
          if (index !== -1) this.waiting.splice(index, 1);
          this.settle(entry, reject, abortError(signal));
        };
        signal.addEventListener('abort', entry.onAbort, { once: true });
      }
      this.waiting.push(entry);
      this.startWaiting();
    });
  }

  settle(entry, settle, value) {
    if (entry.settled) return;
    entry.settled = true;
    if (entry.signal) entry.signal.removeEventListener('abort', entry.onAbort);
    settle(value);
  }

  startWaiting() {
    while (this.running < this.limit && this.waiting.length > 0) {
      const entry = this.waiting.shift();
      this.fixedPoolSize ??= poolSize();
      this.running++;
      entry.task().then(
        (value) => this.settle(entry, entry.resolve, value),
        (error) => this.settle(entry, entry.reject, error),
      ).finally(() => {
        this.running--;
        this.startWaiting();
      });
    }
  }
}

module.exports = { Limiter, poolSize };
