'use strict';

// What goes into a catalogue and comes back out: keys, hashes in the stored (signed) form, the
// details beside them, and the checks of the query options.

const { rangeError, typeError } = require('../argument-errors.js');
const { hashValue } = require('../hash-forms.js');

const SCHEMA_VERSION = 1;

// The names a result gives itself, which an entry's details may not take.
const RESERVED = new Set(['key', 'hash', 'distance']);

function catalogueError(message, code) {
  const error = new Error(message);
  error.code = code;
  return error;
}

function checkKey(key) {
  if (typeof key !== 'string' || key === '') throw typeError(`a catalogue key is a non-empty string, not ${key === '' ? "''" : typeof key}`);
  return key;
}

// An entry { key, hash, ...details } as a row: the key, the unsigned hash, and the details as JSON
// text (null when there are none).
function rowOf(entry) {
  if (entry === null || typeof entry !== 'object') throw typeError(`a catalogue entry is an object { key, hash, ... }, not ${entry === null ? 'null' : typeof entry}`);
  const { key, hash, ...details } = entry;
  checkKey(key);
  if (hash === undefined) throw typeError(`the entry '${key}' has no hash`);
  const value = hashValue(hash);
  if (Object.hasOwn(details, 'distance')) throw typeError(`the entry '${key}' has a detail named 'distance', which results give themselves`, 'ERR_INVALID_ARG_VALUE');
  const names = Object.keys(details);
  return { key, hash: value, details: names.length === 0 ? null : JSON.stringify(details) };
}

// The result form of a stored row: { key, hash, distance?, ...details }.
function entryOf(key, hash, details, distance) {
  const entry = distance === undefined ? { key, hash: hash.toString() } : { key, hash: hash.toString(), distance };
  if (details != null) {
    const parsed = typeof details === 'string' ? JSON.parse(details) : details;
    for (const name of Object.keys(parsed)) if (!RESERVED.has(name)) entry[name] = parsed[name];
  }
  return entry;
}

function popcount32(x) {
  x -= (x >>> 1) & 0x55555555;
  x = (x & 0x33333333) + ((x >>> 2) & 0x33333333);
  return (((x + (x >>> 4)) & 0x0f0f0f0f) * 0x01010101) >>> 24;
}

// Bits apart of two unsigned 64-bit bigints.
function bitsApart(a, b) {
  const x = a ^ b;
  return popcount32(Number(x >> 32n)) + popcount32(Number(x & 0xffffffffn));
}

function checkWithin(within, name = 'within') {
  if (!Number.isInteger(within) || within < 0 || within > 64) throw rangeError(`options.${name} is a whole number of bits from 0 to 64, not ${String(within)}`);
  return within;
}

function checkLimit(limit) {
  if (limit === undefined || limit === Infinity) return Infinity;
  if (!Number.isInteger(limit) || limit < 1) throw rangeError(`options.limit is a whole number of 1 or more, not ${String(limit)}`);
  return limit;
}

// Sorted by distance, then by key as JavaScript orders strings, whichever store they come from.
function byDistanceThenKey(a, b) {
  if (a.distance !== b.distance) return a.distance - b.distance;
  return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
}

// Keys from a single key or an iterable (or async iterable) of them.
async function* keysOf(keys) {
  if (typeof keys === 'string') {
    yield checkKey(keys);
    return;
  }
  if (keys == null || (typeof keys[Symbol.iterator] !== 'function' && typeof keys[Symbol.asyncIterator] !== 'function')) {
    throw typeError('remove takes a key or an iterable of keys');
  }
  for await (const key of keys) yield checkKey(key);
}

module.exports = { SCHEMA_VERSION, bitsApart, popcount32, byDistanceThenKey, catalogueError, checkKey, checkLimit, checkWithin, entryOf, keysOf, rangeError, rowOf, typeError };
