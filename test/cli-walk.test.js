'use strict';

// The walk of the command's paths: which files, in which order, under which name, and what it says
// about the rest.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { listFiles } = require('../cli/walk.js');
const { makeFifo, scratchDir } = require('./support');

// The walk of `operands` (strings, or Buffers for names that are not UTF-8) from the folder `cwd`,
// as the names it lists and the problems it names.
function walk(cwd, operands) {
  const before = process.cwd();
  process.chdir(cwd);
  try {
    const { files, problems, otherNames, walked } = listFiles(operands.map((operand) => Buffer.from(operand)));
    return {
      files: files.map((file) => [file.shown, ...file.otherNames.map((name) => `= ${name}`)]),
      problems: problems.map((problem) => `${problem.shown}: ${problem.reason}${problem.failure ? ' (failure)' : ''}`),
      otherNames,
      walked,
    };
  } finally {
    process.chdir(before);
  }
}

// photos/ with a nested album, a hard link, a symbolic link to a file and one to the nested album,
// a link back up, a dangling link; and notes.txt beside it.
function tree() {
  const dir = scratchDir();
  const write = (name, text = name) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
  };
  write('photos/b.jpg');
  write('photos/a.jpg');
  write('photos/album/c.jpg');
  write('photos/B.jpg');
  write('notes.txt');
  fs.linkSync(path.join(dir, 'photos/a.jpg'), path.join(dir, 'photos/z-hard.jpg'));
  fs.symlinkSync('b.jpg', path.join(dir, 'photos/0-link.jpg'));
  fs.symlinkSync('album', path.join(dir, 'photos/0-album'));
  fs.symlinkSync('..', path.join(dir, 'photos/album/up'));
  fs.symlinkSync('nowhere.jpg', path.join(dir, 'photos/dangling.jpg'));
  return dir;
}

test('files come in operand order, each directory sorted by bytes, each file once under its best name', () => {
  const dir = tree();
  const cases = [
    // The link to b.jpg sorts first but is no name of its own; the album is walked once, under its own
    // name, not through the link that sorts before it.
    [['photos'], {
      files: [['photos/B.jpg'], ['photos/a.jpg', '= photos/z-hard.jpg'], ['photos/album/c.jpg'], ['photos/b.jpg', '= photos/0-link.jpg']],
      problems: [
        'photos/album/up: symbolic link loop (back to photos), not followed',
        'photos/dangling.jpg: dangling symbolic link to nowhere.jpg, skipped',
      ],
      otherNames: 2,
      walked: true,
    }],
    // A directory's name is normalised for the names below it ('.' and './' add nothing). Walked from
    // the album, the link up leads to the folder that holds it: a loop too, and not followed.
    ...[['photos//album/'], ['./photos/./album']].map((operands) => [operands, {
      files: [['photos/album/c.jpg']],
      problems: [`photos/album/up: symbolic link loop (back to ${fs.realpathSync(path.join(dir, 'photos'))}, which holds it), not followed`],
      otherNames: 0,
      walked: true,
    }]),
    // Named files keep the operands' order and spelling; a file named twice is listed once, and a
    // second spelling of it counts as another name.
    [['notes.txt', 'photos/album/c.jpg', 'notes.txt', './notes.txt'], { files: [['notes.txt', '= ./notes.txt'], ['photos/album/c.jpg']], problems: [], otherNames: 1, walked: false }],
    [['photos/0-link.jpg', 'photos/b.jpg'], { files: [['photos/b.jpg', '= photos/0-link.jpg']], problems: [], otherNames: 1, walked: false }],
    // Operands that are no file: failures, unlike what a walk meets.
    [['gone.jpg', 'photos/dangling.jpg', 'photos/album/up/a.jpg'], {
      files: [['photos/album/up/a.jpg']],
      problems: ['gone.jpg: no such file or directory (failure)', 'photos/dangling.jpg: dangling symbolic link (failure)'],
      otherNames: 0,
      walked: false,
    }],
    [['notes.txt/below'], { files: [], problems: ['notes.txt/below: no such file or directory (failure)'], otherNames: 0, walked: false }],
  ];
  for (const [operands, expected] of cases) {
    assert.deepEqual(walk(dir, operands), expected, operands.join(' '));
  }
});

test('links to the root, to a folder above it or to / are loops, also from a folder a link led to: nothing outside the roots is listed', () => {
  const top = fs.realpathSync(scratchDir());
  const root = path.join(top, 'root');
  const elsewhere = path.join(top, 'elsewhere');
  for (const folder of [path.join(root, 'inner'), path.join(elsewhere, 'deep')]) fs.mkdirSync(folder, { recursive: true });
  for (const file of ['root/a.jpg', 'root/inner/b.jpg', 'elsewhere/deep/c.jpg', 'outside.jpg']) fs.writeFileSync(path.join(top, file), file);
  const links = [
    ['root/self', '.'], ['root/inner/up', '..'], ['root/inner/top', top], ['root/inner/slash', '/'],
    ['root/away', path.join(elsewhere, 'deep')], ['elsewhere/deep/up', '..'], ['elsewhere/deep/round', '../../root/inner'],
  ];
  for (const [name, target] of links) fs.symlinkSync(target, path.join(top, name));
  const listed = walk(root, ['.']);
  assert.deepEqual(listed.files, [['a.jpg'], ['away/c.jpg'], ['inner/b.jpg']]);
  assert.deepEqual(listed.problems.sort(), [
    `away/up: symbolic link loop (back to ${elsewhere}, which holds it), not followed`,
    'inner/slash: symbolic link loop (back to /, which holds it), not followed',
    `inner/top: symbolic link loop (back to ${top}, which holds it), not followed`,
    'inner/up: symbolic link loop (back to .), not followed',
    'self: symbolic link loop (back to .), not followed',
  ]);
});

test('a walk lists regular files only; a FIFO or a directory that cannot be listed is named', () => {
  const dir = scratchDir();
  fs.mkdirSync(path.join(dir, 'shut'));
  fs.writeFileSync(path.join(dir, 'shut', 'hidden.jpg'), 'x');
  fs.writeFileSync(path.join(dir, 'open.jpg'), 'x');
  const fifo = makeFifo(dir);
  const inside = path.dirname(fifo) === dir;
  const named = walk(dir, [fifo]);
  assert.deepEqual(named.problems, [`${fifo}: not a regular file (failure)`]);
  fs.chmodSync(path.join(dir, 'shut'), 0);
  try {
    const walked = walk(dir, ['.']);
    const canList = process.getuid?.() === 0; // root lists it all the same
    assert.deepEqual(walked.files, canList ? [['open.jpg'], ['shut/hidden.jpg']] : [['open.jpg']]);
    assert.deepEqual(walked.problems, canList ? [] : ['shut: cannot be listed (permission denied) (failure)']);
    if (inside) assert.ok(!walked.files.flat().some((name) => name.includes(path.basename(fifo))), 'the FIFO is no file of the walk');
  } finally {
    fs.chmodSync(path.join(dir, 'shut'), 0o755);
  }
});

test('each file carries its name as bytes and text, and no more of its stat than the command uses', () => {
  const dir = scratchDir();
  const latin1 = Buffer.concat([Buffer.from(`${dir}/`), Buffer.from('caf\xe9.jpg', 'latin1')]);
  fs.writeFileSync(latin1, 'x');
  fs.writeFileSync(path.join(dir, 'tab\there.jpg'), 'xy');
  const { files } = listFiles([Buffer.from(dir)]);
  assert.deepEqual(files.map((file) => [file.name, file.text, file.shown]), [
    [latin1, null, `${dir}/caf\\xe9.jpg`],
    [Buffer.from(`${dir}/tab\there.jpg`), `${dir}/tab\there.jpg`, `${dir}/tab\\there.jpg`],
  ]);
  const stat = fs.statSync(path.join(dir, 'tab\there.jpg'), { bigint: true });
  assert.deepEqual(files[1].stat, { dev: stat.dev, ino: stat.ino, size: 2n, mtimeNs: stat.mtimeNs, ctimeNs: stat.ctimeNs, mtimeMs: stat.mtimeMs });
  assert.equal(files[1].named, false);
});
