import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import glimmark, { imageHashSync, imageHash, hammingDistance, imagehash, oldHash } from 'glimmark';
import glimmarkPromises, * as promisesNamespace from 'glimmark/promises';

const require = createRequire(import.meta.url);
const { distinctImages } = require('./support.js');

test('import gives the same five functions as require, named and as the default', () => {
  const loaded = require('glimmark');
  assert.equal(glimmark, loaded);
  assert.deepEqual(
    { imageHashSync, imageHash, hammingDistance, imagehash, oldHash },
    {
      imageHashSync: loaded.imageHashSync,
      imageHash: loaded.imageHash,
      hammingDistance: loaded.hammingDistance,
      imagehash: loaded.imagehash,
      oldHash: loaded.oldHash,
    },
  );
});

test('glimmark/promises imports by name and as the default, and works', async () => {
  assert.equal(glimmarkPromises, require('glimmark/promises'));
  assert.equal(promisesNamespace.imageHash, glimmarkPromises.imageHash);
  const [image] = distinctImages(1);
  assert.equal(await promisesNamespace.imageHash(image.file), image.expected);
  await assert.rejects(promisesNamespace.imageHash('no such file.png'), { message: 'Error getting image hash' });
});
