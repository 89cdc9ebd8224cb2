'use strict';

// The memory a decode will hold, as the engine reads it from a header (memoryToDecode): what each
// decode reserves from the process's memory limit before it starts.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const engine = require('../lib/engine.js');
const { compatDir } = require('./support');

const image = (relative) => path.join(compatDir, 'images', relative);
// 960 x 638 at 4:2:0: luma 120 x 80 blocks, each chroma 60 x 40, 64 coefficients of 2 bytes a block.
const progressiveJpeg = image('jpeg/photo-tuxpaint-spiders-web-960x638-420-progressive.jpg');
const progressiveJpegBytes = (120 * 80 + 2 * 60 * 40) * 128;

test('memoryToDecode weighs a progressive JPEG by its coefficients and a WebP by its file and frame', () => {
  assert.equal(engine.memoryToDecode(progressiveJpeg), progressiveJpegBytes);
  assert.equal(engine.memoryToDecode(new Uint8Array(fs.readFileSync(progressiveJpeg))), progressiveJpegBytes);
  // A file is read whole besides its 128 x 128 frame of RGB; bytes are decoded where they lie.
  const webp = image('webp/test-libwebp-test-128x128-lossy.webp');
  assert.equal(engine.memoryToDecode(webp), fs.statSync(webp).size + 128 * 128 * 3);
  assert.equal(engine.memoryToDecode(fs.readFileSync(webp)), 128 * 128 * 3);
  // A baseline JPEG and a GIF are decoded a band at a time; the others are no image.
  assert.equal(engine.memoryToDecode(image('jpeg/art-neverball-bounce2-256x256-gray-baseline.jpg')), 0);
  assert.equal(engine.memoryToDecode(image('gif/test-giflib-treescap-interlaced-40x40-static-interlaced-87a.gif')), 0);
  assert.equal(engine.memoryToDecode(path.join(compatDir, 'expected.tsv')), 0);
  assert.equal(engine.memoryToDecode(path.join(compatDir, 'no such file.jpg')), 0);
  assert.throws(() => engine.memoryToDecode(5), TypeError);
});
