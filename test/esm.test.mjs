import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

import glimmark, { imageHashSync, imageHash, hammingDistance, imagehash, oldHash } from 'glimmark';
import glimmarkPromises, * as promisesNamespace from 'glimmark/promises';
import similar, { HashIndex, groupWithRepresentatives } from 'glimmark/similar';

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

test('glimmark/promises and glimmark/similar import every name and the default, and work', async () => {
  const loaded = require('glimmark/promises');
  assert.equal(glimmarkPromises, loaded);
  for (const name of Object.keys(loaded)) assert.equal(promisesNamespace[name], loaded[name], name);
  assert.deepEqual(Object.keys(promisesNamespace).filter((name) => name !== 'default').sort(), Object.keys(loaded).sort());
  const [image] = distinctImages(1);
  assert.equal(await promisesNamespace.imageHash(image.file), image.expected);
  await assert.rejects(promisesNamespace.imageHash('no such file.png'), { code: 'ENOENT' });
  assert.equal(similar, require('glimmark/similar'));
  assert.equal(HashIndex, similar.HashIndex);
  assert.equal(groupWithRepresentatives, similar.groupWithRepresentatives);
  assert.deepEqual(new HashIndex().add(1, image.expected).query(image.expected, 0), [{ id: 1, hash: image.expected, distance: 0 }]);
});
