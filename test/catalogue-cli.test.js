'use strict';

// glimmark catalogue: add, near, remove, groups and stats over a folder of copies, in the default
// SQLite file of the working directory and on a PostgreSQL cluster of the test's own.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const { compatTable, distinctImages, repoRoot, scratchDir } = require('./support.js');
const { postgresUnavailable, startCluster } = require('./helpers/postgres.js');

const bin = path.join(repoRoot, 'bin', 'glimmark');

function run(args, cwd) {
  const result = spawnSync(process.execPath, [bin, ...args], {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, XDG_CACHE_HOME: scratchDir() },
    timeout: 60000,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const lines = (text) => text.split('\n').filter((line) => line !== '');
const rows = (text) => lines(text).map((line) => line.split('\t'));

// A folder with two copies of one picture, the same picture stored turned, two others, a flat
// picture and a file that is no image.
function photoFolder() {
  const dir = scratchDir();
  const folder = path.join(dir, 'photos');
  fs.mkdirSync(folder);
  const table = compatTable();
  const [a, b] = distinctImages(2);
  const hopper = (tag) => table.find((row) => row.path.includes(`hopper-orientation-${tag}-`));
  const flat = table.find((row) => row.expected === '0' && row.format === 'jpeg' && !row.path.startsWith('jpeg/corrupt'));
  const files = { 'a.jpg': a, 'a-copy.jpg': a, 'b.img': b, 'upside-down.jpg': hopper(3), 'turned.jpg': hopper(6), 'flat.jpg': flat };
  for (const [name, row] of Object.entries(files)) fs.copyFileSync(row.file, path.join(folder, name));
  fs.writeFileSync(path.join(folder, 'notes.txt'), 'not an image');
  return { dir, folder, files };
}

test('add, near, groups, remove and stats over a folder, in the default catalogue of the working directory', () => {
  const { dir, files } = photoFolder();
  const added = run(['catalogue', 'add', 'photos'], dir);
  assert.equal(added.status, 0, added.stderr);
  assert.match(added.stderr, /6 entries added or updated; the catalogue has 6/);
  assert.ok(fs.existsSync(path.join(dir, 'glimmark-catalogue.sqlite')));

  // By hash text: both copies of a, keyed by their names as given.
  const byHash = run(['catalogue', 'near', files['a.jpg'].expected, '--max-distance', '0'], dir);
  assert.equal(byHash.status, 0, byHash.stderr);
  assert.deepEqual(rows(byHash.stdout), [['0', files['a.jpg'].expected, 'photos/a-copy.jpg'], ['0', files['a.jpg'].expected, 'photos/a.jpg']]);

  // By file, with --rotations: the picture stored upside down finds the one stored turned; without, it does not.
  const plain = run(['catalogue', 'near', 'photos/upside-down.jpg', '--max-distance', '4'], dir);
  assert.deepEqual(rows(plain.stdout).map((row) => row[2]), ['photos/upside-down.jpg']);
  const turned = run(['catalogue', 'near', 'photos/upside-down.jpg', '--max-distance', '4', '--rotations', '--json'], dir);
  assert.equal(turned.status, 0, turned.stderr);
  const found = lines(turned.stdout).map((line) => JSON.parse(line));
  assert.deepEqual(found.map((entry) => entry.key).sort(), ['photos/turned.jpg', 'photos/upside-down.jpg']);
  assert.deepEqual(Object.keys(found[0]), ['query', 'key', 'hash', 'distance', 'format', 'width', 'height', 'size', 'mtimeNs', 'ctimeNs', 'orientation', 'asShown', 'damage']);

  // The flat picture is stored, found only with --include-flat, and in no group.
  assert.equal(run(['catalogue', 'near', '0', '--max-distance', '0'], dir).stdout, '');
  assert.deepEqual(rows(run(['catalogue', 'near', '0', '--max-distance', '0', '--include-flat'], dir).stdout), [['0', '0', 'photos/flat.jpg']]);
  const groups = run(['catalogue', 'groups', '--max-distance', '0'], dir);
  assert.deepEqual(groups.stdout.split('\n\n').map((group) => rows(group).map((row) => row[2])), [['photos/a-copy.jpg', 'photos/a.jpg']]);

  const stats = run(['catalogue', 'stats'], dir);
  assert.match(stats.stdout, /^Entries: 6, of which 1 flat \(hash 0\)$/m);
  const removed = run(['catalogue', 'remove', 'photos/a.jpg', 'photos/missing.jpg'], dir);
  assert.match(removed.stderr, /1 of 2 keys removed; the catalogue has 5/);
  assert.equal(run(['catalogue', 'groups', '--max-distance', '0'], dir).stdout, '');
});

test('add --from stores the hashes hash saved, JSON or plain, a bad line named, and similar --db does not trust them for the files', () => {
  const { dir, files } = photoFolder();
  const json = run(['hash', '--json', 'photos/a.jpg'], dir).stdout;
  const { format, width, height, size } = JSON.parse(json);
  const plain = run(['hash', 'photos/b.img'], dir).stdout;
  fs.writeFileSync(path.join(dir, 'saved.txt'), `${json}not a saved hash\n${plain}`);
  const added = run(['catalogue', 'add', '--from', 'saved.txt'], dir);
  assert.equal(added.status, 1, 'a bad line is a failure');
  assert.deepEqual(lines(added.stderr), ['glimmark: saved.txt:2: no saved hash (neither a JSON object nor HASH<TAB>PATH)', 'glimmark: 2 entries added or updated; the catalogue has 2']);
  const found = lines(run(['catalogue', 'near', files['a.jpg'].expected, '--max-distance', '0', '--json'], dir).stdout).map((line) => JSON.parse(line));
  assert.deepEqual(found.map(({ query, ...entry }) => entry), [{ key: 'photos/a.jpg', hash: files['a.jpg'].expected, distance: 0, format, width, height, size, orientation: 1 }]);
  assert.deepEqual(rows(run(['catalogue', 'near', files['b.img'].expected, '--max-distance', '0'], dir).stdout), [['0', files['b.img'].expected, 'photos/b.img']]);

  // From standard input, as `-`; a name already there is replaced.
  const again = spawnSync(process.execPath, [bin, 'catalogue', 'add', '-'], { cwd: dir, input: `${files['b.img'].expected}\tphotos/a.jpg\n`, encoding: 'utf8', env: { ...process.env, XDG_CACHE_HOME: scratchDir() } });
  assert.equal(again.status, 0, again.stderr);
  assert.match(again.stderr, /1 entry added or updated; the catalogue has 2/);

  // Saved lines carry no file times, so the files themselves are hashed.
  const similar = run(['similar', '--db', 'glimmark-catalogue.sqlite', '--no-cache', 'photos/a.jpg', 'photos/b.img'], dir);
  assert.equal(similar.status, 0, similar.stderr);
  assert.match(similar.stderr, /0 of the hashes taken from the catalogue/);
});

test('the command refuses what it cannot do with a usage error or a named failure', () => {
  const dir = scratchDir();
  const cases = [
    [['catalogue'], 2, /catalogue takes one of add, near, remove, groups, stats/],
    [['catalogue', 'frob'], 2, /not 'frob'/],
    [['catalogue', 'add'], 2, /no PATH given/],
    [['catalogue', 'near', '1', '--jobs', '2'], 2, /--jobs does not go with 'catalogue near'/],
    [['catalogue', 'near', '1', '--max-distance', '65'], 2, /--max-distance takes a whole number from 0 to 64/],
    [['catalogue', 'stats', 'extra'], 2, /takes no operand/],
    [['catalogue', 'near', '1'], 1, /there is no catalogue at '.*glimmark-catalogue\.sqlite'; 'glimmark catalogue add' makes one/],
  ];
  for (const [args, status, message] of cases) {
    const result = run(args, dir);
    assert.equal(result.status, status, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, message, args.join(' '));
  }
  assert.ok(!fs.existsSync(path.join(dir, 'glimmark-catalogue.sqlite')), 'only add makes a catalogue');
  const help = run(['catalogue', '--help'], dir);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /--db LOCATION/);
});

test('the command works the same on a postgres:// catalogue', { skip: postgresUnavailable() ?? false }, async (t) => {
  const cluster = await startCluster();
  t.after(() => cluster.stop());
  const { dir, files } = photoFolder();
  const db = ['--db', cluster.url];
  assert.equal(run(['catalogue', 'add', 'photos', ...db], dir).status, 0);
  const near = run(['catalogue', 'near', files['a.jpg'].expected, '--max-distance', '0', ...db], dir);
  assert.deepEqual(rows(near.stdout).map((row) => row[2]), ['photos/a-copy.jpg', 'photos/a.jpg']);
  assert.match(run(['catalogue', 'stats', ...db], dir).stdout, /chunks of 22, 21, 21 bits\nEntries: 6, of which 1 flat/);
  assert.ok(!fs.existsSync(path.join(dir, 'glimmark-catalogue.sqlite')));
});
