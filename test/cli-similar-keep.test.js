'use strict';

// The copy `glimmark similar` keeps, on a small library planted the way photo libraries grow:
// originals, copies with a tag written into them, copies saved again, backups with the same bytes,
// and hard links under other names.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const { thumbnail } = require('../lib/engine.js');
const { compatTable, repoRoot, scratchDir } = require('./support');

const bin = path.join(repoRoot, 'bin', 'glimmark');

function run(args, { cwd, input } = {}) {
  const result = spawnSync(process.execPath, [bin, ...args], {
    cwd, input, encoding: 'utf8', env: { ...process.env, XDG_CACHE_HOME: scratchDir() }, timeout: 60000,
  });
  assert.equal(result.status, 0, result.stderr);
  return result.stdout;
}
const jsonLines = (text) => text.split('\n').filter(Boolean).map((line) => JSON.parse(line));

// JPEG fixtures of different pictures, far enough apart never to share a group, small enough for
// the thumbnail encoder to save them again at their own size.
function pictures(count) {
  const picked = [];
  for (const row of compatTable()) {
    const size = /-(\d+)x(\d+)-/.exec(row.path);
    if (row.format !== 'jpeg' || row.class !== 'phash' || row.expected === '0' || !size) continue;
    if (Math.max(size[1], size[2]) > 1024 || Math.min(size[1], size[2]) < 64) continue;
    if (picked.some((other) => glimmark.hammingDistance(other.expected, row.expected) <= 24)) continue;
    picked.push(row);
    if (picked.length === count) return picked;
  }
  throw new Error(`fewer than ${count} far-apart JPEG fixtures`);
}

// The bytes of a JPEG with one more APPn segment right after its SOI.
function withSegment(jpeg, marker, payload) {
  const length = Buffer.alloc(2);
  length.writeUInt16BE(payload.length + 2);
  return Buffer.concat([jpeg.subarray(0, 2), Buffer.from([0xff, marker]), length, payload, jpeg.subarray(2)]);
}

// What `exiftool -Orientation=6` adds, in short: an Exif block whose one tag turns the picture.
const EXIF_ORIENTATION_6 = Buffer.concat([
  Buffer.from('Exif\0\0MM\0\x2a\0\0\0\x08', 'latin1'),
  Buffer.from([0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0]),
]);
const XMP = Buffer.from(`http://ns.adobe.com/xap/1.0/\0<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description xmlns:xmp="http://ns.adobe.com/xap/1.0/" xmp:Rating="5"/></rdf:RDF></x:xmpmeta>`, 'latin1');

const YEAR = (year) => new Date(`${year}-06-01T12:00:00Z`);

// The planted library, and for each picture the names of its copies.
async function plantedLibrary(count) {
  const dir = scratchDir();
  for (const sub of ['originals', 'edited', 'reencoded', 'backup', 'edited-backup', 'links']) fs.mkdirSync(path.join(dir, sub));
  const planted = [];
  for (const [i, row] of pictures(count).entries()) {
    const base = `p${i}.jpg`;
    const names = {
      original: `originals/${base}`,
      edited: `edited/${base}`,
      reencoded: `reencoded/${base}`,
      backup: `backup/${base}`,
      editedBackup: `edited-backup/${base}`,
      link: `links/p${i}-hardlink.jpg`,
    };
    const at = (name) => path.join(dir, name);
    const original = fs.readFileSync(row.file);
    fs.writeFileSync(at(names.original), original);
    fs.utimesSync(at(names.original), YEAR(2015), YEAR(2015));
    fs.linkSync(at(names.original), at(names.link)); // sorts before originals/, and is the same file
    fs.writeFileSync(at(names.edited), i % 2 === 0 ? withSegment(original, 0xe1, EXIF_ORIENTATION_6) : withSegment(original, 0xe1, XMP));
    fs.utimesSync(at(names.edited), YEAR(2020), YEAR(2020));
    fs.copyFileSync(at(names.edited), at(names.editedBackup));
    fs.utimesSync(at(names.editedBackup), YEAR(2023), YEAR(2023));
    const saved = await thumbnail(row.file, { side: 1024, quality: 97 });
    fs.writeFileSync(at(names.reencoded), saved.jpeg);
    fs.utimesSync(at(names.reencoded), YEAR(2021), YEAR(2021));
    fs.copyFileSync(at(names.original), at(names.backup)); // a backup made today: the same bytes, newer
    planted.push({ names, reencodedLarger: saved.jpeg.length > original.length });
  }
  return { dir, planted };
}

test('on a planted library the original is kept in every group, its twins and links reported as such', async () => {
  const count = 6;
  const { dir, planted } = await plantedLibrary(count);
  const groups = jsonLines(run(['similar', '--json', '.'], { cwd: dir })).filter((line) => line.kind === 'group');
  assert.equal(groups.length, count);
  for (const { names } of planted) {
    const group = groups.find((candidate) => candidate.images.some((image) => image.path === names.original));
    assert.ok(group, `${names.original} is in a group`);
    const byPath = new Map(group.images.map((image) => [image.path, image]));
    assert.equal(group.images[0].path, names.original, 'the original is kept, under its name in originals/');
    assert.deepEqual(group.images[0].sameFile, [{ path: names.link }]);
    assert.ok(!byPath.has(names.link), 'a hard link is no copy of its own file');
    assert.deepEqual([...byPath.keys()].sort(), [names.backup, names.edited, names.editedBackup, names.original, names.reencoded].sort());
    const marks = (name) => [byPath.get(name).identical, byPath.get(name).identicalTo];
    assert.deepEqual(marks(names.backup), [true, names.original]);
    assert.deepEqual(marks(names.edited), [true, names.editedBackup], 'twins that are not the copy to keep are marked too');
    assert.deepEqual(marks(names.editedBackup), [true, names.edited]);
    assert.deepEqual(marks(names.reencoded), [false, undefined]);
  }

  const text = run(['similar', '.'], { cwd: dir });
  assert.match(text, /^ {2}keep .* {2}originals\/p0\.jpg\n {20,}= links\/p0-hardlink\.jpg\n/m);
  assert.match(text, /^ {5}0 .* identical A {2}edited\/p0\.jpg$/m);
  assert.match(text, /^ {5}0 .* identical {4}backup\/p0\.jpg$/m);

  // What --list-extra gives for removal never holds a kept file under any of its names.
  const extra = run(['similar', '--list-extra', '.'], { cwd: dir }).split('\n').filter(Boolean);
  assert.equal(extra.length, 4 * count);
  assert.ok(extra.every((name) => !name.startsWith('originals/') && !name.startsWith('links/')), extra.join(' '));

  // The other orders, and a path to keep from before all.
  const kept = (args) => jsonLines(run(['similar', '--json', ...args, '.'], { cwd: dir })).filter((line) => line.kind === 'group')
    .map((group) => path.dirname(group.images[0].path)).sort();
  assert.deepEqual(kept(['--prefer', 'newest']), Array(count).fill('backup'), 'the backup made today');
  assert.deepEqual(kept(['--prefer', 'largest']), planted.map(({ reencodedLarger }) => (reencodedLarger ? 'reencoded' : 'edited')).sort());
  assert.deepEqual(kept(['--prefer-path', 'nowhere/**', '--prefer-path', 'edited/*']), Array(count).fill('edited'));
  assert.deepEqual(kept(['--prefer-path', 'links/**']), Array(count).fill('originals'), 'a hard link\'s name counts, the file is shown as before');

  // Saved lines that name the two links of one file apart are still one image.
  const saved = jsonLines(run(['hash', '--json', '.'], { cwd: dir })).flatMap(({ sameFile, ...line }) => [line, ...(sameFile ?? []).map((other) => ({ ...line, ...other }))]);
  assert.equal(saved.length, 6 * count, 'a line for each name, the hard link\'s too');
  const fromSaved = run(['similar', '--list-extra', '-'], { cwd: dir, input: saved.map((line) => JSON.stringify(line)).join('\n') });
  assert.deepEqual(fromSaved.split('\n').filter(Boolean).sort(), extra.slice().sort());
});

test('similar --db takes the hashes of the files a catalogue holds as they are now, and hashes the rest', async () => {
  const { openCatalogue } = require('../lib/catalogue/index.js');
  const dir = scratchDir();
  const examples = path.join(repoRoot, 'examples', 'images');
  for (const name of ['harbour.jpg', 'harbour-small.jpg', 'hills.jpg', 'hills-cropped.jpg']) fs.copyFileSync(path.join(examples, name), path.join(dir, name));
  const db = path.join(scratchDir(), 'photos.sqlite');
  const counted = (args) => {
    const result = spawnSync(process.execPath, ['--require', path.join(repoRoot, 'test', 'fixtures', 'count-hashes.js'), bin, ...args], {
      cwd: dir, encoding: 'utf8', env: { ...process.env, XDG_CACHE_HOME: scratchDir() }, timeout: 60000,
    });
    assert.equal(result.status, 0, result.stderr);
    return { hashes: Number(/^hashes: (\d+)$/m.exec(result.stderr)[1]), groups: jsonLines(result.stdout) };
  };
  counted(['catalogue', 'add', '--db', db, '--no-cache', '.']);
  const plain = counted(['similar', '--json', '--no-cache', '.']);
  const fromCatalogue = counted(['similar', '--json', '--no-cache', '--db', db, '.']);
  assert.deepEqual(fromCatalogue, { hashes: 0, groups: plain.groups });

  // A file rewritten in place with its size and modification time put back, a file added since,
  // and the entries of another sort of hash or without the file's times, are hashed again.
  const when = 1700000000;
  const harbour = path.join(dir, 'harbour.jpg');
  fs.utimesSync(harbour, when, when);
  counted(['catalogue', 'add', '--db', db, '--no-cache', 'harbour.jpg']);
  fs.writeFileSync(harbour, fs.readFileSync(harbour));
  fs.utimesSync(harbour, when, when);
  fs.copyFileSync(path.join(examples, 'sunflower.jpg'), path.join(dir, 'sunflower.jpg'));
  counted(['catalogue', 'add', '--db', db, '--no-cache', '--orientation', 'hills.jpg']);
  const catalogue = await openCatalogue(db);
  const stale = await catalogue.get('hills-cropped.jpg');
  await catalogue.add([{ key: 'hills-cropped.jpg', hash: stale.hash, format: 'jpeg', width: 480, height: 320, size: stale.size }]);
  // A wrong hash under times that match is taken as it stands: that is the catalogue's word.
  const small = await catalogue.get('harbour-small.jpg');
  await catalogue.add([{ ...small, hash: '1' }]);
  await catalogue.close();
  const again = counted(['similar', '--json', '--no-cache', '--db', db, '.']);
  assert.equal(again.hashes, 4, 'harbour.jpg, sunflower.jpg, hills.jpg and hills-cropped.jpg');
  assert.deepEqual(again.groups.map((group) => group.images.map((image) => image.path)), [['hills.jpg', 'hills-cropped.jpg']]);
  assert.deepEqual(counted(['similar', '--json', '--no-cache', '--orientation', '--db', db, 'hills.jpg']).hashes, 0, 'the hash as shown, for --orientation');
});
