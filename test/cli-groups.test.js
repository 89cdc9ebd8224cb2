'use strict';

// The groups `glimmark similar` prints: the copy to keep, the copies with the same bytes, and the
// three ways of printing them.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const {
  count, describeGroups, extraNames, formatBytes, globPattern, groupImages, joinSameFiles, jsonImage, jsonLines, keepOrder, markIdentical, orderNames, preferred,
} = require('../cli/groups.js');
const { scratchDir } = require('./support');

// An image as the command holds one; `name` may be a string or the bytes of a name.
function image(name, hash, extra = {}) {
  const bytes = Buffer.isBuffer(name) ? name : Buffer.from(name);
  return {
    name: bytes, text: null, shown: Buffer.isBuffer(name) ? name.toString('latin1') : name, hash, format: 'jpeg', width: 100, height: 100,
    size: 1000, modified: Date.parse('2020-01-01T00:00:00Z'), orientation: 1, hashes: null, otherNames: [], ...extra,
  };
}

test('the copy to keep has the most pixels, then the oldest time, then the most bytes, then the first name', () => {
  const base = image('b.jpg', '1');
  const cases = [
    [{ width: 200 }, -1],
    [{ height: 50 }, 1],
    [{ modified: base.modified - 1 }, -1],
    [{ modified: base.modified - 1, size: 100 }, -1], // older wins over larger: an edit makes a newer, larger file
    [{ modified: null }, 1], // an unknown age counts as the newest
    [{ size: 2000 }, -1],
    [{ size: null }, 1], // an unknown size loses to a known one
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

test('--prefer orders the copies of as many pixels, and --prefer-path takes a matching name before all', () => {
  const day = 86400000;
  const copies = [
    image('edited/tagged.jpg', '1', { size: 1328, modified: Date.parse('2020-01-01T00:00:00Z') + 2 * day }),
    image('photos/originals/a.jpg', '1', { size: 1000, modified: Date.parse('2020-01-01T00:00:00Z') + day }),
    image('small/a.jpg', '1', { size: 600, modified: Date.parse('2020-01-01T00:00:00Z') + 3 * day, width: 90 }),
    image('export/a.jpg', '1', { size: 1500, modified: Date.parse('2020-01-01T00:00:00Z') + 4 * day }),
    image('links/a.jpg', '1', { size: 1100, modified: Date.parse('2020-01-01T00:00:00Z') + 5 * day, otherNames: [Buffer.from('keep/b.jpg')] }),
  ];
  const kept = (options) => copies.slice().sort(keepOrder(options)).map((copy) => copy.shown);
  assert.deepEqual(kept({}), ['photos/originals/a.jpg', 'edited/tagged.jpg', 'export/a.jpg', 'links/a.jpg', 'small/a.jpg']);
  assert.deepEqual(kept({ prefer: 'newest' }), ['links/a.jpg', 'export/a.jpg', 'edited/tagged.jpg', 'photos/originals/a.jpg', 'small/a.jpg']);
  assert.deepEqual(kept({ prefer: 'largest' }), ['export/a.jpg', 'edited/tagged.jpg', 'links/a.jpg', 'photos/originals/a.jpg', 'small/a.jpg']);
  assert.deepEqual(kept({ prefer: 'smallest' }), ['photos/originals/a.jpg', 'links/a.jpg', 'edited/tagged.jpg', 'export/a.jpg', 'small/a.jpg']);
  // Earlier patterns first, a file's other names count, and a match wins even over more pixels.
  assert.deepEqual(kept({ preferPaths: ['small/*', 'keep/**'] }).slice(0, 3), ['small/a.jpg', 'links/a.jpg', 'photos/originals/a.jpg']);

  const globs = [
    ['originals/**', 'originals/a.jpg', true],
    ['originals/**', 'photos/originals/2020/a.jpg', true], // a tail that starts a name
    ['originals/**', 'photos/unoriginals/a.jpg', false],
    ['originals/*', 'originals/2020/a.jpg', false], // * stays within one name
    ['**/a.jpg', 'a.jpg', true],
    ['./originals/*', 'originals/a.jpg', true], // the walk writes ./originals as originals
    ['*.jp?g', 'x/b.jpeg', true],
    ['img_[0-9][!a].png', 'img_4b.png', true],
    ['img_[0-9][!a].png', 'img_4a.png', false],
    ['a+(b).jpg', 'a+(b).jpg', true], // regular-expression characters are plain
    ['a+(b).jpg', 'aa(b)xjpg', false],
    ['caf\xe9/*', 'caf\xe9/x.jpg', true],
  ];
  for (const [pattern, name, matches] of globs) assert.equal(globPattern(pattern)(Buffer.from(name)), matches, `${pattern} ${name}`);
  assert.equal(globPattern('caf\u00e9/*')(Buffer.from('caf\xe9/x.jpg', 'latin1')), false, 'a pattern is matched by the bytes of its UTF-8');
});

test('sizes and counts read as in English', () => {
  const sizes = [[0, '0 B'], [999, '999 B'], [1000, '1.0 kB'], [9949, '9.9 kB'], [9950, '10 kB'], [999499, '999 kB'], [999500, '1.0 MB'],
    [25e6, '25 MB'], [5e12, '5.0 TB'], [1e16, '10000 TB'], [null, '?'], [undefined, '?']];
  for (const [bytes, text] of sizes) assert.equal(formatBytes(bytes), text, String(bytes));
  for (const [n, text] of [[0, '0'], [999, '999'], [1000, '1,000'], [123456, '123,456'], [1234567, '1,234,567']]) assert.equal(count(n), text);
});

test('members with the same bytes are marked wherever they are in the group, from bytes read in this run', () => {
  const dir = scratchDir();
  const file = (base, text) => {
    fs.writeFileSync(path.join(dir, base), text);
    return path.join(dir, base);
  };
  const keep = image(file('keep.jpg', 'edited bytes'), '5', { size: 12, stat: { ino: 1n } });
  const original = image(file('original.jpg', 'plain bytes!'), '5', { size: 12, stat: { ino: 2n } });
  const twin = image(file('twin.jpg', 'plain bytes!'), '5', { size: 12, stat: { ino: 3n } });
  const keepTwin = image(file('keep-twin.jpg', 'edited bytes'), '5', { size: 12, stat: { ino: 4n } });
  const near = image(file('near.jpg', 'plain bytes!'), '4', { size: 12, stat: { ino: 5n } });
  const longer = image(file('longer.jpg', 'plain bytes!!'), '5', { size: 13, stat: { ino: 6n } });
  const gone = image(path.join(dir, 'gone.jpg'), '5', { size: 12, stat: { ino: 7n } });
  const members = [keep, original, twin, keepTwin, near, longer, gone];
  // A digest left on an image (as a cache would give one) is not taken: the bytes are read.
  const groups = [{ images: members.map((member) => ({ ...member, distance: member.hash === '5' ? 0 : 1, digest: Buffer.alloc(32) })) }];
  const stored = [];
  markIdentical(groups, { storeDigest: (stat, digest) => stored.push([stat.ino, digest.length]) });
  const [, ...others] = groups[0].images;
  assert.deepEqual(others.map((member) => [path.basename(member.shown), member.identical, member.identicalTo && path.basename(member.identicalTo.shown)]), [
    ['original.jpg', true, 'twin.jpg'], ['twin.jpg', true, 'original.jpg'], ['keep-twin.jpg', true, 'keep.jpg'],
    ['near.jpg', false, undefined], ['longer.jpg', false, undefined], ['gone.jpg', null, undefined],
  ]);
  assert.deepEqual(stored, [[1n, 32], [2n, 32], [3n, 32], [4n, 32]], 'the files read, once each; none of another hash or size');
  const text = describeGroups({ groups, imageCount: 7, flat: [], sameFiles: [], maxDistance: 4, linkage: 'representative', rotations: false });
  assert.deepEqual(text.split('\n').slice(1, 8).map((line) => line.replace(/^.*B {2}/, '').replace(dir, '')), [
    '             /keep.jpg', 'identical A  /original.jpg', 'identical A  /twin.jpg', 'identical    /keep-twin.jpg',
    '             /near.jpg', '             /longer.jpg', '             /gone.jpg',
  ]);
});

test('a file under several names is one image, shown under its name in the first root, then the shortest', () => {
  const dir = scratchDir();
  for (const sub of ['a', 'b', 'links']) fs.mkdirSync(path.join(dir, sub));
  const at = (name) => path.join(dir, name);
  fs.writeFileSync(at('b/photo-1.jpg'), 'bytes');
  fs.linkSync(at('b/photo-1.jpg'), at('a/a-much-longer-name.jpg'));
  fs.linkSync(at('b/photo-1.jpg'), at('links/p.jpg'));
  fs.symlinkSync(at('b/photo-1.jpg'), at('a/s.jpg'));
  const names = ['links/p.jpg', 'a/s.jpg', 'b/photo-1.jpg', 'a/a-much-longer-name.jpg'].map((name) => Buffer.from(at(name)));
  const ordered = (roots) => orderNames(names, roots.map((root) => Buffer.from(at(root)))).map((name) => path.relative(dir, name.toString()));
  assert.deepEqual(ordered(['b', 'a', 'links']), ['b/photo-1.jpg', 'a/a-much-longer-name.jpg', 'links/p.jpg', 'a/s.jpg'], 'a symbolic link last');
  assert.deepEqual(ordered(['a/', 'b']), ['a/a-much-longer-name.jpg', 'b/photo-1.jpg', 'links/p.jpg', 'a/s.jpg']);
  assert.deepEqual(ordered(['.']), ['links/p.jpg', 'b/photo-1.jpg', 'a/a-much-longer-name.jpg', 'a/s.jpg'], 'the shortest, then by bytes');

  // Saved lines naming two links of one file: joined, and never a copy of itself.
  const [linked, other, twin] = [names[0], names[2], Buffer.from(at('twin.jpg'))];
  fs.writeFileSync(twin, 'bytes');
  const group = (...members) => ({ images: members.map((name, i) => ({ ...image(name, '5', { size: 5 }), distance: 0, rank: i })) });
  const { groups, named } = joinSameFiles([group(linked, other, twin), group(other, linked)], []);
  assert.equal(groups.length, 1, 'a group of one file under two names is no group');
  assert.deepEqual(groups[0].images.map((member) => path.relative(dir, member.name.toString())), ['links/p.jpg', 'twin.jpg']);
  assert.deepEqual(named.map((member) => member.otherNames.map((name) => path.relative(dir, name.toString()))), [['b/photo-1.jpg'], ['b/photo-1.jpg']]);
  markIdentical(groups, null);
  assert.equal(groups[0].images[1].identical, true, 'a real copy is still one');
  // A line that lists the file's other names, and another line of one of them: each name once.
  const listed = group(linked, other, twin);
  listed.images[0].otherNames = [other];
  const again = joinSameFiles([listed], []);
  assert.equal(again.joined, 1);
  assert.deepEqual(again.named[0].otherNames, [other]);
});

test('groups printed for a person, as JSON lines, and as the names to act on', () => {
  const latin1 = Buffer.from('caf\xe9.jpg', 'latin1');
  const images = [
    image('keep.jpg', '1', { width: 640, height: 480, size: 31000, hashes: {}, otherNames: [Buffer.from('links/keep.jpg')] }),
    image(latin1, '3', { size: 999 }),
    image('far.jpg', '7', { size: 1234 }),
  ];
  const groups = [{ images: [{ ...images[0], distance: 0 }, { ...images[1], distance: 1, transform: 'identity', identical: true },
    { ...images[2], distance: 2, transform: 'rotate270', identical: false }] }];
  groups[0].images[1].identicalTo = groups[0].images[0];
  const flat = [image('flat.png', '0', { width: 0 })];
  const sameFiles = [image('one.jpg', '9', { otherNames: [Buffer.from('two.jpg'), Buffer.from('new\nline.jpg')] })];
  const shown = { groups, imageCount: 5, flat, sameFiles, maxDistance: 4, linkage: 'representative', rotations: true };
  assert.equal(describeGroups(shown), [
    'Group 1: 3 images within 4 bits of the first, which is the one to keep:',
    '  keep  640x480   31 kB                        keep.jpg',
    '                                             = links/keep.jpg',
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
  assert.match(describeGroups({ ...shown, linkage: 'single', rotations: false }), /^Group 1: 3 images linked by steps of at most 4 bits; bits from the first, which is the one to keep:\n {2}keep {2}640x480 {3}31 kB {13}keep\.jpg\n {34}= links\/keep\.jpg\n {5}1 {2}100x100 {3}999 B {2}identical {2}caf/);

  const lines = jsonLines(shown).split('\n').filter(Boolean).map((line) => JSON.parse(line));
  assert.deepEqual(lines.map((line) => line.kind), ['group', 'flat', 'same-file']);
  assert.deepEqual(lines[0].images.map(({ path: p, pathBase64, distance, transform, keep, identical, identicalTo, sameFile }) => ({ p, pathBase64, distance, transform, keep, identical, identicalTo, sameFile })), [
    { p: 'keep.jpg', pathBase64: undefined, distance: 0, transform: undefined, keep: true, identical: undefined, identicalTo: undefined, sameFile: [{ path: 'links/keep.jpg' }] },
    { p: 'caf\\xe9.jpg', pathBase64: latin1.toString('base64'), distance: 1, transform: 'identity', keep: undefined, identical: true, identicalTo: 'keep.jpg', sameFile: undefined },
    { p: 'far.jpg', pathBase64: undefined, distance: 2, transform: 'rotate270', keep: undefined, identical: false, identicalTo: undefined, sameFile: undefined },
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
