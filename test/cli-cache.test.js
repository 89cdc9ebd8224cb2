'use strict';

// The hash cache on its own: what it keeps of each outcome, when an entry counts, what pruning
// drops, and what it does with a file it cannot use.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { openHashCache } = require('../cli/hash-cache.js');
const { openDatabase, scratchDir } = require('./support');

const ENGINE = 'test-engine';
const MAX = '18446744073709551615';
const EIGHT = { identity: '1', flop: '2', flip: MAX, rotate90: '0', rotate180: '9223372036854775808', rotate270: '6', transpose: '7', transverse: '8' };

function open(file = path.join(scratchDir(), 'cache.sqlite'), engine = ENGINE, options) {
  const { cache, off } = openHashCache(file, engine, options);
  assert.equal(off, undefined);
  return cache;
}

const stat = (ino, extra = {}) => ({ dev: 7n, ino: BigInt(ino), size: 100n, mtimeNs: 1234567890123456789n, ctimeNs: 1234567890987654321n, mtimeMs: 1234567890123.4568, ...extra });
const name = (text) => Buffer.from(text);

test('what is stored comes back as it was, hashes at the top of the range included; access errors are not kept', () => {
  const file = path.join(scratchDir(), 'cache.sqlite');
  const outcomes = [
    [stat(1), { status: 'ok', hash: MAX, orientation: 6, hashes: EIGHT, format: 'jpeg', width: 640, height: 480, damage: 'none', warning: null }],
    [stat(2), { status: 'ok', hash: '0', orientation: 1, hashes: null, format: 'png', width: 1, height: 1, damage: 'truncated', warning: 'Premature end of JPEG file' }],
    [stat(3, { dev: (1n << 64n) - 2n, ino: (1n << 63n) + 5n }), { status: 'ok', hash: '9223372036854775808', orientation: 1, hashes: EIGHT, format: 'tiff', width: 2, height: 3, damage: 'warning', warning: 'a' }],
    [stat(4), { status: 'not-an-image' }],
    [stat(5), { status: 'truncated', format: 'jpeg' }],
  ];
  const notKept = [[stat(6), { status: 'file' }], [stat(7), { status: 'not-a-file' }], [stat(8), { status: 'cannot-open' }]];
  const writer = open(file);
  for (const [s, outcome] of [...outcomes, ...notKept]) writer.store(name(`file-${s.ino}`), s, outcome);
  assert.equal(writer.close(), null);

  for (const wantsHashes of [true, false]) {
    const reader = open(file, ENGINE, { wantsHashes });
    for (const [s, outcome] of outcomes) {
      const expected = outcome.status === 'ok'
        ? { ...outcome, hashes: wantsHashes ? outcome.hashes : null }
        : { status: outcome.status, hash: null, orientation: 1, hashes: null, format: outcome.format ?? null, width: 0, height: 0, damage: 'none', warning: null };
      assert.deepEqual(reader.lookup(name(`file-${s.ino}`), s), expected, `${s.ino} ${wantsHashes}`);
    }
    for (const [s] of notKept) assert.equal(reader.lookup(name(`file-${s.ino}`), s), null, `${s.ino}`);
    reader.close();
  }
});

test('an entry counts only for the same device, inode, size, modification and change times and engine; a new name is noted', () => {
  const file = path.join(scratchDir(), 'cache.sqlite');
  const kept = stat(1);
  const writer = open(file);
  writer.store(name('a.jpg'), kept, { status: 'ok', hash: '5', orientation: 1, hashes: EIGHT, format: 'jpeg', width: 1, height: 1 });
  writer.close();
  const cases = [
    [kept, ENGINE, true],
    [{ ...kept, mtimeMs: 0 }, ENGINE, true], // the milliseconds are not the key, the nanoseconds are
    [{ ...kept, size: 101n }, ENGINE, false],
    [{ ...kept, mtimeNs: kept.mtimeNs + 1n }, ENGINE, false],
    [{ ...kept, ctimeNs: kept.ctimeNs + 1n }, ENGINE, false], // rewritten, and its mtime put back
    [{ ...kept, ino: 2n }, ENGINE, false],
    [{ ...kept, dev: 8n }, ENGINE, false],
    [kept, 'another engine', false],
  ];
  for (const [s, engine, found] of cases) {
    const reader = open(file, engine);
    assert.equal(reader.lookup(name('a.jpg'), s) !== null, found, `${JSON.stringify(s, (k, v) => (typeof v === 'bigint' ? String(v) : v))} ${engine}`);
    reader.close();
  }
  const renamed = open(file);
  assert.equal(renamed.lookup(name('moved/b.jpg'), kept).hash, '5');
  assert.equal(renamed.hits, 1);
  renamed.storeDigest(kept, Buffer.alloc(32, 1));
  renamed.close();
  const digestRow = () => {
    const db = openDatabase(file);
    const row = db.prepare('SELECT name, digest FROM files').get();
    db.close();
    return [row.name.toString(), row.digest];
  };
  assert.deepEqual(digestRow(), ['moved/b.jpg', Buffer.alloc(32, 1)]);
  // A digest is kept but never handed out as what the file holds now.
  assert.equal('digest' in open(file).lookup(name('moved/b.jpg'), kept), false);
  // A changed file's new entry drops the old digest.
  const rewrite = open(file);
  rewrite.store(name('moved/b.jpg'), { ...kept, ctimeNs: kept.ctimeNs + 1n }, { status: 'not-an-image' });
  rewrite.close();
  assert.deepEqual(digestRow(), ['moved/b.jpg', null]);
});

test('a walk of many files reads its device ahead, and finds what the lookups one by one find', () => {
  const file = path.join(scratchDir(), 'cache.sqlite');
  const stats = Array.from({ length: 600 }, (_, i) => stat(i + 1));
  const writer = open(file);
  stats.forEach((s, i) => writer.store(name(`${i}.jpg`), s, i % 3 ? { status: 'ok', hash: String(i), orientation: 1, hashes: null, format: 'png', width: i, height: 1 } : { status: 'not-an-image' }));
  // More than a batch is written before the cache is closed: a run that is stopped keeps them.
  const db = openDatabase(file);
  assert.ok(db.prepare('SELECT count(*) AS n FROM files').get().n >= 512, 'written in batches as it goes');
  writer.close();
  const other = open(file, 'another engine');
  other.store(name('600.jpg'), stat(601), { status: 'ok', hash: '1', orientation: 1, hashes: null, format: 'png', width: 1, height: 1 });
  other.close();

  const single = open(file);
  const oneByOne = [...stats, stat(601)].map((s, i) => single.lookup(name(`${i}.jpg`), s));
  single.close();
  const ahead = open(file);
  ahead.preload([...stats, stat(601)]);
  // Rows removed behind the read-ahead's back are still found: the lookups did not go to the file;
  // and the other engine's entry on that device is still a miss.
  const remover = openDatabase(file);
  remover.prepare('DELETE FROM files').run();
  remover.close();
  const fromAhead = [...stats, stat(601)].map((s, i) => ahead.lookup(name(`${i}.jpg`), s));
  ahead.close();
  assert.deepEqual(fromAhead, oneByOne);
  assert.equal(oneByOne[600], null);
  assert.equal(oneByOne.filter(Boolean).length, 600);
  db.close();
});

test('pruning drops the entries of files gone or changed and of other engines; stats count what is left', () => {
  const dir = scratchDir();
  const file = path.join(scratchDir(), 'cache.sqlite');
  const real = (base) => {
    const full = path.join(dir, base);
    fs.writeFileSync(full, base);
    return { name: name(full), stat: fs.statSync(full, { bigint: true }) };
  };
  const [kept, gone, changed, notImage, broken] = ['kept.jpg', 'gone.jpg', 'changed.jpg', 'notes.txt', 'cut.jpg'].map(real);
  const cache = open(file);
  const ok = { status: 'ok', hash: '3', orientation: 1, hashes: null, format: 'jpeg', width: 1, height: 1 };
  cache.store(kept.name, kept.stat, ok);
  cache.store(gone.name, gone.stat, ok);
  cache.store(changed.name, changed.stat, ok);
  cache.store(notImage.name, notImage.stat, { status: 'not-an-image' });
  cache.store(broken.name, broken.stat, { status: 'truncated' });
  cache.storeDigest(kept.stat, Buffer.alloc(32));
  cache.close();
  const stranger = open(file, 'another engine');
  const foreign = real('foreign.jpg');
  stranger.store(foreign.name, foreign.stat, ok);
  stranger.close();
  fs.unlinkSync(gone.name);
  fs.appendFileSync(changed.name, 'more');

  const pruning = open(file);
  assert.deepEqual(pruning.stats(), {
    file, bytes: pruning.stats().bytes, entries: 6, images: 3, notImages: 1, unreadable: 1, digests: 1, otherEngines: 1,
  });
  assert.ok(pruning.stats().bytes > 0);
  assert.deepEqual(pruning.prune(), { removed: 3, of: 6 });
  assert.deepEqual(pruning.prune(), { removed: 0, of: 3 });
  const { entries, images, notImages, unreadable, otherEngines } = pruning.stats();
  assert.deepEqual({ entries, images, notImages, unreadable, otherEngines }, { entries: 3, images: 1, notImages: 1, unreadable: 1, otherEngines: 0 });
  pruning.close();
});

test('a cache of an older layout is made anew, one of a newer layout is left untouched, and one that cannot be opened says why', () => {
  const dir = scratchDir();
  const old = path.join(dir, 'old.sqlite');
  const db = openDatabase(old);
  db.exec('CREATE TABLE files (path TEXT PRIMARY KEY, hash TEXT)');
  db.prepare('INSERT INTO files VALUES (?, ?)').run('a.jpg', '5');
  db.pragma('user_version = 1');
  db.close();
  const remade = open(old);
  assert.equal(remade.stats().entries, 0);
  remade.store(name('a.jpg'), stat(1), { status: 'not-an-image' });
  remade.close();
  assert.equal(open(old).stats().entries, 1, 'and kept from then on');

  const newer = path.join(dir, 'newer.sqlite');
  const future = openDatabase(newer);
  future.exec('CREATE TABLE files (device INTEGER, inode INTEGER, something_new BLOB)');
  future.pragma('user_version = 99');
  future.close();
  const before = fs.readFileSync(newer);
  const refused = openHashCache(newer, ENGINE);
  assert.deepEqual(Object.keys(refused), ['off']);
  assert.match(refused.off, /^\S+newer\.sqlite is of a newer version of glimmark \(layout 99; this one knows up to \d+\) and is left as it is; run with --no-cache, or .* --cache FILE$/);
  assert.deepEqual(fs.readFileSync(newer), before);
  assert.deepEqual(fs.readdirSync(dir).filter((entry) => entry.startsWith('newer')), ['newer.sqlite'], 'no journal or log beside it');

  fs.writeFileSync(path.join(dir, 'a-file'), '');
  const nested = path.join(dir, 'a-file', 'cache.sqlite');
  const blocked = openHashCache(nested, ENGINE);
  assert.deepEqual(Object.keys(blocked), ['off']);
  assert.ok(blocked.off.startsWith(`${nested}: EEXIST: file already exists, mkdir`), blocked.off);
  const garbage = path.join(dir, 'garbage.sqlite');
  fs.writeFileSync(garbage, 'this is no database, but it is long enough to have a header of sorts'.repeat(20));
  assert.equal(openHashCache(garbage, ENGINE).off, `${garbage}: file is not a database`);

  // Without a driver, the reason is whole and says how to have one.
  const { cannotLoad } = require('../cli/sqlite-driver.js');
  const fix = "; Node.js 22 and later have node:sqlite, and on Node.js 20 'npm install better-sqlite3' beside glimmark gives the cache";
  for (const [message, shown] of [
    ['Could not locate the bindings file. Tried:\n → /a/build/better_sqlite3.node\n → /b', 'Could not locate the bindings file'],
    ["Cannot find module 'better-sqlite3'\nRequire stack:\n- /x.js", "Cannot find module 'better-sqlite3'"],
  ]) {
    assert.equal(cannotLoad('node:sqlite (none)', new Error(message)), `neither node:sqlite (none) nor better-sqlite3 (${shown}) can be loaded${fix}`);
  }
});

// The same cache under node:sqlite: Node 20 runs these tests with better-sqlite3, and a newer
// Node, named by GLIMMARK_NODE_22, _24 and _26 (.ci/run fetches them), runs the cache
// module alone in a child, since the add-on is built for this Node only.
const { spawnSync } = require('node:child_process');

const NEWER_NODES = ['GLIMMARK_NODE_22', 'GLIMMARK_NODE_24', 'GLIMMARK_NODE_26'].map((variable) => ({ variable, binary: process.env[variable] }));

// The child: writes the outcomes given, reads them back or prunes, and prints what it found with
// the driver it picked. `objects` takes away row arrays, as on a node:sqlite from before 22.16.
const CHILD = `
const [hashCache, driverModule, action, file, engine, given, objects] = process.argv.slice(1);
if (objects === 'objects') delete require('node:sqlite').StatementSync.prototype.setReturnArrays;
const { openHashCache } = require(hashCache);
const revive = (key, value) => (typeof value === 'string' && /^\\d+n$/.test(value) ? BigInt(value.slice(0, -1)) : value);
const outcomes = JSON.parse(given, revive);
const { cache, off } = openHashCache(file, engine);
if (off) throw new Error(off);
let found = null;
if (action === 'write') {
  for (const [ino, outcome] of outcomes) cache.store(Buffer.from('file-' + ino), stat(ino), outcome);
  cache.storeDigest(stat(outcomes[0][0]), Buffer.alloc(32, 9));
} else if (action === 'prune') {
  found = cache.prune();
} else {
  found = outcomes.map(([ino]) => cache.lookup(Buffer.from('file-' + ino), stat(ino)));
}
const error = cache.flush();
if (error) throw error;
const stats = cache.stats();
cache.close();
process.emitWarning('a warning of the caller', 'ExperimentalWarning');
process.stdout.write(JSON.stringify({ driver: require(driverModule).sqliteDriver().name, found, entries: stats.entries, digests: stats.digests }));
function stat(ino) { return { dev: 7n, ino: BigInt(ino), size: 100n, mtimeNs: 1234567890123456789n, ctimeNs: 1234567890987654321n }; }
`;

const bigintsAsText = (key, value) => (typeof value === 'bigint' ? `${value}n` : value);
const CROSS_OUTCOMES = [
  [1, { status: 'ok', hash: MAX, orientation: 6, hashes: EIGHT, format: 'jpeg', width: 640, height: 480 }],
  [2, { status: 'ok', hash: '9223372036854775808', orientation: 1, hashes: null, format: 'png', width: 1, height: 1 }],
  [3, { status: 'not-an-image' }],
  [4, { status: 'corrupt', format: 'webp' }],
];

function underNewer(binary, action, file, objects = '') {
  const result = spawnSync(binary, ['-e', CHILD, require.resolve('../cli/hash-cache.js'), require.resolve('../cli/sqlite-driver.js'),
    action, file, ENGINE, JSON.stringify(CROSS_OUTCOMES, bigintsAsText), objects], { encoding: 'utf8', timeout: 30000 });
  assert.equal(result.status, 0, result.stderr);
  const output = JSON.parse(result.stdout);
  return { ...output, stderr: result.stderr };
}

const readHere = (file) => {
  const cache = open(file);
  const found = CROSS_OUTCOMES.map(([ino]) => cache.lookup(name(`file-${ino}`), stat(ino)));
  cache.close();
  return found;
};

for (const { variable, binary } of NEWER_NODES) {
  const skip = binary ? false : `${variable} names no Node.js binary to run node:sqlite with`;
  test(`a cache written here is read under ${variable} with node:sqlite, and the other way round, with the same entries`, { skip: !process.env.CI && skip }, () => {
    assert.ok(binary, `${variable} must name a Node.js binary under CI`);
    const here = path.join(scratchDir(), 'cache.sqlite');
    const writer = open(here);
    for (const [ino, outcome] of CROSS_OUTCOMES) writer.store(name(`file-${ino}`), stat(ino), outcome);
    writer.storeDigest(stat(1), Buffer.alloc(32, 9));
    writer.close();
    const expected = readHere(here);
    assert.equal(expected.filter(Boolean).length, CROSS_OUTCOMES.length);

    for (const objects of ['', 'objects']) {
      const there = underNewer(binary, 'read', here, objects);
      assert.equal(there.driver, 'node:sqlite');
      assert.deepEqual(there.found, expected, objects);
    }

    const fromThere = path.join(scratchDir(), 'cache.sqlite');
    const written = underNewer(binary, 'write', fromThere);
    assert.deepEqual([written.driver, written.entries, written.digests], ['node:sqlite', CROSS_OUTCOMES.length, 1]);
    assert.deepEqual(readHere(fromThere), expected);

    // Pruning there looks up each entry's file by the name kept here: only the real file stays.
    const dir = scratchDir();
    const real = path.join(dir, 'real.jpg');
    fs.writeFileSync(real, 'bytes');
    const toPrune = open(here);
    toPrune.store(name(real), fs.statSync(real, { bigint: true }), { status: 'not-an-image' });
    toPrune.close();
    const pruned = underNewer(binary, 'prune', here);
    assert.deepEqual([pruned.found, pruned.entries], [{ removed: CROSS_OUTCOMES.length, of: CROSS_OUTCOMES.length + 1 }, 1]);
  });

  test(`under ${variable} node:sqlite's experimental warning is not printed, other warnings are`, { skip: !process.env.CI && skip }, () => {
    assert.ok(binary, `${variable} must name a Node.js binary under CI`);
    const { stderr } = underNewer(binary, 'write', path.join(scratchDir(), 'cache.sqlite'));
    assert.doesNotMatch(stderr, /SQLite is an experimental feature/);
    assert.match(stderr, /ExperimentalWarning: a warning of the caller/);
  });
}
