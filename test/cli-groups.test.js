'use strict';

// The groups `glimmark similar` prints: the copy to keep, the copies with the same bytes, and the
// three ways of printing them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { count, describeGroups, extraNames, formatBytes, groupImages, jsonImage, jsonLines, markIdentical, preferred } = require('../cli/groups.js');
const { scratchDir } = require('./support');

// An image as the command holds one; `name` may be a string or the bytes of a name.
function image(name, hash, extra = {}) {
  const bytes = Buffer.isBuffer(name) ? name : Buffer.from(name);
  return {
    name: bytes, text: null, shown: Buffer.isBuffer(name) ? name.toString('latin1') : name, hash, format: 'jpeg', width: 100, height: 100,
    size: 1000, modified: Date.parse('2020-01-01T00:00:00Z'), orientation: 1, hashes: null, otherNames: [], ...extra,
  };
}

test('the copy to keep has the most pixels, then the most bytes, then the oldest time, then the first name', () => {
  const base = image('b.jpg', '1');
  const cases = [
    [{ width: 200 }, -1],
    [{ height: 50 }, 1],
    [{ size: 2000 }, -1],
    [{ size: null }, 1], // an unknown size loses to a known one
    [{ modified: base.modified - 1 }, -1],
    [{ modified: null }, 1], // an unknown age counts as the newest
    [{ name: Buffer.from('a.jpg') }, -1],
    [{ name: Buffer.from('c.jpg') }, 1],
    [{}, 0],
  ];
  const sign = (x) => Math.sign(x) + 0; // no -0
  for (const [change, expected] of cases) {
    assert.equal(sign(preferred({ ...base, ...change }, base)), expected, JSON.stringify(change));
    assert.equal(sign(preferred(base, { ...base, ...change })), -expected + 0, JSON.stringify(change));
  }
  // The most pixels wins over every later rule, and flat images are never grouped.
  const groups = groupImages([image('small.jpg', '7', { size: 9000 }), image('large.jpg', '6', { width: 300 }), image('flat-a', '0'), image('flat-b', '0')], 10, 'representative');
  assert.deepEqual(groups.map((group) => group.images.map((member) => [member.shown, member.distance])), [[['large.jpg', 0], ['small.jpg', 1]]]);
});

test('sizes and counts read as in English', () => {
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [9949, '9.9 kB'], [9950, '10 kB'], [999499, '999 kB'], [999500, '1.0 MB'],
    [25e6, '25 MB'], [5e12, '5.0 TB'], [1e16, '10000 TB'], [null, '?'], [undefined, '?']];
  for (const [bytes, text] of sizes) assert.equal(formatBytes(bytes), text, String(bytes));
  for (const [n, text] of [[0, '0'], [999, '999'], [1000, '1,000'], [123456, '123,456'], [1234567, '1,234,567']]) assert.equal(count(n), text);
});

test('only copies of the same hash and size are read to be called identical, and their digests are kept', () => {
  const dir = scratchDir();
  const file = (base, text) => {
    fs.writeFileSync(path.join(dir, base), text);
    return path.join(dir, base);
  };
  const keep = image(file('keep.jpg', 'same bytes'), '5', { size: 10, stat: { ino: 1n } });
  const same = image(file('same.jpg', 'same bytes'), '5', { size: 10, stat: { ino: 2n } });
  const other = image(file('other.jpg', 'other byte'), '5', { size: 10, stat: { ino: 3n } });
  const near = image(file('near.jpg', 'same bytes'), '4', { size: 10, stat: { ino: 4n } });
  const longer = image(file('longer.jpg', 'same bytes!'), '5', { size: 11, stat: { ino: 5n } });
  const gone = image(path.join(dir, 'gone.jpg'), '5', { size: 10, stat: { ino: 6n } });
  const groups = [{ images: [keep, same, other, near, longer, gone].map((member) => ({ ...member, distance: member.hash === '5' ? 0 : 1 })) }];
  const stored = [];
  markIdentical(groups, { storeDigest: (stat, digest) => stored.push([stat.ino, digest.length]) });
  assert.deepEqual(groups[0].images.slice(1).map((member) => [member.shown, member.identical]),
    [[same.shown, true], [other.shown, false], [near.shown, false], [longer.shown, false], [gone.shown, null]]);
  assert.deepEqual(stored, [[1n, 32], [2n, 32], [3n, 32]], 'the files read, once each; none of another hash or size');
  assert.equal(groups[0].images[3].digest, undefined);
});

test('groups printed for a person, as JSON lines, and as the names to act on', () => {
  const latin1 = Buffer.from('caf\xe9.jpg', 'latin1');
  const images = [
    image('keep.jpg', '1', { width: 640, height: 480, size: 31000, hashes: {} }),
    image(latin1, '3', { size: 999 }),
    image('far.jpg', '7', { size: 1234 }),
  ];
  const groups = [{ images: [{ ...images[0], distance: 0 }, { ...images[1], distance: 1, transform: 'identity', identical: true },
    { ...images[2], distance: 2, transform: 'rotate270', identical: false }] }];
  const flat = [image('flat.png', '0', { width: 0 })];
  const sameFiles = [image('one.jpg', '9', { otherNames: [Buffer.from('two.jpg'), Buffer.from('new\nline.jpg')] })];
  const shown = { groups, imageCount: 5, flat, sameFiles, maxDistance: 4, linkage: 'representative', rotations: true };
  assert.equal(describeGroups(shown), [
    'Group 1: 3 images within 4 bits of the first, which is the one to keep:',
    '  keep  640x480   31 kB                        keep.jpg',
    '     1  100x100   999 B  identity   identical  caf\xe9.jpg',
    '     2  100x100  1.2 kB  rotate270             far.jpg',
    '',
    'Flat images (hash 0: one colour, or flat along one axis), not compared:',
    '  ?  1.0 kB  flat.png',
    '',
    'One file under several names (hard or symbolic links), counted once:',
    '  one.jpg',
    '  = two.jpg',
    '  = new\\nline.jpg',
    '',
    '1 group (3 images, 2 besides the ones to keep) among 5 images, each within 4 bits of its group\'s first; 1 flat image not compared.',
    '',
  ].join('\n'));
  assert.equal(describeGroups({ ...shown, groups: [], linkage: 'single', imageCount: 1, flat: [], sameFiles: [] }),
    'No near-duplicates among 1 image (at most 4 bits apart).\n');
  assert.match(describeGroups({ ...shown, linkage: 'single', rotations: false }), /^Group 1: 3 images linked by steps of at most 4 bits; bits from the first, which is the one to keep:\n {2}keep {2}640x480 {3}31 kB {13}keep\.jpg\n {5}1 {2}100x100 {3}999 B {2}identical {2}caf/);

  const lines = jsonLines(shown).split('\n').filter(Boolean).map((line) => JSON.parse(line));
  assert.deepEqual(lines.map((line) => line.kind), ['group', 'flat', 'same-file']);
  assert.deepEqual(lines[0].images.map(({ path: p, pathBase64, distance, transform, keep, identical }) => ({ p, pathBase64, distance, transform, keep, identical })), [
    { p: 'keep.jpg', pathBase64: undefined, distance: 0, transform: undefined, keep: true, identical: undefined },
    { p: 'caf\\xe9.jpg', pathBase64: latin1.toString('base64'), distance: 1, transform: 'identity', keep: undefined, identical: true },
    { p: 'far.jpg', pathBase64: undefined, distance: 2, transform: 'rotate270', keep: undefined, identical: false },
  ]);
  assert.deepEqual(lines[2].names, [{ path: 'one.jpg' }, { path: 'two.jpg' }, { path: 'new\nline.jpg' }]);
  assert.deepEqual(jsonImage(sameFiles[0], { hashes: true }), {
    path: 'one.jpg', hash: '9', format: 'jpeg', width: 100, height: 100, size: 1000, modified: '2020-01-01T00:00:00.000Z', orientation: 1,
    sameFile: [{ path: 'two.jpg' }, { path: 'new\nline.jpg' }],
  }, 'no hashes to add when none are known');
  assert.equal(jsonImage({ ...flat[0], modified: null, format: undefined }).modified, null);

  assert.deepEqual(extraNames(groups, false), Buffer.from('caf\\xe9.jpg\nfar.jpg\n'));
  assert.deepEqual(extraNames(groups, true), Buffer.concat([latin1, Buffer.from([0]), Buffer.from('far.jpg'), Buffer.from([0])]));
  assert.equal(jsonLines({ ...shown, groups: [], flat: [], sameFiles: [] }), '');
});
