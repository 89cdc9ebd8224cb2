'use strict';

// The library API's hashing: a path (a string or a file: URL) or the bytes of an image (a Buffer,
// any TypedArray or DataView, an ArrayBuffer) in; the hash text out, "0" included (a flat picture's
// genuine hash), or an error with a code. Bytes are hashed where they are, on the add-on's own pool
// of threads, without a copy, and never written anywhere.

const { fileURLToPath } = require('node:url');

const engine = require('./engine.js');
const { abortError, hashError, invalidArgument } = require('./errors.js');
const { getConcurrency, setConcurrency } = require('./limiter.js');
const { ORIENTATIONS } = require('./orientations.js');

// How many results, per hash that may run, can wait in order for an earlier one.
const ORDERED_WINDOW = 8;
// A batch keeps this many hashes in flight per thread of the pool by default: one running, and the
// rest waiting in the pool's queue, so that a thread goes on to the next image without waiting for
// the event loop to hand it one (small images hash faster than the loop answers).
const IN_FLIGHT_PER_THREAD = 4;

// What a decoder may overlook and the picture still be hashed, by the `failOn` level that refuses it:
// 'truncated' refuses data that end early or are missing, 'error' also data the decoder repaired,
// 'warning' any warning at all, and 'none' nothing (pHash's value, whatever the decoder gives).
const DAMAGE_LEVELS = ['none', 'warning', 'error', 'truncated'];
const FAIL_ON = { none: DAMAGE_LEVELS.length, truncated: 3, error: 2, warning: 1 };
const DEFAULT_FAIL_ON = 'truncated';

// The status `failOn` gives a picture decoded with `damage` (the worst level of its warnings): null
// when it is taken, else 'truncated' for data cut short and 'corrupt' for the rest.
function refusalFor(damage, failOn = DEFAULT_FAIL_ON) {
  if (DAMAGE_LEVELS.indexOf(damage) < FAIL_ON[failOn]) return null;
  return damage === 'truncated' ? 'truncated' : 'corrupt';
}

// The engine's result as the caller's `failOn` judges it.
function judged(result, failOn) {
  const refusal = result.status === 'ok' ? refusalFor(result.damage, failOn) : null;
  return refusal ? { ...result, status: refusal, hash: null, refused: true } : result;
}

// The worst level among warnings as detailsOf gives them.
function worstDamage(warnings) {
  return warnings.reduce((worst, { level }) => (DAMAGE_LEVELS.indexOf(level) > DAMAGE_LEVELS.indexOf(worst) ? level : worst), 'none');
}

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
  if (options.failOn !== undefined && !Object.hasOwn(FAIL_ON, options.failOn)) {
    throw invalidArgument(`options.failOn is one of ${Object.keys(FAIL_ON).map((name) => `'${name}'`).join(', ')}, not ${String(options.failOn)}`,
      'ERR_INVALID_ARG_VALUE');
  }
  return options;
}

const modeOf = (options) => (options.hashes ? MODE.every : options.orientation ? MODE.shown : MODE.stored);

// The eight hashes in the order the API gives them.
const orderedHashes = (hashes) => Object.fromEntries(ORIENTATIONS.map((name) => [name, hashes[name]]));

// One hash on the pool; resolves with the engine's plain result. An abort takes a hash that waits
// for a thread out of the queue; a running one cannot be stopped, so its caller is answered at once
// and its result dropped when it comes.
function hashOnPool(native, mode, signal) {
  if (!signal) return engine.hash(native, mode);
  if (signal.aborted) return Promise.reject(abortError(signal));
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      engine.cancel(request);
      reject(abortError(signal));
    };
    const request = engine.startHash(native, mode, (result) => {
      signal.removeEventListener('abort', onAbort);
      resolve(result);
    });
    signal.addEventListener('abort', onAbort, { once: true });
  });
}

// { hash, format, width, height, warnings }, and the orientation tag when it was read. The size is
// the picture's as stored; `warnings` are what the decoder overlooked, [{ level, message }].
function detailsOf(result) {
  const details = { hash: result.hash, format: result.format, width: result.width, height: result.height, warnings: result.warnings };
  if (result.orientation !== undefined) details.orientation = result.orientation;
  if (result.hashes !== undefined) details.hashes = orderedHashes(result.hashes);
  return details;
}

async function resultOf(input, options, mode) {
  const checked = checkOptions(options);
  const native = nativeInput(input);
  const result = judged(await hashOnPool(native, mode ?? modeOf(checked), checked.signal), checked.failOn);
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
function hashBytesSync(bytes, options) {
  if (!isBytes(bytes)) {
    throw invalidArgument(`hashBytesSync takes the bytes of an image (a Buffer, TypedArray, DataView or ArrayBuffer), not ${bytes === null ? 'null' : typeof bytes}`);
  }
  const result = judged(engine.hashSync(bytes, MODE.stored), checkOptions(options).failOn);
  if (result.status !== 'ok') throw hashError(result, bytes);
  return result.hash;
}

// Hashes many images, at most `concurrency` of them at once (by default four times as many as the pool
// has threads; never more run than it has), and yields one result per input: { index, input, hash, format, width, height, warnings }
// or { index, input, error }. An image that cannot be read does not stop the batch; an abort does.
// Inputs may be any iterable or async iterable, read only as fast as the hashing goes. Results come
// in input order unless `ordered` is false; `onSettled` sees each as soon as it is done. With
// `orientation: true` each hash is of the picture as shown, with its `orientation`; with `hashes:
// true` each result also has `hashes`, the eight orientations' as imageHashes gives them.
//
// A result is yielded as soon as it is ready (and, in order, every earlier one is), while the next
// input may still be on its way: a source that pauses never holds back what is done. In order, a
// slow image holds back the yielding of the results after it, not their hashing: the next inputs
// start as slots free, up to a window of results that wait for an earlier one.
async function* hashEach(inputs, options) {
  const checked = checkOptions(options);
  const { signal, concurrency = IN_FLIGHT_PER_THREAD * getConcurrency(), ordered = true, onSettled, failOn } = checked;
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
  const pending = new Map(); // index -> { done, result, error }, in start order
  const settledOrder = []; // unordered: the indices of the done entries, in the order they settled
  let running = 0;
  let started = 0;
  let exhausted = false;
  let pulling = null; // the next input on its way, while one is
  let wake = null; // ends the wait for a hash to settle or an input to arrive

  const woken = () => {
    if (wake) wake();
  };
  const start = (input) => {
    const index = started++;
    const entry = { done: false, result: null, error: null };
    pending.set(index, entry);
    running++;
    (async () => {
      try {
        const native = nativeInput(input);
        const engine = judged(await hashOnPool(native, mode, signal), failOn);
        entry.result = engine.status === 'ok' ? { index, input, ...detailsOf(engine) } : { index, input, error: hashError(engine, errorInput(input, native)) };
      } catch (error) {
        if (error.name === 'AbortError') entry.error = error;
        else entry.result = { index, input, error };
      }
      running--;
      entry.done = true;
      if (!ordered) settledOrder.push(index);
      if (entry.result && onSettled) onSettled(entry.result);
      woken();
    })();
  };
  // Asks for the next input when a slot is free and none is on its way already.
  const pull = () => {
    if (exhausted || pulling || running >= concurrency || pending.size >= window) return;
    if (signal?.aborted) throw abortError(signal);
    pulling = Promise.resolve(iterator.next()).then((step) => {
      pulling = null;
      if (step.done) exhausted = true;
      else start(step.value);
      woken();
    }, (error) => {
      pulling = null;
      exhausted = true;
      pending.set(-1, { done: true, result: null, error });
      woken();
    });
  };
  // The entry to yield now, if one is ready.
  let next = 0;
  const ready = () => {
    const failed = pending.get(-1);
    if (failed) return [-1, failed];
    if (ordered) return pending.get(next)?.done ? [next, pending.get(next)] : null;
    // Several can settle before the batch is resumed (the pool hands results back together).
    return settledOrder.length > 0 ? [settledOrder[0], pending.get(settledOrder[0])] : null;
  };

  if (signal) signal.addEventListener('abort', woken, { once: true });
  try {
    for (;;) {
      if (signal?.aborted) throw abortError(signal);
      pull();
      const found = ready();
      if (found) {
        const [index, entry] = found;
        pending.delete(index);
        if (entry.error) throw entry.error;
        if (ordered) next++;
        else settledOrder.shift();
        yield entry.result;
        continue;
      }
      if (exhausted && pending.size === 0) return;
      await new Promise((resolve) => {
        wake = () => {
          wake = null;
          resolve();
        };
      });
    }
  } finally {
    if (signal) signal.removeEventListener('abort', woken);
    if (!exhausted && typeof iterator.return === 'function') {
      // An input still on its way may never come (a queue that waits): the source is closed once it
      // does, without waiting for it here.
      if (pulling) pulling.then(() => iterator.return()).catch(() => {});
      else await iterator.return();
    }
  }
}

// What the decodes in flight in the process may hold together of whole-image memory (a progressive
// JPEG's coefficients, a PNG inflated whole, a WebP frame): a decode that would pass it waits for
// others to finish. `Infinity` lifts the bound; one decode that alone needs more still runs, alone.
function setMemoryLimit(bytes) {
  if (bytes !== Infinity && (!Number.isSafeInteger(bytes) || bytes < 1)) {
    const error = new RangeError(`the memory limit is a whole number of bytes, 1 or more, or Infinity, not ${bytes}`);
    error.code = 'ERR_OUT_OF_RANGE';
    throw error;
  }
  engine.setMemoryLimit(bytes);
}

function getMemoryLimit() {
  const { limit } = engine.memoryUse();
  return limit >= 2 ** 64 - 1 ? Infinity : limit;
}

module.exports = {
  DEFAULT_FAIL_ON,
  FAIL_ON_LEVELS: Object.keys(FAIL_ON),
  refusalFor,
  worstDamage,
  getConcurrency,
  getMemoryLimit,
  hashBytesSync,
  hashEach,
  imageDetails,
  imageHash,
  imageHashes,
  setConcurrency,
  setMemoryLimit,
};
