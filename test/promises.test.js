'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const promises = require('glimmark/promises');
const { distinctImages, scratchDir } = require('./support');

test('imageHash resolves with the hash text that imageHashSync gives', async () => {
  const images = distinctImages(6);
  const hashes = await Promise.all(images.map((image) => promises.imageHash(image.file)));
  assert.deepEqual(hashes, images.map((image) => glimmark.imageHashSync(image.file)));
  assert.deepEqual(hashes, images.map((image) => image.expected));
});

test('imageHash rejects with "Error getting image hash" and the path', async () => {
  const dir = scratchDir();
  const notImage = path.join(dir, 'notes.jpg');
  fs.writeFileSync(notImage, 'not a picture');
  for (const file of [notImage, path.join(dir, 'missing.png'), dir]) {
    await assert.rejects(promises.imageHash(file), (error) => {
      assert.ok(error instanceof Error);
      assert.equal(error.message, 'Error getting image hash');
      assert.equal(error.path, file);
      return true;
    });
  }
});

test('hammingDistance is the main module\'s', () => {
  assert.equal(promises.hammingDistance, glimmark.hammingDistance);
  assert.deepEqual(Object.keys(promises).sort(), ['hammingDistance', 'imageHash']);
});
