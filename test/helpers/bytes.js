'use strict';

// Integers as bytes in either order, and the small image files the tests and benchmarks make for
// themselves: PNG from rows of pixels, TIFF from its tags, RIFF containers (WebP); and the few
// header fields they read back.

const zlib = require('node:zlib');

function integer(bytes, write) {
  return (value) => {
    const out = Buffer.alloc(bytes);
    out[write](value);
    return out;
  };
}

const be16 = integer(2, 'writeUInt16BE');
const be32 = integer(4, 'writeUInt32BE');
const le16 = integer(2, 'writeUInt16LE');
const le32 = integer(4, 'writeUInt32LE');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
const PNG_CHANNELS = { 0: 1, 2: 3, 4: 2, 6: 4 };

function pngChunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  return Buffer.concat([be32(data.length), body, be32(crc32(body))]);
}

// An 8-bit PNG of `rows` (arrays or Buffers of samples, each row width x channels long), without
// interlacing, every row with filter 0. colourType: 0 gray, 2 RGB, 4 gray and alpha, 6 RGBA.
function png(rows, { colourType = 0 } = {}) {
  const channels = PNG_CHANNELS[colourType];
  const header = Buffer.concat([be32(rows[0].length / channels), be32(rows.length), Buffer.from([8, colourType, 0, 0, 0])]);
  const filtered = Buffer.concat(rows.map((row) => Buffer.concat([Buffer.from([0]), Buffer.from(row)])));
  return Buffer.concat([PNG_SIGNATURE, pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(filtered)), pngChunk('IEND', Buffer.alloc(0))]);
}

// Every chunk of a PNG, in order: { type, data }.
function pngChunks(bytes) {
  const chunks = [];
  for (let at = PNG_SIGNATURE.length; at + 12 <= bytes.length; at += 12 + bytes.readUInt32BE(at)) {
    const length = bytes.readUInt32BE(at);
    chunks.push({ type: bytes.toString('latin1', at + 4, at + 8), data: bytes.subarray(at + 8, at + 8 + length) });
  }
  return chunks;
}

// Width and height from a PNG's IHDR, or null.
function pngSize(bytes) {
  if (bytes.length < 24 || bytes.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

// Width and height from a JPEG's first start-of-frame marker, or null.
function jpegSize(bytes) {
  let at = 2;
  while (at + 9 < bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  return null;
}

const TIFF_SHORT = 3;
const TIFF_LONG = 4;
// Stands for the offset of the image data, which follows the tags, in a tag's value.
const DATA_OFFSET = Symbol('the offset of the data');

// A TIFF of one image: its tags, each [tag, type (TIFF_SHORT or TIFF_LONG), value] with one value,
// then `data`. Little-endian ('II') unless `bigEndian`.
function tiff(entries, data, { bigEndian = false } = {}) {
  const [u16, u32] = bigEndian ? [be16, be32] : [le16, le32];
  const sorted = [...entries].sort((a, b) => a[0] - b[0]);
  const dataOffset = 8 + 2 + 12 * sorted.length + 4;
  const fields = sorted.map(([tag, type, value]) => {
    const resolved = value === DATA_OFFSET ? dataOffset : value;
    const field = type === TIFF_SHORT ? Buffer.concat([u16(resolved), Buffer.alloc(2)]) : u32(resolved);
    return Buffer.concat([u16(tag), u16(type), u32(1), field]);
  });
  return Buffer.concat([Buffer.from(bigEndian ? 'MM' : 'II', 'latin1'), u16(42), u32(8), u16(sorted.length), ...fields, u32(0), data]);
}

// A RIFF file of `form` ('WEBP') holding `chunks`, each [fourcc, data], padded to even lengths.
function riff(form, chunks) {
  const body = Buffer.concat(chunks.map(([fourcc, data]) => Buffer.concat([Buffer.from(fourcc, 'latin1'), le32(data.length), data, Buffer.alloc(data.length % 2)])));
  return Buffer.concat([Buffer.from('RIFF', 'latin1'), le32(4 + body.length), Buffer.from(form, 'latin1'), body]);
}

module.exports = {
  DATA_OFFSET, TIFF_LONG, TIFF_SHORT, be16, be32, crc32, jpegSize, le16, le32, png, pngChunk, pngChunks, pngSize, riff, tiff,
};
