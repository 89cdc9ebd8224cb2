'use strict';
// The benchmark's input: every compat JPEG of at least 4 MP that the engine hashes, the
// same set the engine benchmark calls large, and every compat PNG of at least 2 MP.

const fs = require('node:fs');

const { compatTable } = require('../test/support');

// Width and height from a JPEG's first start-of-frame marker, or null.
function jpegSize(bytes) {
  let at = 2;
  while (at + 9 < bytes.length && bytes[at] === 0xff) {
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    const isFrame = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
    if (isFrame) return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + length;
  }
  return null;
}

// The compat files of `format` that hash and that `sizeOf` finds at least `minPixels` large.
function largeImages(format, sizeOf, minPixels) {
  return compatTable()
    .filter((row) => row.format === format && row.expected !== '0')
    .map((row) => row.file)
    .filter((file) => {
      const size = sizeOf(fs.readFileSync(file));
      return size !== null && size.width * size.height >= minPixels;
    })
    .sort();
}

const largeJpegs = (minPixels = 4e6) => largeImages('jpeg', jpegSize, minPixels);

// Width and height from a PNG's IHDR, or null.
function pngSize(bytes) {
  if (bytes.length < 24 || bytes.toString('latin1', 12, 16) !== 'IHDR') return null;
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

const largePngs = (minPixels = 2e6) => largeImages('png', pngSize, minPixels);

module.exports = { largeJpegs, largePngs };
