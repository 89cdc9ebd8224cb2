'use strict';

// The library API's hashing: a path (a string or a file: URL) or the bytes of an image (a Buffer,
// any TypedArray or DataView, an ArrayBuffer) in; the hash text out, "0" included (a flat picture's
// genuine hash), or an error with a code. Bytes are hashed where they are, on the worker pool,
// without a copy, and never written anywhere.

const { fileURLToPath } = require('node:url');

const engine = require('./engine.js');
const { abortError, hashError, invalidArgument } = require('./errors.js');
const { Limiter } = require('./limiter.js');
const { ORIENTATIONS } = require('./orientations.js');

const limiter = new Limiter();
// How many results, per hash that may run, can wait in order for an earlier one.
const ORDERED_WINDOW = 8;

// What the add-on hashes: the picture as stored (pHash's hash), as its orientation tag says it
// is shown, or in all eight orientations.
const MODE = { stored: 0, shown: 1, every: 2 };

function isBytes(input) {
  return ArrayBuffer.isView(input) || input instanceof ArrayBuffer ||
    (typeof SharedArrayBuffer !== 'undefined' && input instanceof SharedArrayBuffer);
}

// What the add-on takes: a path string or the bytes themselves. Throws for anything else.
function nativeInput(input) {
  if (typeof input === 'string') {
    if (input.includes('\0')) {
      throw invalidArgument(`a path may not hold a NUL character: '${input.replace(/\0/g, '\\0')}'`, 'ERR_INVALID_ARG_VALUE');
    }
    return input;
  }
  if (input instanceof URL) return fileURLToPath(input); // throws ERR_INVALID_URL_SCHEME for other URLs
  if (isBytes(input)) return input;
  const shown = input === null ? 'null' : typeof input;
  throw invalidArgument(`the image is a path (a string or a file: URL) or its bytes (a Buffer, TypedArray, DataView or ArrayBuffer), not ${shown}`);
}

// The name errors give a path input by: the path as the caller wrote it, or that of a file: URL.
function errorInput(input, native) {
  return typeof native === 'string' ? native : input;
}

function checkOptions(options) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw invalidArgument(`options are an object, not ${options === null ? 'null' : typeof options}`);
  if (options.signal !== undefined && !(options.signal instanceof AbortSignal)) {
    throw invalidArgument('options.signal is an AbortSignal');
  }
  for (const flag of ['orientation', 'hashes']) {
    if (options[flag] !== undefined && typeof options[flag] !== 'boolean') throw invalidArgument(`options.${flag} is true or false`);
  }
  return options;
}

const modeOf = (options) => (options.hashes ? MODE.every : options.orientation ? MODE.shown : MODE.stored);

// The eight hashes in the order the API gives them.
const orderedHashes = (hashes) => Object.fromEntries(ORIENTATIONS.map((name) => [name, hashes[name]]));

// One hash on the pool, through the shared limiter; resolves with the engine's plain result.
function hashOnPool(native, mode, signal) {
  return limiter.run(() => engine.hash(native, mode), signal);
}

// { hash, format, width, height }, and the orientation tag when it was read. The size is the
// picture's as stored.
function detailsOf(result) {
  const details = { hash: result.hash, format: result.format, width: result.width, height: result.height };
  if (result.orientation !== undefined) details.orientation = result.orientation;
  if (result.hashes !== undefined) details.hashes = orderedHashes(result.hashes);
  return details;
}

async function resultOf(input, options, mode) {
  const checked = checkOptions(options);
  const native = nativeInput(input);
  const result = await hashOnPool(native, mode ?? modeOf(checked), checked.signal);
  if (result.status !== 'ok') throw hashError(result, errorInput(input, native));
  return result;
}

// The hash text of an image; with `orientation: true`, of the picture as its EXIF orientation
// (or TIFF Orientation tag) says it is shown.
async function imageHash(input, options) {
  return (await resultOf(input, options)).hash;
}

// The hash with what the engine learned of the image: { hash, format, width, height }, and with
// `orientation: true` the tag's value, 1 to 8.
async function imageDetails(input, options) {
  return detailsOf(await resultOf(input, options));
}

// The hashes of all eight orientations, from one decode: { identity, flop, flip, rotate90,
// rotate180, rotate270, transpose, transverse, orientation }, each the hash the engine gives a
// file holding the picture so transformed; `orientation` is the file's tag, 1 to 8.
async function imageHashes(input, options) {
  const { hashes, orientation } = await resultOf(input, options, MODE.every);
  return { ...orderedHashes(hashes), orientation };
}

// The hash of bytes already in hand, on the calling thread.
function hashBytesSync(bytes) {
  if (!isBytes(bytes)) {
    throw invalidArgument(`hashBytesSync takes the bytes of an image (a Buffer, TypedArray, DataView or ArrayBuffer), not ${bytes === null ? 'null' : typeof bytes}`);
  }
  const result = engine.hashSync(bytes, MODE.stored);
  if (result.status !== 'ok') throw hashError(result, bytes);
  return result.hash;
}

// Hashes many images, at most `concurrency` of them at once (and never more than the shared limit
// allows), and yields one result per input: { index, input, hash, format, width, height } or
// { index, input, error }. An image that cannot be read does not stop the batch; an abort does.
// Inputs may be any iterable or async iterable, read only as fast as the hashing goes. Results come
// in input order unless `ordered` is false; `onSettled` sees each as soon as it is done. With
// `orientation: true` each hash is of the picture as shown, with its `orientation`; with `hashes:
// true` each result also has `hashes`, the eight orientations' as imageHashes gives them.
//
// In order, a slow image holds back the yielding of the results after it, not their hashing: the
// next inputs start as slots free, up to a window of results that wait for an earlier one.
async function* hashEach(inputs, options) {
  const checked = checkOptions(options);
  const { signal, concurrency = limiter.limit, ordered = true, onSettled } = checked;
  const mode = modeOf(checked);
  if (!Number.isInteger(concurrency) || concurrency < 1) {
    const error = new RangeError(`options.concurrency is a whole number of 1 or more, not ${concurrency}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  if (inputs == null || (typeof inputs[Symbol.iterator] !== 'function' && typeof inputs[Symbol.asyncIterator] !== 'function')) {
    throw invalidArgument('hashEach takes an iterable or async iterable of images');
  }
  const iterator = typeof inputs[Symbol.asyncIterator] === 'function' ? inputs[Symbol.asyncIterator]() : inputs[Symbol.iterator]();
  const window = ordered ? concurrency * ORDERED_WINDOW : concurrency;
  const pending = new Map(); // index -> { promise, done }, in start order
  let running = 0;
  let started = 0;
  let exhausted = false;
  let wake = null; // resolves the wait for any hash to settle

  const settle = async (input, index) => {
    let result;
    try {
      const native = nativeInput(input);
      const engine = await hashOnPool(native, mode, signal);
      result = engine.status === 'ok' ? { index, input, ...detailsOf(engine) } : { index, input, error: hashError(engine, errorInput(input, native)) };
    } catch (error) {
      if (error.name === 'AbortError') throw error;
      result = { index, input, error };
    } finally {
      running--;
      pending.get(index).done = true;
      if (wake) wake();
    }
    if (onSettled) onSettled(result);
    return result;
  };
  const fill = async () => {
    while (!exhausted && running < concurrency && pending.size < window) {
      if (signal?.aborted) throw abortError(signal);
      const step = await iterator.next();
      if (step.done) {
        exhausted = true;
        break;
      }
      const index = started++;
      const entry = { promise: null, done: false };
      pending.set(index, entry);
      running++;
      entry.promise = settle(step.value, index);
      entry.promise.catch(() => {}); // rejections (aborts) are taken where the promise is awaited
    }
  };
  const anySettled = () => new Promise((resolve) => {
    wake = () => {
      wake = null;
      resolve();
    };
  });

  try {
    let next = 0;
    for (;;) {
      await fill();
      if (pending.size === 0) return;
      let result;
      if (ordered) {
        const head = pending.get(next);
        // While the next result is not there, each hash that settles frees a slot to fill.
        if (!head.done && !exhausted && pending.size < window) {
          await Promise.race([head.promise, anySettled()]);
          if (!head.done) continue;
        }
        result = await head.promise;
        pending.delete(next++);
      } else {
        result = await Promise.race([...pending.values()].map((entry) => entry.promise));
        pending.delete(result.index);
      }
      yield result;
    }
  } finally {
    if (!exhausted && typeof iterator.return === 'function') await iterator.return();
  }
}

function setConcurrency(limit) {
  limiter.setLimit(limit);
}

function getConcurrency() {
  return limiter.limit;
}

module.exports = { getConcurrency, hashBytesSync, hashEach, imageDetails, imageHash, imageHashes, setConcurrency };
