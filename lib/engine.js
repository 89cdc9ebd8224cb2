'use strict';

// The engine as the package's own programs (the command, the benchmarks) use it, over the second
// add-on: its version and formats, the phrase for each status, a hash straight on the add-on's own
// pool, thumbnails, and the process-wide memory settings. The add-on's functions are looked up on each
// call, so that a test that wraps one of them sees every call.

const { rangeError } = require('./argument-errors.js');
const binding = require('./binding.js');

const MAX_UINT32 = 2 ** 32 - 1;
// The add-on's bounds for a thumbnail.
const MAX_THUMBNAIL_SIDE = 1024;

// The engine's own version, which decides whether a stored hash can be trusted.
const engineVersion = binding.engineVersion;
const formats = Object.freeze([...binding.formats]);


function wholeNumber(value, name, low, high) {
  if (!Number.isInteger(value) || value < low || value > high) throw rangeError(`${name} is a whole number from ${low} to ${high}, not ${value}`);
  return value;
}

// A status in a few words ('not-an-image' -> 'not an image'); an unknown one as it is.
function statusText(status) {
  return binding.statuses[status] ?? status;
}

// The engine's plain result for a path or bytes, from the add-on's pool, where it waits its turn
// for a thread. `mode` is 0 for the picture as stored, 1 as shown, 2 for all eight orientations.
function hash(input, mode = 0) {
  return new Promise((resolve) => binding.hash(input, mode, resolve));
}

// The same with a callback: returns the request's number, for cancel().
function startHash(input, mode, callback) {
  return binding.hash(input, mode, callback);
}

// Takes a request that no thread has started out of the pool's queue: true when it was waiting,
// and its callback will then never be called.
function cancel(request) {
  return request !== undefined && binding.cancel(request);
}

function hashSync(input, mode = 0) {
  return binding.hashSync(input, mode);
}

// A JPEG of the picture that fits in `side` pixels a side: { jpeg, width, height }, or null when the
// image cannot be read. On the add-on's pool, in line with the hashes.
function thumbnail(input, { side, quality = 85 } = {}) {
  wholeNumber(side, 'the thumbnail side', 1, MAX_THUMBNAIL_SIDE);
  wholeNumber(quality, 'the thumbnail quality', 1, 100);
  return new Promise((resolve) => binding.thumbnail(input, side, quality, (result) => resolve(result.thumbnail)));
}

// From now on, allocations of at least `bytes` are mapped from the system and unmapped when freed,
// for the whole process. Returns whether the allocator took it.
function mapLargeAllocations(bytes) {
  return binding.mapLargeAllocations(wholeNumber(bytes, 'the size', 0, MAX_UINT32));
}

// What the pool threads may keep of their large decode buffers between hashes, all together. A
// program that shares memory out among the decodes it starts sets 0, so that what it counts is
// what is resident.
function keepLargeBuffers(bytes) {
  binding.keepLargeBuffers(wholeNumber(bytes, 'the size', 0, MAX_UINT32));
}

// The bytes of whole-image memory the decode of a path or bytes will need, read from its header:
// 0 for the formats that decode a band at a time and for what cannot be opened.
function memoryToDecode(input) {
  return binding.memoryToDecode(input);
}

// The process-wide bound on the whole-image memory of the decodes in flight (see memory_budget.h in
// the engine), and { limit, held, waiting } of it now.
function setMemoryLimit(bytes) {
  binding.setMemoryLimit(bytes);
}

function memoryUse() {
  return binding.memoryUse();
}

module.exports = {
  cancel,
  engineVersion,
  formats,
  hash,
  hashSync,
  keepLargeBuffers,
  mapLargeAllocations,
  memoryToDecode,
  memoryUse,
  setMemoryLimit,
  startHash,
  statusText,
  thumbnail,
};
