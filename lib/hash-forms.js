'use strict';

// The forms a hash takes outside JavaScript: the decimal hash text the add-on gives, 16 hex digits,
// an unsigned bigint, and the signed 64-bit value that SQL BIGINT and SQLite INTEGER columns hold
// (about half of all hashes are at or above 2^63, which those columns cannot store as they are).
// Every function here is strict: anything that is not exactly a hash in the form it expects is a
// TypeError or a RangeError, never silently some other hash. This is the one reader of hash text in
// the package.

const { rangeError, typeError } = require('./argument-errors.js');

const MAX_HASH = (1n << 64n) - 1n;
const MIN_SIGNED = -(1n << 63n);

const MAX_TEXT = MAX_HASH.toString();

// The decimal form the engine writes: no sign, no blank, no leading zero, at most 20 digits.
const DECIMAL = /^(0|[1-9][0-9]{0,19})$/;
// The longest hash text; a zero-padded text is at most this long.
const MAX_DIGITS = MAX_TEXT.length;
// The text a signed 64-bit column reads back as (node-postgres gives a bigint column so): an
// optional minus, no plus, no blank, no leading zero, and no '-0'.
const SIGNED_DECIMAL = /^(0|-?[1-9][0-9]*)$/;
const HEX = /^[0-9a-fA-F]{16}$/;
const PREFIXED_HEX = /^0[xX][0-9a-fA-F]{16}$/;


function describe(value) {
  if (typeof value === 'string') return `'${value.length > 40 ? `${value.slice(0, 40)}...` : value}'`;
  if (typeof value === 'bigint') return `${value}n`;
  return typeof value === 'object' ? (value === null ? 'null' : 'an object') : String(value);
}

// Whether `text` is a hash text exactly as the engine writes it, within 0 .. 2^64 - 1. Such a text
// has one spelling per hash, so it can stand for its hash as it is.
function isHashText(text) {
  return typeof text === 'string' && DECIMAL.test(text) && (text.length < MAX_DIGITS || text <= MAX_TEXT);
}

// The value of a decimal hash text, or null when `text` is not one. With `zeroPadded`, leading
// zeros are taken too ('00123' is 123), within the 20 digits of the longest hash: a hash kept in a
// fixed-width column reads back so, and the near-duplicate grouping and `glimmark compare` have
// always taken it. Above 2^64 - 1 is a RangeError.
function decimalValue(text, zeroPadded) {
  let digits = text;
  if (zeroPadded && text.length > 1 && text.length <= MAX_DIGITS && text[0] === '0') digits = text.replace(/^0+(?=.)/, '');
  if (!DECIMAL.test(digits)) return null;
  if (digits.length === MAX_DIGITS && digits > MAX_TEXT) throw rangeError(`'${text}' is above 2^64 - 1`);
  return BigInt(digits);
}

// Any form of a hash as an unsigned bigint: a decimal hash text, '0x' and 16 hex digits, or a bigint
// (unsigned, or the signed form of a hash at or above 2^63). A hex text without its '0x' could be
// mistaken for a decimal one, so it goes through fromHex instead. `zeroPadded`: see decimalValue.
function hashValue(hash, { zeroPadded = false } = {}) {
  if (typeof hash === 'bigint') {
    if (hash < MIN_SIGNED || hash > MAX_HASH) throw rangeError(`${hash}n is outside the 64-bit range`);
    return BigInt.asUintN(64, hash);
  }
  if (typeof hash === 'string') {
    const value = decimalValue(hash, zeroPadded);
    if (value !== null) return value;
    if (PREFIXED_HEX.test(hash)) return BigInt(hash);
    throw typeError(`not a hash text (decimal, or '0x' and 16 hex digits): ${describe(hash)}`, 'ERR_INVALID_ARG_VALUE');
  }
  throw typeError(`a hash is a string or a bigint, not ${describe(hash)}`);
}

// The decimal hash text of a hash in any of the forms above.
function hashText(hash, options) {
  return hashValue(hash, options).toString();
}

// A hash as its upper and lower 32 bits, the form the near-duplicate search keeps.
function hashHalves(hash, options) {
  const value = hashValue(hash, options);
  return { hi: Number(value >> 32n), lo: Number(value & 0xffffffffn) };
}

function toHex(hash) {
  return hashValue(hash).toString(16).padStart(16, '0');
}

function fromHex(hex) {
  if (typeof hex !== 'string') throw typeError(`a hex hash is a string, not ${describe(hex)}`);
  if (!HEX.test(hex) && !PREFIXED_HEX.test(hex)) {
    throw typeError(`not 16 hex digits: ${describe(hex)}`, 'ERR_INVALID_ARG_VALUE');
  }
  return BigInt(hex.startsWith('0x') || hex.startsWith('0X') ? hex : `0x${hex}`).toString();
}

function toBigInt(hash) {
  return hashValue(hash);
}

function fromBigInt(value) {
  if (typeof value !== 'bigint') throw typeError(`expected a bigint, not ${describe(value)}`);
  return hashText(value);
}

// The same 64 bits read as a two's-complement signed integer: what a BIGINT column stores.
function toSigned(hash) {
  return BigInt.asIntN(64, hashValue(hash));
}

// The value of a signed decimal text, -2^63 .. 2^63 - 1, or null when `text` is not one.
function signedTextValue(text) {
  if (!SIGNED_DECIMAL.test(text)) return null;
  if (text.length > 20) throw rangeError(`${describe(text)} is outside the signed 64-bit range`);
  const value = BigInt(text);
  if (value < MIN_SIGNED || value >= 1n << 63n) throw rangeError(`'${text}' is outside the signed 64-bit range`);
  return value;
}

// From a signed (or unsigned) 64-bit value back to the hash text. Numbers are taken only where
// they are exact; a column read as a JavaScript number past 2^53 has lost its low bits. A text is
// the signed value as a driver reads a bigint column into a string.
function fromSigned(value) {
  if (typeof value === 'string') {
    const signed = signedTextValue(value);
    if (signed === null) throw typeError(`not a signed 64-bit decimal text: ${describe(value)}`, 'ERR_INVALID_ARG_VALUE');
    return hashText(signed);
  }
  if (typeof value === 'number') {
    if (!Number.isSafeInteger(value)) {
      throw rangeError(`${value} is not exact as a number; read the column as a bigint (safeIntegers in better-sqlite3)`);
    }
    return hashText(BigInt(value));
  }
  if (typeof value !== 'bigint') throw typeError(`expected a bigint or its decimal text, not ${describe(value)}`);
  if (value < MIN_SIGNED || value >= 1n << 63n) throw rangeError(`${value}n is outside the signed 64-bit range`);
  return hashText(value);
}

function popcount64(value) {
  let count = 0;
  for (let v = value; v !== 0n; v &= v - 1n) count++;
  return count;
}

// A hash for distance: any form hashValue takes, or a negative signed text as a bigint column reads
// back. A text without a minus keeps its one meaning, the unsigned hash text (below 2^63 the signed
// and unsigned texts of a hash are the same).
function distanceOperand(hash) {
  if (typeof hash === 'string' && hash[0] === '-') {
    const signed = signedTextValue(hash);
    if (signed !== null) return BigInt.asUintN(64, signed);
  }
  return hashValue(hash);
}

// How many of the 64 bits of two hashes differ.
function distance(a, b) {
  return popcount64(distanceOperand(a) ^ distanceOperand(b));
}

module.exports = { distance, fromBigInt, fromHex, fromSigned, hashHalves, hashText, hashValue, isHashText, toBigInt, toHex, toSigned };
