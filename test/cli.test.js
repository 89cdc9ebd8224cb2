'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const binding = require('../lib/binding.js');
const { compatDir, compatTable, distinctImages, openDatabase, repoRoot, scratchDir } = require('./support');

const bin = path.join(repoRoot, 'bin', 'glimmark');
const examples = path.join(repoRoot, 'examples', 'images');
const countHashes = ['--require', path.join(repoRoot, 'test', 'fixtures', 'count-hashes.js')];

// Every run gets a cache of its own unless it names one, so that no test reads another's results
// (or the real home's).
function run(args, { cwd = repoRoot, env = {}, node = [], input, encoding = 'utf8' } = {}) {
  const result = spawnSync(process.execPath, [...node, bin, ...args], {
    cwd,
    encoding,
    input,
    env: { ...process.env, UV_THREADPOOL_SIZE: '', XDG_CACHE_HOME: scratchDir(), ...env },
    timeout: 60000,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const lines = (text) => text.split('\n').filter((line) => line !== '');
const hashesDone = (stderr) => Number(/^hashes: (\d+)$/m.exec(stderr)[1]);
const jsonLines = (text) => lines(text).map((line) => JSON.parse(line));

// The first compat image of each decodable format whose hash is not 0.
function onePerFormat() {
  const seen = new Map();
  for (const row of compatTable()) {
    if (row.expected !== '0' && binding.formats.includes(row.format) && !seen.has(row.format)) seen.set(row.format, row);
  }
  return [...seen.values()];
}

// A flat image: one that decodes, with the genuine hash 0.
const flatImage = () => compatTable().find((row) => row.expected === '0' && binding.hashSync(row.file).status === 'ok');

// A tree with images at two depths, a name with spaces and accents, files that are no image, a FIFO,
// a symbolic link and a hard link to one image, a link back up to the top, a link that leads nowhere,
// a link to itself, and a link to a directory outside the tree.
function imageTree() {
  const dir = scratchDir();
  const outside = scratchDir();
  const [a, b, c, d] = distinctImages(4);
  fs.mkdirSync(path.join(dir, 'sub', 'deeper'), { recursive: true });
  fs.copyFileSync(a.file, path.join(dir, 'zebra.jpg'));
  fs.linkSync(path.join(dir, 'zebra.jpg'), path.join(dir, 'zebra-hard.jpg'));
  fs.symlinkSync(path.join(dir, 'zebra.jpg'), path.join(dir, 'link-to-zebra.jpg'));
  fs.copyFileSync(b.file, path.join(dir, 'sub', 'été à la mer.png'));
  fs.copyFileSync(c.file, path.join(dir, 'sub', 'deeper', 'c.img'));
  fs.copyFileSync(d.file, path.join(outside, 'elsewhere.jpg'));
  for (const sidecar of ['notes.txt', 'photo.json', 'photo.xmp']) fs.writeFileSync(path.join(dir, 'sub', sidecar), 'not an image\n');
  fs.writeFileSync(path.join(dir, 'sub', 'empty.jpg'), '');
  execFileSync('mkfifo', [path.join(dir, 'sub', 'pipe.jpg')]);
  fs.symlinkSync(dir, path.join(dir, 'sub', 'loop'));
  fs.symlinkSync(path.join(dir, 'gone.jpg'), path.join(dir, 'dangling.jpg'));
  fs.symlinkSync('self.jpg', path.join(dir, 'self.jpg'));
  fs.symlinkSync(outside, path.join(dir, 'linked-dir'));
  return { dir, images: { a, b, c, d } };
}

test('hash walks a tree in sorted order, one line per file whatever its names, and names loops and dangling links', () => {
  const { dir, images } = imageTree();
  const { status, stdout, stderr } = run(['hash', '.'], { cwd: dir });
  assert.equal(status, 0, stderr);
  assert.deepEqual(lines(stdout), [
    `${images.d.expected}\tlinked-dir/elsewhere.jpg`,
    `${images.c.expected}\tsub/deeper/c.img`,
    `${images.b.expected}\tsub/été à la mer.png`,
    `${images.a.expected}\tzebra-hard.jpg`,
  ]);
  assert.match(stderr, /^glimmark: sub\/loop: symbolic link loop \(back to \.\), not followed$/m);
  assert.match(stderr, /^glimmark: dangling\.jpg: dangling symbolic link to .*gone\.jpg, skipped$/m);
  assert.match(stderr, /^glimmark: self\.jpg: symbolic link loop, skipped$/m);
  assert.match(stderr, /^glimmark: 8 files: 4 images, 4 skipped \(no image format\), 2 other names of files counted once$/m);
  assert.doesNotMatch(stderr, /notes|photo|empty|pipe/, 'no news of files that hold no image');

  const json = run(['hash', '-q', '--json', 'zebra.jpg', 'sub/deeper', 'link-to-zebra.jpg'], { cwd: dir });
  assert.equal(json.status, 0, json.stderr);
  const stat = fs.statSync(path.join(dir, 'zebra.jpg'), { bigint: true });
  assert.deepEqual(jsonLines(json.stdout), [
    {
      path: 'zebra.jpg',
      hash: images.a.expected,
      format: images.a.format,
      width: binding.hashSync(images.a.file).width,
      height: binding.hashSync(images.a.file).height,
      size: Number(stat.size),
      modified: new Date(Number(stat.mtimeMs)).toISOString(), // to the millisecond, cut, not rounded
      orientation: 1,
      sameFile: [{ path: 'link-to-zebra.jpg' }],
    },
  ].concat(jsonLines(run(['hash', '--json', 'sub/deeper/c.img'], { cwd: dir }).stdout)));
  assert.equal(json.stderr, '');

  // Named on the command line, a file that is no image, or no file, is news.
  const named = run(['hash', 'sub/notes.txt', 'dangling.jpg', 'sub/pipe.jpg', 'zebra.jpg'], { cwd: dir });
  assert.equal(named.status, 1);
  assert.equal(named.stdout, `${images.a.expected}\tzebra.jpg\n`);
  assert.match(named.stderr, /^glimmark: sub\/notes\.txt: not an image$/m);
  assert.match(named.stderr, /^glimmark: dangling\.jpg: dangling symbolic link$/m);
  assert.match(named.stderr, /^glimmark: sub\/pipe\.jpg: not a regular file$/m);
  assert.match(named.stderr, /^glimmark: 2 files: 1 image, 3 could not be read$/m);
});

test('a walk is quiet about files with no image format, and the status is 1 only for images that fail', () => {
  const dir = scratchDir();
  const [a] = distinctImages(1);
  const flat = flatImage();
  const jpeg = fs.readFileSync(a.file);
  fs.copyFileSync(a.file, path.join(dir, 'a.jpg'));
  fs.copyFileSync(flat.file, path.join(dir, `flat${path.extname(flat.file)}`));
  for (const name of ['LICENSE.txt', 'a.jpg.xmp', 'album.json', 'empty']) fs.writeFileSync(path.join(dir, name), name === 'empty' ? '' : '{}\n');
  const quiet = run(['hash', dir]);
  assert.equal(quiet.status, 0, quiet.stderr);
  assert.equal(lines(quiet.stdout).length, 2, 'the flat image is hashed too');
  assert.match(quiet.stdout, /^0\t.*flat/m);
  assert.equal(lines(quiet.stderr).length, 1);
  assert.equal(quiet.stderr, 'glimmark: 6 files: 2 images, 4 skipped (no image format)\n');
  assert.equal(run(['hash', '-q', dir]).stderr, '', '-q leaves out the summary');

  fs.writeFileSync(path.join(dir, 'cut.jpg'), jpeg.subarray(0, jpeg.length >> 1));
  const cut = run(['hash', '--quiet', dir]);
  assert.equal(cut.status, 1);
  assert.equal(cut.stderr, `glimmark: ${path.join(dir, 'cut.jpg')}: truncated image data\n`);

  if (process.getuid?.() !== 0) {
    fs.chmodSync(path.join(dir, 'cut.jpg'), 0);
    assert.match(run(['hash', dir]).stderr, /cut\.jpg: permission denied$/m);
  }
});

test('hash gives the add-on\'s hash for every compat file, and names every image it cannot read once, with its reason', () => {
  const images = path.join(compatDir, 'images');
  const { status, stdout, stderr } = run(['hash', '--jobs', '4', images]);
  const hashed = lines(stdout).map((line) => line.split('\t'));
  // A picture refused for what its decoder overlooked is named with the decoder's words after the reason.
  const failed = lines(stderr)
    .map((line) => /^glimmark: (.*): (.*?)(?: \(.*\))?$/.exec(line))
    .filter((match) => match && Object.values(binding.statuses).includes(match[2]))
    .map((match) => ({ file: match[1], reason: match[2] }));
  assert.ok(hashed.length > 300, `${hashed.length} files hashed`);
  const regularFiles = fs.readdirSync(images, { recursive: true })
    .map((name) => path.join(images, name))
    .filter((file) => fs.lstatSync(file).isFile());
  const expected = { hashed: [], failed: [] };
  for (const file of regularFiles) {
    const result = binding.hashSync(file);
    if (result.status === 'ok' && result.damage === 'truncated') expected.failed.push({ file, reason: binding.statuses.truncated });
    else if (result.status === 'ok') expected.hashed.push([result.hash, file]);
    else if (result.status !== 'not-an-image') expected.failed.push({ file, reason: binding.statuses[result.status] });
  }
  const byFile = (x, y) => (x.file ?? x[1]).localeCompare(y.file ?? y[1]);
  assert.deepEqual(hashed.sort(byFile), expected.hashed.sort(byFile));
  assert.deepEqual(failed.sort(byFile), expected.failed.sort(byFile));
  assert.ok(new Set(failed.map(({ reason }) => reason)).size >= 4, 'several reasons among the compat files');
  assert.equal(status, 1);
});

test('names that are not UTF-8 or hold control characters are read by their bytes, escaped in lines and exact in JSON', () => {
  const dir = scratchDir();
  const [a, b] = distinctImages(2);
  const latin1 = Buffer.from('caf\xe9.jpg', 'latin1');
  fs.copyFileSync(a.file, Buffer.concat([Buffer.from(`${dir}/`), latin1]));
  fs.copyFileSync(a.file, path.join(dir, 'café.jpg'));
  fs.utimesSync(path.join(dir, 'café.jpg'), new Date(), new Date(Date.now() + 1000)); // the newer copy
  fs.copyFileSync(b.file, path.join(dir, 'new\nline\\.jpg'));
  const plain = run(['hash', '.'], { cwd: dir });
  assert.equal(plain.status, 0, plain.stderr);
  // In byte order the UTF-8 'é' (c3 a9) comes before the Latin-1 one (e9).
  assert.deepEqual(lines(plain.stdout), [`${a.expected}\tcafé.jpg`, `${a.expected}\tcaf\\xe9.jpg`, `${b.expected}\tnew\\nline\\\\.jpg`]);
  const json = jsonLines(run(['hash', '--json', '.'], { cwd: dir }).stdout);
  assert.deepEqual(json.map((record) => [record.path, record.pathBase64]), [
    ['café.jpg', undefined], ['caf\\xe9.jpg', latin1.toString('base64')], ['new\nline\\.jpg', undefined],
  ]);

  // Named on the command line, such a name reaches the command as its bytes.
  const named = spawnSync('sh', ['-c', `exec "$0" "$1" hash "$(printf 'caf\\351.jpg')"`, process.execPath, bin], {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, XDG_CACHE_HOME: scratchDir() },
  });
  assert.equal(named.stdout, `${a.expected}\tcaf\\xe9.jpg\n`, named.stderr);

  // The copies besides the one to keep, exactly, for xargs -0.
  const extra = run(['similar', '--list-extra', '--print0', '.'], { cwd: dir, encoding: 'buffer' });
  assert.equal(extra.status, 0, extra.stderr.toString());
  assert.deepEqual(extra.stdout, Buffer.concat([Buffer.from('café.jpg'), Buffer.from([0])]));
  const extraLines = run(['similar', '--list-extra', '.'], { cwd: dir });
  assert.equal(extraLines.stdout, 'café.jpg\n');

  // A CSI (U+009B), DEL, a line separator and a right-to-left override: escaped in every output,
  // and exact once JSON is parsed.
  const tricky = 'x\u009b2J\u007f\u2028\u202egpj.jpg';
  fs.copyFileSync(b.file, path.join(dir, tricky));
  for (const args of [['hash', '.'], ['hash', '--json', '.'], ['similar', '--json', '.'], ['similar', '.']]) {
    const out = run(args, { cwd: dir });
    assert.equal(out.status, 0, out.stderr);
    assert.doesNotMatch(out.stdout, /[\u007f-\u009f\u2028\u202e]/u, args.join(' '));
    if (args.includes('--json')) assert.ok(jsonLines(out.stdout).some((line) => JSON.stringify(line).includes(JSON.stringify(tricky).slice(1, -1))), args.join(' '));
    else assert.match(out.stdout, /x\\xc2\\x9b2J\\x7f\\xe2\\x80\\xa8\\xe2\\x80\\xaegpj\.jpg/, args.join(' '));
  }
});

test('the cache: a file reached by another name is still known; a renamed or changed one and another engine\'s entries are not', () => {
  const dir = scratchDir();
  const cacheFile = path.join(scratchDir(), 'cache.sqlite');
  const images = distinctImages(3);
  images.forEach((image, i) => fs.copyFileSync(image.file, path.join(dir, `${i}.jpg`)));
  fs.writeFileSync(path.join(dir, 'notes.txt'), 'no image');
  const hash = (...args) => run(['hash', '--cache', cacheFile, ...args, dir], { node: countHashes });

  const first = hash();
  assert.equal(first.status, 0, first.stderr);
  assert.equal(hashesDone(first.stderr), 4);
  const second = hash();
  assert.equal(hashesDone(second.stderr), 0, 'nothing read again, the file with no image included');
  assert.equal(second.stdout, first.stdout);
  assert.match(second.stderr, /3 images \(3 from the cache\), 1 skipped/);
  // Plain runs leave the eight orientations' hashes unread; a run that wants them finds them there.
  const eight = hash('--json', '--rotations');
  assert.equal(hashesDone(eight.stderr), 0);
  assert.deepEqual(jsonLines(eight.stdout).map((line) => line.hashes), jsonLines(hash('--json', '--rotations', '--no-cache').stdout).map((line) => line.hashes));
  assert.ok(jsonLines(eight.stdout).every((line) => line.hashes && line.hashes.identity === line.hash));

  const relative = run(['hash', '--cache', cacheFile, '.'], { cwd: dir, node: countHashes });
  assert.equal(hashesDone(relative.stderr), 0, 'the same files under relative names');
  assert.match(relative.stdout, new RegExp(`^${images[0].expected}\t0\\.jpg$`, 'm'));

  // A rename moves the file's change time on, so it is read again: its bytes may have changed with it.
  fs.renameSync(path.join(dir, '0.jpg'), path.join(dir, 'renamed.jpg'));
  const renamed = hash();
  assert.equal(hashesDone(renamed.stderr), 1);
  assert.match(renamed.stdout, new RegExp(`^${images[0].expected}\t.*renamed\\.jpg$`, 'm'));

  fs.copyFileSync(images[2].file, path.join(dir, '1.jpg')); // new bytes under a known name
  const changed = hash();
  assert.equal(hashesDone(changed.stderr), 1);
  assert.equal(lines(changed.stdout).filter((line) => line.startsWith(`${images[2].expected}\t`)).length, 2);

  const db = openDatabase(cacheFile);
  db.prepare("UPDATE files SET engine = 'an older engine'").run();
  db.close();
  const stats = run(['cache', '--stats', '--cache', cacheFile]);
  assert.match(stats.stdout, /^Entries: 4: 0 images, 0 files with no image format, 0 unreadable images, 4 made by other engines$/m);
  assert.equal(hashesDone(hash().stderr), 4, 'another engine\'s entries are not trusted');
  assert.equal(hashesDone(hash('--no-cache').stderr), 4);

  fs.unlinkSync(path.join(dir, 'renamed.jpg'));
  const prune = run(['cache', '--prune', '--stats', '--cache', cacheFile]);
  assert.equal(prune.status, 0, prune.stderr);
  assert.match(prune.stdout, /^Removed 1 of 4 entries/m);
  assert.match(prune.stdout, /^Entries: 3: 2 images, 1 files with no image format, 0 unreadable images$/m);
});

// A small grey PGM with a comment: `note` changes the bytes, not the picture.
function pgm(note) {
  const side = 32;
  const pixels = Buffer.alloc(side * side);
  for (let y = 0; y < side; y++) for (let x = 0; x < side; x++) pixels[y * side + x] = (x * 7 + y * 13 + ((x * y) % 31) * 5) & 0xff;
  return Buffer.concat([Buffer.from(`P5\n# ${note}\n${side} ${side}\n255\n`), pixels]);
}

test('a file rewritten in place with its size and mtime put back is hashed again, and same bytes are told from this run\'s reads only', () => {
  const dir = scratchDir();
  const cacheFile = path.join(scratchDir(), 'cache.sqlite');
  const [a, b] = [path.join(dir, 'a.pgm'), path.join(dir, 'b.pgm')];
  fs.writeFileSync(a, pgm('one'));
  fs.writeFileSync(b, pgm('one'));
  const when = 1700000000; // whole seconds, so that utimes puts back the very nanoseconds
  fs.utimesSync(b, when, when);
  fs.utimesSync(a, when - 1000, when - 1000); // the older, the one to keep
  const similar = () => {
    const result = run(['similar', '--json', '--cache', cacheFile, '.'], { cwd: dir, node: countHashes });
    assert.equal(result.status, 0, result.stderr);
    const [group] = jsonLines(result.stdout);
    return { hashes: hashesDone(result.stderr), identical: group.images.find((image) => image.path === 'b.pgm').identical };
  };
  assert.deepEqual(similar(), { hashes: 2, identical: true });
  assert.deepEqual(similar(), { hashes: 0, identical: true });

  const before = fs.statSync(b, { bigint: true });
  fs.writeFileSync(b, pgm('two')); // the same inode, the same size, other bytes
  fs.utimesSync(b, when, when);
  const after = fs.statSync(b, { bigint: true });
  assert.deepEqual([after.ino, after.size, after.mtimeNs], [before.ino, before.size, before.mtimeNs]);
  assert.deepEqual(similar(), { hashes: 1, identical: false });

  // Digests the cache holds, even equal ones, decide nothing.
  const db = openDatabase(cacheFile);
  db.prepare('UPDATE files SET digest = ?').run(Buffer.alloc(32, 7));
  db.close();
  assert.deepEqual(similar(), { hashes: 0, identical: false });
});

test('a cache of a newer version is left as it is, with one message naming the way out, and the run goes on', () => {
  const cacheFile = path.join(scratchDir(), 'newer.sqlite');
  const db = openDatabase(cacheFile);
  db.exec('CREATE TABLE files (anything)');
  db.pragma('user_version = 1000');
  db.close();
  const before = fs.readFileSync(cacheFile);
  const result = run(['hash', '--cache', cacheFile, examples]);
  assert.equal(result.status, 0, result.stderr);
  assert.equal(lines(result.stdout).length, 8);
  assert.equal(result.stderr.match(/cache is off/g).length, 1);
  assert.match(result.stderr, /^glimmark: the hash cache is off: .*newer\.sqlite is of a newer version of glimmark .* run with --no-cache, or .*--cache FILE$/m);
  assert.deepEqual(fs.readFileSync(cacheFile), before);
});

test('the cache lives under XDG_CACHE_HOME, and without a SQLite driver the command says so once, naming those tried, and goes on', () => {
  const home = scratchDir();
  const cached = run(['hash', examples], { env: { XDG_CACHE_HOME: home } });
  assert.equal(cached.status, 0, cached.stderr);
  assert.ok(fs.statSync(path.join(home, 'glimmark', 'hashes.sqlite')).size > 0);
  assert.match(run(['cache'], { env: { XDG_CACHE_HOME: home } }).stdout, /^Entries: 8: 8 images/m);

  const without = run(['similar', examples], { env: { XDG_CACHE_HOME: home }, node: ['--require', path.join(repoRoot, 'test', 'fixtures', 'without-sqlite.js')] });
  assert.equal(without.status, 0, without.stderr);
  assert.equal(without.stderr.match(/cache is off/g).length, 1);
  assert.match(without.stderr, /^glimmark: the hash cache is off: neither node:sqlite \(No such built-in module: node:sqlite\) nor better-sqlite3 \(Cannot find module 'better-sqlite3'\) can be loaded; Node.js 22 and later have node:sqlite, and on Node.js 20 'npm install better-sqlite3' beside glimmark gives the cache$/m);
  assert.match(without.stdout, /^2 groups/m);
});

test('two runs on one cache at once both finish, agree, and leave it whole', async () => {
  const cacheFile = path.join(scratchDir(), 'shared.sqlite');
  const images = path.join(compatDir, 'images');
  const once = () => new Promise((resolve) => {
    const child = spawn(process.execPath, [bin, 'hash', '--cache', cacheFile, '--jobs', '3', images], {
      env: { ...process.env, UV_THREADPOOL_SIZE: '' },
    });
    let stdout = '';
    child.stdout.on('data', (data) => (stdout += data));
    child.stderr.resume();
    child.on('close', (status) => resolve({ status, stdout }));
  });
  const [a, b] = await Promise.all([once(), once()]);
  assert.equal(a.status, 1, 'some compat images cannot be read');
  assert.equal(b.status, a.status);
  assert.equal(b.stdout, a.stdout);
  const db = openDatabase(cacheFile);
  assert.equal(db.pragma('integrity_check', { simple: true }), 'ok');
  db.close();
  const third = run(['hash', '--cache', cacheFile, images], { node: countHashes });
  assert.equal(hashesDone(third.stderr), 0, 'every file was stored by one run or the other');
  assert.equal(third.stdout, a.stdout);
});

test('similar --from reads line by line: the first 20 bad lines are named, the rest counted, in a small heap', () => {
  const file = path.join(scratchDir(), 'bad.txt');
  const good = `${glimmark.imageHashSync(path.join(examples, 'hills.jpg'))}\thills.jpg\n${glimmark.imageHashSync(path.join(examples, 'hills-cropped.jpg'))}\thills-cropped.jpg\n`;
  // 400,000 bad lines (some 30 MB), the good ones in the middle and at the very end without a newline.
  const bad = 'this line holds no saved hash and no tab, only words to fill it up a little\n'.repeat(200000);
  fs.writeFileSync(file, `${bad}${good}${bad}${good.trimEnd()}`);
  // Whole, the file and its lines would take several times this heap.
  const result = run(['similar', '--from', file], { node: ['--max-old-space-size=24'] });
  assert.equal(result.status, 1, result.stderr);
  const errors = lines(result.stderr);
  assert.equal(errors.length, 21);
  assert.match(errors[0], /^glimmark: \S*bad\.txt:1: no saved hash \(neither a JSON object nor HASH<TAB>PATH\)$/);
  assert.match(errors[19], /bad\.txt:20: /);
  assert.equal(errors[20], `glimmark: ${file}: … and 399980 more bad lines`);
  assert.match(result.stdout, /^Group 1: 2 images/m);

  const long = path.join(scratchDir(), 'long.txt');
  fs.writeFileSync(long, `${'5\t'}${'x'.repeat(3 << 20)}\n${good}`);
  const longLine = run(['similar', '--from', long]);
  assert.deepEqual(lines(longLine.stderr), [`glimmark: ${long}:1: no saved hash (a line longer than 1048576 bytes)`]);
  assert.match(longLine.stdout, /^Group 1: 2 images/m);
});

test('similar --from takes many saved images, up to --max-images, and past them stops and says where they fit', () => {
  // 150,000 saved images far apart (each hash a multiple of a 64-bit odd constant), three of which
  // are near: one 2 bits from the first, and one more saved under the first's name again.
  const count = 150000;
  const mask = (1n << 64n) - 1n;
  const hashOf = (i) => ((BigInt(i) + 1n) * 0x9e3779b97f4a7c15n) & mask;
  const saved = Array.from({ length: count }, (_, i) => `${hashOf(i)}\tlibrary/${i % 100}/IMG_${i}.jpg`);
  saved.push(`${hashOf(7) ^ 3n}\tlibrary/near.jpg`, `${hashOf(9)}\tlibrary/7/IMG_7.jpg`);
  const file = path.join(scratchDir(), 'many.txt');
  fs.writeFileSync(file, `${saved.join('\n')}\n`);

  const all = run(['similar', '--max-distance', '2', '--from', file]);
  assert.equal(all.status, 0, all.stderr.slice(0, 2000));
  assert.match(all.stdout, /^Group 1: 2 images within 2 bits of the first/m);
  assert.match(all.stdout, /^ {2}keep {2}\? {2}\? {2}library\/7\/IMG_7\.jpg$/m);
  assert.match(all.stdout, /^ {5}2 {2}\? {2}\? {2}library\/near\.jpg$/m);
  assert.match(all.stdout, /^1 group \(2 images, 1 besides the ones to keep\) among 150,001 images/m);

  // A name saved twice is one image, so 150,001 is as many as the file holds.
  const atBound = run(['similar', '--max-distance', '2', '--max-images', '150001', '--from', file]);
  assert.equal(atBound.status, 0, atBound.stderr);
  assert.equal(atBound.stdout, all.stdout);
  const past = run(['similar', '--max-images', '150000', '--from', file]);
  assert.equal(past.status, 1);
  assert.equal(past.stdout, '');
  assert.deepEqual(lines(past.stderr), [`glimmark: ${file}: more than 150,000 saved images, which is as many as one search holds in memory ` +
    "(--max-images N takes more); for more, put them in a catalogue with 'glimmark catalogue add --from FILE' and search it there with 'glimmark catalogue near' or 'groups'"]);
});

test('hash\'s saved lines, JSON or plain, give similar the same groups without any image', () => {
  const dir = scratchDir();
  for (const name of fs.readdirSync(examples)) fs.copyFileSync(path.join(examples, name), path.join(dir, name));
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'hills copy.jpg'));
  fs.utimesSync(path.join(dir, 'hills copy.jpg'), new Date(), new Date(Date.now() + 1000));
  const fromImages = run(['similar', '--json', '.'], { cwd: dir });
  assert.equal(fromImages.status, 0, fromImages.stderr);
  const saved = path.join(scratchDir(), 'saved.jsonl');
  fs.writeFileSync(saved, run(['hash', '--json', '.'], { cwd: dir }).stdout);
  const plain = run(['hash', '.'], { cwd: dir }).stdout;
  const withImagesThere = run(['similar', '--json', '--from', saved], { cwd: dir });
  for (const name of fs.readdirSync(dir)) fs.unlinkSync(path.join(dir, name));

  const fromJson = run(['similar', '--json', '--from', saved], { cwd: dir });
  assert.equal(fromJson.status, 0, fromJson.stderr);
  assert.equal(withImagesThere.stdout, fromImages.stdout);
  // Whether two copies are the same bytes can only be seen while they are there.
  const sameBytes = (stdout) => jsonLines(stdout).map((group) => group.images.map((image) => image.identical));
  assert.deepEqual(sameBytes(fromImages.stdout), [[undefined, false, false], [undefined, true, false]]);
  assert.deepEqual(sameBytes(fromJson.stdout), [[undefined, false, false], [undefined, null, false]]);
  const withoutSameBytes = (stdout) => jsonLines(stdout).map((group) => ({ ...group, images: group.images.map(({ identical, identicalTo, ...image }) => image) }));
  assert.deepEqual(withoutSameBytes(fromJson.stdout), withoutSameBytes(fromImages.stdout));

  const fromStdin = run(['similar', '--max-distance', '64', '-'], { cwd: dir, input: plain });
  assert.equal(fromStdin.status, 0, fromStdin.stderr);
  assert.match(fromStdin.stdout, /^Group 1: 9 images within 64 bits/m);

  const broken = run(['similar', '--from', '-'], { input: `${plain}not a line\n{"path": "x.jpg", "hash": "-1"}\n` });
  assert.equal(broken.status, 1);
  // The two broken lines follow the saved ones.
  const savedLines = lines(plain).length;
  assert.match(broken.stderr, new RegExp(`^glimmark: standard input:${savedLines + 1}: no saved hash \\(neither a JSON object nor HASH<TAB>PATH\\)$`, 'm'));
  assert.match(broken.stderr, new RegExp(`^glimmark: standard input:${savedLines + 2}: no saved hash \\(no hash text`, 'm'));
  assert.match(broken.stdout, /^2 groups/m, 'the good lines are still grouped');
});

// Saved hashes for a chain: b is 3 bits from a and from c, which are 6 apart; d is far from all.
function chain(details = {}) {
  const hashes = { 'a.jpg': 1n << 40n, 'b.jpg': (1n << 40n) ^ 7n, 'c.jpg': (1n << 40n) ^ 63n, 'd.jpg': (1n << 64n) - 1n };
  return Object.entries(hashes).map(([name, hash]) => JSON.stringify({
    path: name, hash: hash.toString(), width: 100, height: 100, size: 1000, modified: '2020-01-01T00:00:00.000Z', ...details[name],
  })).join('\n');
}

test('every image of a group is within reach of the one to keep, which has the most pixels, then bytes, then age', () => {
  const distances = (stdout) => lines(stdout).filter((line) => line.startsWith('  ')).map((line) => line.trim().split(/\s+/));
  const byPixels = run(['similar', '--max-distance', '4', '--from', '-'], { input: chain({ 'c.jpg': { width: 200 } }) });
  assert.equal(byPixels.status, 0, byPixels.stderr);
  assert.deepEqual(distances(byPixels.stdout), [['keep', '200x100', '1.0', 'kB', 'c.jpg'], ['3', '100x100', '1.0', 'kB', 'b.jpg']]);
  assert.match(byPixels.stdout, /^Group 1: 2 images within 4 bits of the first, which is the one to keep:$/m);

  const bySize = run(['similar', '--max-distance', '4', '--json', '--from', '-'], { input: chain({ 'b.jpg': { size: 2000 } }) });
  const [group] = jsonLines(bySize.stdout);
  assert.deepEqual(group.images.map((image) => [image.path, image.distance, image.keep ?? image.identical]),
    [['b.jpg', 0, true], ['a.jpg', 3, false], ['c.jpg', 3, false]]);
  const byAge = run(['similar', '--max-distance', '4', '--list-extra', '--from', '-'], { input: chain({ 'a.jpg': { modified: '2019-01-01T00:00:00.000Z' } }) });
  assert.equal(byAge.stdout, 'b.jpg\n', 'a is older, keeps b; c is 6 bits from a and stays alone');

  const single = run(['similar', '--max-distance', '4', '--linkage', 'single', '--from', '-'], { input: chain({ 'a.jpg': { modified: '2019-01-01T00:00:00.000Z' } }) });
  assert.deepEqual(distances(single.stdout).map((cells) => [cells[0], cells.at(-1)]), [['keep', 'a.jpg'], ['3', 'b.jpg'], ['6', 'c.jpg']]);
  assert.match(single.stdout, /^Group 1: 3 images linked by steps of at most 4 bits; bits from the first, which is the one to keep:$/m);
});

test('similar marks the same bytes, lists flat images and links apart, and prints JSON lines of each kind', () => {
  const dir = scratchDir();
  const flat = flatImage();
  for (const name of fs.readdirSync(examples)) fs.copyFileSync(path.join(examples, name), path.join(dir, name));
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'hills copy.jpg'));
  fs.utimesSync(path.join(dir, 'hills copy.jpg'), new Date(), new Date(Date.now() - 1000000)); // the older copy
  fs.linkSync(path.join(dir, 'hills.jpg'), path.join(dir, 'hills-link.jpg'));
  fs.copyFileSync(flat.file, path.join(dir, 'flat-1.bmp'));
  fs.copyFileSync(flat.file, path.join(dir, 'flat-2.bmp'));
  const { status, stdout, stderr } = run(['similar', '.'], { cwd: dir });
  assert.equal(status, 0, stderr);
  const sections = stdout.split('\n\n');
  assert.match(sections[0], /^Group 1: 3 images within 10 bits of the first, which is the one to keep:\n {2}keep {2}640x427 {3}31 kB {2}harbour\.jpg\n/);
  assert.equal(sections[1], [
    'Group 2: 3 images within 10 bits of the first, which is the one to keep:',
    '  keep  600x400   25 kB             hills copy.jpg',
    '     0  600x400   25 kB  identical  hills.jpg',
    '                                  = hills-link.jpg',
    '     4  480x320  9.0 kB             hills-cropped.jpg',
  ].join('\n'));
  assert.match(sections[2], /^Flat images \(hash 0: one colour, or flat along one axis\), not compared:\n {2}\d+x\d+ {2}.* flat-1\.bmp\n {2}\d+x\d+ {2}.* flat-2\.bmp$/);
  assert.match(sections[3], /^One file under several names \(hard or symbolic links\), counted once:\n {2}hills\.jpg\n {2}= hills-link\.jpg$/);
  assert.equal(sections[4], '2 groups (6 images, 4 besides the ones to keep) among 9 images, each within 10 bits of its group\'s first; 2 flat images not compared.\n');

  const json = jsonLines(run(['similar', '--json', '.'], { cwd: dir }).stdout);
  assert.deepEqual(json.map((line) => line.kind), ['group', 'group', 'flat', 'same-file']);
  for (const group of json.slice(0, 2)) {
    assert.equal(group.images[0].keep, true);
    for (const image of group.images) {
      assert.equal(image.hash, glimmark.imageHashSync(path.join(dir, image.path)));
      assert.equal(image.distance, glimmark.hammingDistance(image.hash, group.images[0].hash));
      assert.ok(image.distance <= 10);
    }
  }
  assert.deepEqual(json[1].images.map((image) => image.identical), [undefined, true, false]);
  assert.deepEqual(json[3].names, [{ path: 'hills.jpg' }, { path: 'hills-link.jpg' }]);
  assert.deepEqual(json[1].images[1].sameFile, [{ path: 'hills-link.jpg' }]);
  assert.deepEqual(lines(run(['similar', '--list-extra', '.'], { cwd: dir }).stdout), ['harbour-small.jpg', 'harbour-bright-marked.png', 'hills.jpg', 'hills-cropped.jpg']);

  const none = run(['similar', '--max-distance', '0', path.join(examples, 'hills.jpg'), path.join(examples, 'sunflower.jpg')]);
  assert.equal(none.stdout, 'No near-duplicates among 2 images (at most 0 bits apart).\n');
});

test('many copies of one picture are one group, around the largest file with --prefer largest', () => {
  const dir = scratchDir();
  const [image] = distinctImages(1);
  for (let i = 0; i < 500; i++) fs.copyFileSync(image.file, path.join(dir, `${String(i).padStart(4, '0')}.jpg`));
  fs.appendFileSync(path.join(dir, '0499.jpg'), Buffer.alloc(10)); // the same picture, in a larger file
  const { status, stdout, stderr } = run(['similar', '--json', '--prefer', 'largest', dir]);
  assert.equal(status, 0, stderr);
  const [group, ...rest] = jsonLines(stdout);
  assert.equal(rest.length, 0);
  assert.equal(group.images.length, 500);
  assert.equal(path.basename(group.images[0].path), '0499.jpg');
  const others = group.images.slice(1);
  assert.ok(others.every((member) => member.identical && member.identicalTo !== group.images[0].path), 'the 499 twins, of each other, not of the one with ten more');
  assert.ok(group.images.every((member) => member.distance === 0));
});

test('similar still prints its groups when some files fail, and exits with 1', () => {
  const dir = scratchDir();
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'a.jpg'));
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'b.jpg'));
  const jpeg = fs.readFileSync(path.join(examples, 'hills.jpg'));
  fs.writeFileSync(path.join(dir, 'c.jpg'), jpeg.subarray(0, 100));
  const { status, stdout, stderr } = run(['similar', '--json', dir]);
  assert.equal(status, 1);
  assert.match(stderr, /c\.jpg: truncated image data/);
  const [group] = jsonLines(stdout);
  assert.deepEqual(group.images.map((image) => [path.basename(image.path), image.distance, image.identical]), [['a.jpg', 0, undefined], ['b.jpg', 0, true]]);
});

test('hash delivers results in order with exactly `jobs` hashes running, three times as many queued', () => {
  const images = path.join(compatDir, 'images', 'jpeg');
  const serial = run(['hash', '--jobs', '1', images]);
  for (const jobs of ['1', '3']) {
    const { stdout, stderr } = run(['hash', '-j', jobs, images], { node: countHashes });
    assert.equal(Number(/^most on threads: (\d+)$/m.exec(stderr)[1]), Number(jobs));
    assert.equal(Number(/^most hashes at once: (\d+)$/m.exec(stderr)[1]), 4 * Number(jobs));
    assert.equal(stdout, serial.stdout, 'the same lines in the same order');
  }
});

test('--jobs, else UV_THREADPOOL_SIZE, is the number of threads the command hashes on', () => {
  // Each run starts the library's pool and nothing of libuv's: a thread more is a thread of the pool.
  // The pool starts a thread only while every one it has is busy, so the files are enough photos
  // for each thread to be still at its first when the walk has found them all.
  const preload = ['--require', path.join(repoRoot, 'test', 'fixtures', 'count-threads.js')];
  const photo = compatTable().filter((row) => row.format === 'jpeg' && row.expected !== '0' && /baseline/.test(row.file))
    .map((row) => ({ file: row.file, size: fs.statSync(row.file).size }))
    .filter(({ size }) => size < 3e6).sort((a, b) => b.size - a.size)[0].file;
  const photos = scratchDir();
  for (let i = 0; i < 32; i++) fs.copyFileSync(photo, path.join(photos, `photo-${i}.jpg`));
  const threads = (args, env) => {
    const { stderr, status } = run(['hash', '--no-cache', ...args, photos], { node: preload, env });
    assert.equal(status, 0, stderr);
    return Number(/^threads: (\d+)$/m.exec(stderr)[1]);
  };
  const one = threads(['--jobs', '1']);
  assert.equal(threads(['--jobs', '6']) - one, 5);
  assert.equal(threads([], { UV_THREADPOOL_SIZE: '3' }) - one, 2);
  assert.equal(threads(['--jobs=2'], { UV_THREADPOOL_SIZE: '7' }) - one, 1, '--jobs wins over the environment');
  assert.equal(threads(['-j4']) - one, 3);
});

test('usage errors exit with 2 and say what to do', () => {
  const cases = [
    [[], /Usage: glimmark COMMAND/],
    [['hash'], /no PATH given: name the image files or directories, e.g. 'glimmark hash photos\/'/],
    [['hash', '--jobs', '0', '.'], /--jobs takes a whole number from 1 to 1024, not '0'/],
    [['hash', '-j', 'many', '.'], /--jobs takes a whole number from 1 to 1024, not 'many'/],
    [['hash', '--jobs'], /--jobs needs a value; see 'glimmark hash --help'/],
    [['hash', '--recursive', '.'], /unknown option --recursive; see 'glimmark hash --help'/],
    [['hash', '-x', '.'], /unknown option -x; see 'glimmark hash --help'/],
    [['hash', '--json=yes', '.'], /--json takes no value/],
    [['similar', '--max-distance', '65', '.'], /--max-distance takes a whole number from 0 to 64, not '65'/],
    [['similar', '--linkage', 'complete', '.'], /--linkage is 'representative' \(the default\) or 'single', not 'complete'/],
    [['similar', '--print0', '.'], /--print0 goes with --list-extra/],
    [['similar', '--json', '--list-extra', '.'], /--json and --list-extra print different things/],
    [['similar', '--from', 'saved.jsonl', '.'], /--from reads saved hashes instead of PATHs/],
    [['similar', '--html', path.join(scratchDir(), 'no', 'such', 'dir.html'), '.'], /--html needs a file in an existing directory/],
    [['similar', '--prefer', 'best', '.'], /--prefer is 'oldest' \(the default\), 'newest', 'largest' or 'smallest', not 'best'/],
    [['similar', '--prefer-path', '', '.'], /--prefer-path needs a pattern/],
    [['similar', '--db', 'c.sqlite', '--from', 'saved.jsonl'], /--db gives the hashes of files it holds, --from those saved/],
    [['similar', '--db', 'c.sqlite', '--rotations', '.'], /--rotations needs the eight hashes of each image, which a catalogue does not keep/],
    [['compare', 'a.jpg'], /compare takes two images or hash texts, not 1/],
    [['compare', '18446744073709551616', '1'], /neither a file nor a hash text/],
    [['cache', 'photos'], /cache takes no PATH/],
    [['resize', 'a.jpg'], /unknown command 'resize': the commands are hash, compare, similar, cache and catalogue; see 'glimmark --help'/],
  ];
  for (const [args, message] of cases) {
    const { status, stdout, stderr } = run(args);
    assert.equal(status, 2, args.join(' '));
    assert.match(stderr, message, args.join(' '));
    assert.equal(stdout, '', args.join(' '));
  }
  // `--` ends the options: what follows is a path, even when it starts with a dash.
  const dir = scratchDir();
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, '-q.jpg'));
  assert.equal(run(['hash', '--', '-q.jpg'], { cwd: dir }).stdout, `${glimmark.imageHashSync(path.join(examples, 'hills.jpg'))}\t-q.jpg\n`);
});

test('--help and -h describe each command, --version names the engine, and both exit with 0', () => {
  for (const [args, first] of [
    [['--help'], 'Usage: glimmark COMMAND'],
    [['-h'], 'Usage: glimmark COMMAND'],
    [['help', 'similar'], 'Usage: glimmark similar'],
    [['hash', '--help'], 'Usage: glimmark hash'],
    [['compare', '-h'], 'Usage: glimmark compare'],
    [['similar', '--help', 'ignored-path'], 'Usage: glimmark similar'],
    [['cache', '--help'], 'Usage: glimmark cache'],
  ]) {
    const { status, stdout } = run(args);
    assert.equal(status, 0, args.join(' '));
    assert.ok(stdout.startsWith(first), `${args.join(' ')}: ${stdout.slice(0, 60)}`);
  }
  assert.match(run(['hash', '--help']).stdout, /\\t, \\n, \\r or \\\\, and any other control character, or a byte that is not UTF-8,\nas \\xHH/);
  const version = run(['--version']);
  assert.equal(version.stdout, `glimmark ${require('../package.json').version} (engine ${binding.engineVersion})\n`);
});

test('compare prints the distance of two images, two hash texts or one of each', () => {
  const [a, b] = distinctImages(2);
  const expected = String(glimmark.hammingDistance(a.expected, b.expected));
  const hex = (text) => `0x${BigInt(text).toString(16).padStart(16, '0')}`;
  for (const [args, distance] of [
    [[a.file, b.file], expected], [[a.file, b.expected], expected], [[a.expected, b.file], expected],
    [['0', '18446744073709551615'], '64'], [[hex(a.expected), b.file], expected], [['0X00000000000000FF', '0'], '8'],
  ]) {
    const { status, stdout, stderr } = run(['compare', ...args]);
    assert.equal(status, 0, stderr);
    assert.equal(stdout, `${distance}\n`, args.join(' '));
  }
  assert.match(run(['compare', '0x123', '0']).stderr, /'0x123' is neither a file nor a hash text \(decimal up to 18446744073709551615, or '0x' and 16 hex digits\)/);
  const dir = scratchDir();
  fs.writeFileSync(path.join(dir, 'text.png'), 'text');
  fs.writeFileSync(path.join(dir, 'empty.jpg'), '');
  const unreadable = run(['compare', 'text.png', a.file], { cwd: dir });
  assert.equal(unreadable.status, 1);
  assert.match(unreadable.stderr, /^glimmark: text\.png: not an image$/m);
  for (const args of [['compare', 'empty.jpg', a.file], ['hash', 'empty.jpg', 'text.png']]) {
    const empty = run(args, { cwd: dir });
    assert.equal(empty.status, 1);
    assert.match(empty.stderr, /^glimmark: empty\.jpg: empty$/m, args.join(' '));
  }
  const missing = run(['compare', a.file, 'gone.jpg'], { cwd: dir });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^glimmark: gone\.jpg: no such file or directory$/m);
});

// `script` gives the command a terminal, so what it shows a person can be read back.
function onTerminal(command, cwd) {
  const started = performance.now();
  const result = spawnSync('script', ['-qfec', command, '/dev/null'], { cwd, encoding: 'utf8', timeout: 60000, env: { ...process.env, XDG_CACHE_HOME: scratchDir() } });
  return { ...result, seconds: (performance.now() - started) / 1000 };
}

const hasScript = spawnSync('script', ['--version']).status === 0;

test('a progress line on a terminal, at most ten redraws a second, and none on a pipe or with -q', { skip: !hasScript && 'script (util-linux) is not installed' }, () => {
  const dir = scratchDir();
  const images = path.join(compatDir, 'images', 'jpeg');
  const out = path.join(dir, 'out.txt');
  const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  const piped = run(['hash', '--jobs', '1', images]);
  assert.doesNotMatch(piped.stderr, /files\/s|\r/);
  const total = fs.readdirSync(images).length;

  const command = (extra) => `${quoted(process.execPath)} ${quoted(bin)} hash ${extra} --jobs 1 ${quoted(images)} > ${quoted(out)}`;
  const shown = onTerminal(command(''), dir);
  assert.equal(shown.status, 1, shown.stderr);
  const redraws = [...shown.stdout.matchAll(/\r(\d+)\/(\d+) files, [\d.]+ files\/s, [\d:-]+ left\x1b\[K/g)];
  assert.ok(redraws.length >= 1, `progress was drawn: ${JSON.stringify(shown.stdout.slice(0, 200))}`);
  assert.ok(redraws.every((m) => Number(m[2]) === total && Number(m[1]) <= total));
  assert.ok(redraws.length <= shown.seconds * 10 + 2, `${redraws.length} redraws in ${shown.seconds} s`);
  assert.match(shown.stdout.trimEnd(), /\r\x1b\[Kglimmark: \d+ files: .* could not be read$/, 'the line is cleared before the last message');
  assert.equal(fs.readFileSync(out, 'utf8'), piped.stdout, 'stdout holds only the hashes');
  assert.doesNotMatch(onTerminal(command('-q'), dir).stdout, /files\/s/);

  // While the report's thumbnails are made, the line counts them.
  const copies = path.join(dir, 'copies');
  fs.mkdirSync(copies);
  const photo = path.join(examples, 'hills.jpg');
  for (let i = 0; i < 400; i++) fs.copyFileSync(photo, path.join(copies, `${i}.jpg`));
  const report = onTerminal(`${quoted(process.execPath)} ${quoted(bin)} similar --no-cache --jobs 1 --html ${quoted(path.join(dir, 'r.html'))} ${quoted(copies)} > ${quoted(out)}`, dir);
  assert.equal(report.status, 0, report.stdout);
  assert.match(report.stdout, /\r\d+\/400 thumbnails, [\d.]+ thumbnails\/s, [\d:-]+ left\x1b\[K/);
});

test('similar --rotations groups mirrored and turned copies and says how each relates to the one to keep', () => {
  const plain = run(['similar', '--json', examples]);
  const plainGroups = jsonLines(plain.stdout).filter((line) => line.kind === 'group');
  const grouped = (groups) => groups.flatMap((group) => group.images.map((image) => path.basename(image.path)));
  assert.ok(!grouped(plainGroups).includes('harbour-mirrored.jpg') && !grouped(plainGroups).includes('hills-rotated.jpg'));

  const turned = run(['similar', '--rotations', '--json', examples]);
  assert.equal(turned.status, 0, turned.stderr);
  const groups = jsonLines(turned.stdout).filter((line) => line.kind === 'group');
  const relation = new Map(groups.flatMap((group) => group.images.slice(1).map((image) => [
    `${path.basename(group.images[0].path)} ${path.basename(image.path)}`, image.transform])));
  // The mirrored harbour is the one to keep (as many pixels, a larger file): the others are its flop.
  assert.equal(relation.get('harbour-mirrored.jpg harbour.jpg'), 'flop');
  assert.equal(relation.get('harbour-mirrored.jpg harbour-bright-marked.png'), 'flop');
  // hills-rotated.jpg is hills.jpg turned a quarter clockwise, so hills.jpg is it turned back.
  assert.equal(relation.get('hills-rotated.jpg hills.jpg'), 'rotate270');
  for (const group of groups) {
    for (const image of group.images.slice(1)) assert.ok(image.distance <= 10);
  }

  const text = run(['similar', '--rotations', '-q', examples]).stdout;
  assert.match(text, /^ {5}0 {2}600x400 {3}25 kB {2}rotate270 {2}.*hills\.jpg$/m);

  // Saved with their eight hashes, the images need not be there; without them, the search says so.
  const saved = run(['hash', '--json', '--rotations', examples]).stdout;
  const fromSaved = run(['similar', '--rotations', '--json', '-'], { input: saved });
  assert.equal(fromSaved.status, 0, fromSaved.stderr);
  assert.deepEqual(jsonLines(fromSaved.stdout).map((group) => group.images.map((image) => [image.path, image.transform])),
    groups.map((group) => group.images.map((image) => [image.path, image.transform])));
  const withoutHashes = run(['similar', '--rotations', '-'], { input: run(['hash', '--json', examples]).stdout });
  assert.equal(withoutHashes.status, 2);
  assert.match(withoutHashes.stderr, /needs the eight hashes of every image; save them with 'glimmark hash --json --rotations'/);
  assert.equal(run(['similar', '--rotations', '--orientation', examples]).status, 2);

  // The report says it too, under each copy.
  const report = path.join(scratchDir(), 'report.html');
  assert.equal(run(['similar', '--rotations', '-q', '--html', report, examples]).status, 0);
  const page = fs.readFileSync(report, 'utf8');
  assert.match(page, /<figure data-distance="0" data-transform="rotate270">.*<b>0 bits, rotate270<\/b><span class="path">[^<]*hills\.jpg</);
  assert.match(page, /data-transform="flop"/);
});

test('--orientation hashes each photo as its orientation tag shows it', () => {
  // The same picture stored in each of the orientations 2 to 8, each tagged to show upright.
  const dir = scratchDir();
  const tagged = compatTable().filter((row) => /hopper-orientation-[2-8]-/.test(row.path));
  for (const row of tagged) fs.copyFileSync(row.file, path.join(dir, path.basename(row.path)));
  const shown = run(['similar', '--orientation', '--max-distance', '0', '--json', dir]);
  assert.equal(shown.status, 0, shown.stderr);
  const [group, ...others] = jsonLines(shown.stdout).filter((line) => line.kind === 'group');
  assert.equal(group.images.length, 7);
  assert.equal(others.length, 0);
  assert.deepEqual(group.images.map((image) => image.orientation).sort(), [2, 3, 4, 5, 6, 7, 8]);
  const stored = run(['similar', '--max-distance', '0', '--json', dir]);
  assert.equal(jsonLines(stored.stdout).filter((line) => line.kind === 'group').length, 0, 'as stored they all differ');
  // hash --orientation prints the hash as shown; the cache serves both from one decode.
  const cache = path.join(scratchDir(), 'cache.sqlite');
  const first = run(['hash', '--cache', cache, '--orientation', dir], { node: countHashes });
  assert.equal(new Set(lines(first.stdout).map((line) => line.split('\t')[0])).size, 1);
  const second = run(['hash', '--cache', cache, dir], { node: countHashes });
  assert.equal(hashesDone(second.stderr), 0, 'the plain hashes came from the cache');
  assert.equal(new Set(lines(second.stdout).map((line) => line.split('\t')[0])).size, 7);
});
