'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const binding = require('../lib/binding.js');
const { compatDir, distinctImages, repoRoot, scratchDir } = require('./support');

const bin = path.join(repoRoot, 'bin', 'glimmark');
const examples = path.join(repoRoot, 'examples', 'images');

function run(args, { cwd = repoRoot, env = {}, node = [] } = {}) {
  const result = spawnSync(process.execPath, [...node, bin, ...args], {
    cwd,
    encoding: 'utf8',
    env: { ...process.env, UV_THREADPOOL_SIZE: '', ...env },
    timeout: 60000,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const lines = (text) => text.split('\n').filter((line) => line !== '');

// A tree with images at two depths, a name with spaces and accents, a file that is no image, a FIFO,
// a link to an image and a link back up to the top (which must not be followed).
function imageTree() {
  const dir = scratchDir();
  const [a, b, c] = distinctImages(3);
  fs.mkdirSync(path.join(dir, 'sub', 'deeper'), { recursive: true });
  fs.copyFileSync(a.file, path.join(dir, 'zebra.jpg'));
  fs.copyFileSync(b.file, path.join(dir, 'sub', 'été à la mer.png'));
  fs.copyFileSync(c.file, path.join(dir, 'sub', 'deeper', 'c.img'));
  fs.writeFileSync(path.join(dir, 'sub', 'notes.txt'), 'not an image\n');
  execFileSync('mkfifo', [path.join(dir, 'sub', 'pipe.jpg')]);
  fs.symlinkSync(path.join(dir, 'zebra.jpg'), path.join(dir, 'link-to-zebra.jpg'));
  fs.symlinkSync(dir, path.join(dir, 'sub', 'loop'));
  return dir;
}

test('hash walks directories in sorted order, hashes regular files and reports the rest', () => {
  const dir = imageTree();
  const { status, stdout, stderr } = run(['hash', '.'], { cwd: dir });
  const expectedFiles = ['link-to-zebra.jpg', 'sub/deeper/c.img', 'sub/été à la mer.png', 'zebra.jpg'];
  assert.deepEqual(lines(stdout), expectedFiles.map((file) => `${glimmark.imageHashSync(path.join(dir, file))}\t${file}`));
  assert.match(stderr, /^glimmark: sub\/notes\.txt: not an image$/m);
  assert.doesNotMatch(stderr, /pipe|loop/);
  assert.equal(status, 1);

  const json = run(['hash', '--json', 'zebra.jpg', 'sub/deeper'], { cwd: dir });
  assert.equal(json.status, 0, json.stderr);
  assert.deepEqual(lines(json.stdout).map((line) => JSON.parse(line)), [
    { path: 'zebra.jpg', hash: glimmark.imageHashSync(path.join(dir, 'zebra.jpg')) },
    { path: 'sub/deeper/c.img', hash: glimmark.imageHashSync(path.join(dir, 'sub/deeper/c.img')) },
  ]);
  assert.equal(json.stderr, '');
});

test('hash gives the add-on\'s hash for every compat file, and names each failure once with its reason', () => {
  const images = path.join(compatDir, 'images');
  const { status, stdout, stderr } = run(['hash', '--jobs', '4', images]);
  const hashed = lines(stdout).map((line) => line.split('\t'));
  const failed = lines(stderr)
    .map((line) => /^glimmark: (.*): (.*)$/.exec(line))
    .filter((match) => match && Object.values(binding.statuses).includes(match[2]))
    .map((match) => ({ file: match[1], reason: match[2] }));
  assert.ok(hashed.length > 300, `${hashed.length} files hashed`);
  // A flat image's genuine hash is 0, which the five exports also use for a failure.
  for (const [hash, file] of hashed) assert.equal(hash, glimmark.imageHashSync(file), file);
  for (const { file, reason } of failed) {
    const result = binding.hashSync(file);
    assert.notEqual(result.status, 'ok', file);
    assert.equal(reason, binding.statuses[result.status], file);
  }
  assert.ok(new Set(failed.map(({ reason }) => reason)).size >= 4, 'several reasons among the compat files');
  const listed = [...hashed.map(([, file]) => file), ...failed.map(({ file }) => file)].sort();
  assert.deepEqual(listed, [...new Set(listed)], 'no file is listed twice');
  const regularFiles = fs.readdirSync(images, { recursive: true })
    .map((name) => path.join(images, name))
    .filter((file) => fs.lstatSync(file).isFile());
  assert.deepEqual(listed, regularFiles.sort());
  assert.equal(status, 1);
});

test('hash delivers results in order with exactly `jobs` hashes in flight', () => {
  const images = path.join(compatDir, 'images', 'jpeg');
  const preload = ['--require', path.join(repoRoot, 'test', 'fixtures', 'count-hashes.js')];
  const serial = run(['hash', '--jobs', '1', images]);
  for (const jobs of ['1', '3']) {
    const { stdout, stderr } = run(['hash', '--jobs', jobs, images], { node: preload });
    assert.equal(Number(/^most hashes at once: (\d+)$/m.exec(stderr)[1]), Number(jobs));
    assert.equal(stdout, serial.stdout, 'the same lines in the same order');
  }
});

test('--jobs and UV_THREADPOOL_SIZE size the worker pool before the first hash', () => {
  const preload = ['--require', path.join(repoRoot, 'test', 'fixtures', 'count-threads.js')];
  const threads = (args, env) => {
    const { stderr, status } = run(['hash', ...args, examples], { node: preload, env });
    assert.equal(status, 0, stderr);
    return Number(/^threads: (\d+)$/m.exec(stderr)[1]);
  };
  const one = threads(['--jobs', '1']);
  assert.equal(threads(['--jobs', '6']) - one, 5);
  assert.equal(threads([], { UV_THREADPOOL_SIZE: '3' }) - one, 2);
  assert.equal(threads(['--jobs=2'], { UV_THREADPOOL_SIZE: '7' }) - one, 1, '--jobs wins over the environment');
});

test('usage errors exit with 2 and say what to do', () => {
  const cases = [
    [[], /Usage: glimmark COMMAND/],
    [['hash'], /no PATH given: name the image files or directories, e.g. 'glimmark hash photos\/'/],
    [['hash', '--jobs', '0', '.'], /--jobs takes a whole number from 1 to 1024, not '0'/],
    [['hash', '--jobs', 'many', '.'], /--jobs takes a whole number from 1 to 1024, not 'many'/],
    [['hash', '--jobs'], /--jobs needs a value; see 'glimmark hash --help'/],
    [['hash', '--recursive', '.'], /unknown option --recursive; see 'glimmark hash --help'/],
    [['hash', '-j', '2', '.'], /unknown option -j; options start with two dashes/],
    [['hash', '--json=yes', '.'], /--json takes no value/],
    [['similar', '--max-distance', '65', '.'], /--max-distance takes a whole number from 0 to 64, not '65'/],
    [['similar', '--html', path.join(scratchDir(), 'no', 'such', 'dir.html'), '.'], /--html needs a file in an existing directory/],
    [['compare', 'a.jpg'], /compare takes two images or hash texts, not 1/],
    [['compare', '18446744073709551616', '1'], /neither a file nor a hash text/],
    [['resize', 'a.jpg'], /unknown command 'resize': the commands are hash, compare and similar; see 'glimmark --help'/],
  ];
  for (const [args, message] of cases) {
    const { status, stdout, stderr } = run(args);
    assert.equal(status, 2, args.join(' '));
    assert.match(stderr, message, args.join(' '));
    assert.equal(stdout, '', args.join(' '));
  }
});

test('--help describes each command and exits with 0', () => {
  for (const [args, first] of [
    [['--help'], 'Usage: glimmark COMMAND'],
    [['help', 'similar'], 'Usage: glimmark similar'],
    [['hash', '--help'], 'Usage: glimmark hash'],
    [['compare', '--help'], 'Usage: glimmark compare'],
    [['similar', '--help', 'ignored-path'], 'Usage: glimmark similar'],
  ]) {
    const { status, stdout } = run(args);
    assert.equal(status, 0, args.join(' '));
    assert.ok(stdout.startsWith(first), `${args.join(' ')}: ${stdout.slice(0, 60)}`);
  }
});

test('compare prints the distance of two images, two hash texts or one of each', () => {
  const [a, b] = distinctImages(2);
  const expected = String(glimmark.hammingDistance(a.expected, b.expected));
  for (const args of [[a.file, b.file], [a.file, b.expected], [a.expected, b.file], ['0', '18446744073709551615']]) {
    const { status, stdout, stderr } = run(['compare', ...args]);
    assert.equal(status, 0, stderr);
    assert.equal(stdout, `${args[0] === '0' ? '64' : expected}\n`);
  }
  const dir = scratchDir();
  fs.writeFileSync(path.join(dir, 'text.png'), 'text');
  const unreadable = run(['compare', 'text.png', a.file], { cwd: dir });
  assert.equal(unreadable.status, 1);
  assert.match(unreadable.stderr, /^glimmark: text\.png: not an image$/m);
  const missing = run(['compare', a.file, 'gone.jpg'], { cwd: dir });
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /^glimmark: gone\.jpg: no such file or directory$/m);
});

test('similar groups the example near-duplicates, largest group first', () => {
  const { status, stdout, stderr } = run(['similar', 'examples/images']);
  assert.equal(status, 0, stderr);
  const groups = stdout.split('\n\n');
  assert.match(groups[0], /^Group 1: 3 images, bits from the first:\n {2}0 {2}examples\/images\/harbour-bright-marked\.png\n {2}\d {2}examples\/images\/harbour-small\.jpg\n {2}\d {2}examples\/images\/harbour\.jpg$/);
  assert.match(groups[1], /^Group 2: 2 images, bits from the first:\n {2}0 {2}examples\/images\/hills-cropped\.jpg\n {2}\d {2}examples\/images\/hills\.jpg$/);
  assert.equal(groups[2], '2 groups (5 images) among 8 images, at most 10 bits apart.\n');

  const json = run(['similar', '--json', '--max-distance', '64', examples]);
  const all = lines(json.stdout).map((line) => JSON.parse(line));
  assert.equal(all.length, 1);
  assert.equal(all[0].images.length, 8);
  const files = all[0].images.map((image) => image.path);
  for (const { distance, path: file, hash } of all[0].images) {
    assert.equal(hash, glimmark.imageHashSync(file));
    assert.equal(distance, glimmark.hammingDistance(hash, all[0].images[0].hash));
  }
  assert.equal(all[0].pairs.length, (8 * 7) / 2, 'every pair is within 64 bits');
  for (const [i, j, d] of all[0].pairs) assert.equal(d, glimmark.hammingDistance(all[0].images[i].hash, all[0].images[j].hash), `${files[i]} ${files[j]}`);

  const none = run(['similar', '--max-distance', '0', path.join(examples, 'hills.jpg'), path.join(examples, 'sunflower.jpg')]);
  assert.equal(none.stdout, 'No near-duplicates among 2 images (at most 0 bits apart).\n');
});

test('similar still prints its groups when some files fail, and exits with 1', () => {
  const dir = scratchDir();
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'a.jpg'));
  fs.copyFileSync(path.join(examples, 'hills.jpg'), path.join(dir, 'b.jpg'));
  fs.writeFileSync(path.join(dir, 'c.jpg'), '');
  const { status, stdout, stderr } = run(['similar', '--json', dir]);
  assert.equal(status, 1);
  assert.match(stderr, /c\.jpg: not an image/);
  const [group] = lines(stdout).map((line) => JSON.parse(line));
  assert.deepEqual(group.images.map((image) => [path.basename(image.path), image.distance]), [['a.jpg', 0], ['b.jpg', 0]]);
});

// `script` gives the command a terminal, so what it shows a person can be read back.
function onTerminal(command, cwd) {
  const started = performance.now();
  const result = spawnSync('script', ['-qfec', command, '/dev/null'], { cwd, encoding: 'utf8', timeout: 60000 });
  return { ...result, seconds: (performance.now() - started) / 1000 };
}

const hasScript = spawnSync('script', ['--version']).status === 0;

test('a progress line on a terminal, at most ten redraws a second, and none on a pipe', { skip: !hasScript && 'script (util-linux) is not installed' }, () => {
  const dir = scratchDir();
  const images = path.join(compatDir, 'images', 'jpeg');
  const out = path.join(dir, 'out.txt');
  const quoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
  const piped = run(['hash', '--jobs', '1', images]);
  assert.doesNotMatch(piped.stderr, /files\/s|\r/);
  const reasons = Object.values(binding.statuses);
  const total = lines(piped.stdout).length + lines(piped.stderr).filter((line) => reasons.some((reason) => line.endsWith(`: ${reason}`))).length;

  const shown = onTerminal(`${quoted(process.execPath)} ${quoted(bin)} hash --jobs 1 ${quoted(images)} > ${quoted(out)}`, dir);
  assert.equal(shown.status, 1, shown.stderr);
  const redraws = [...shown.stdout.matchAll(/\r(\d+)\/(\d+) files, [\d.]+ files\/s, [\d:-]+ left\x1b\[K/g)];
  assert.ok(redraws.length >= 1, `progress was drawn: ${JSON.stringify(shown.stdout.slice(0, 200))}`);
  assert.ok(redraws.every((m) => Number(m[2]) === total && Number(m[1]) <= total));
  assert.ok(redraws.length <= shown.seconds * 10 + 2, `${redraws.length} redraws in ${shown.seconds} s`);
  assert.ok(shown.stdout.trimEnd().endsWith('could not be hashed'), 'the line is cleared before the last message');
  assert.equal(fs.readFileSync(out, 'utf8'), piped.stdout, 'stdout holds only the hashes');
});
