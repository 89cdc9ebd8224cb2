'use strict';
// The benchmark's input: every compat JPEG of at least 4 MP that the engine hashes, the
// same set the engine benchmark calls large, and every compat PNG of at least 2 MP.

const fs = require('node:fs');

const { jpegSize, pngSize } = require('../test/helpers/bytes.js');
const { compatTable } = require('../test/support');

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

const largePngs = (minPixels = 2e6) => largeImages('png', pngSize, minPixels);

module.exports = { largeJpegs, largePngs };
