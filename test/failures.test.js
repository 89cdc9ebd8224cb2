'use strict';
// What every hashing function gives for a path it cannot hash, and that names which look
// like URLs or shell commands are only ever paths.

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');

const glimmark = require('..');
const { addonEntry, distinctImages, hashAsync, makeFifo, scratchDir } = require('./support');

const dir = scratchDir();
fs.writeFileSync(path.join(dir, 'empty.png'), '');
fs.writeFileSync(path.join(dir, 'notes.jpg'), 'plain text under an image name\n');
const [image] = distinctImages(1);
fs.writeFileSync(path.join(dir, 'truncated.png'), fs.readFileSync(image.file).subarray(0, 100));
fs.mkdirSync(path.join(dir, 'folder.jpg'));

const unreadable = {
  'a missing file': path.join(dir, 'missing.jpg'),
  'a path under a missing folder': path.join(dir, 'no', 'such', 'image.png'),
  'an empty file': path.join(dir, 'empty.png'),
  'a text file': path.join(dir, 'notes.jpg'),
  'a truncated image': path.join(dir, 'truncated.png'),
  'a directory': path.join(dir, 'folder.jpg'),
  'the empty text': '',
  'a URL': 'http://127.0.0.1:9/image.jpg',
};

for (const [label, file] of Object.entries(unreadable)) {
  test(`${label} gives "0", 0 and the hash error`, async () => {
    assert.equal(glimmark.imageHashSync(file), '0');
    assert.equal(glimmark.oldHash(file), 0);
    for (const name of ['imageHash', 'imagehash']) {
      const seen = await hashAsync(glimmark[name], file);
      assert.equal(seen.calls, 1);
      assert.equal(seen.args.length, 2);
      assert.ok(seen.args[0] instanceof Error);
      assert.equal(seen.args[0].message, 'Error getting image hash');
      assert.equal(seen.args[1], '0');
    }
  });
}

test('a name that reads like a URL or a shell command is a plain path', async () => {
  const work = scratchDir();
  const urlLike = 'http://example.invalid/image';
  // Were it ever given to a shell, run in this working directory, it would leave files here.
  const commandLike = '$(touch marker) `touch marker2`; touch marker3';
  // "http://host/x" names the file x in the folder host of the folder "http:".
  fs.mkdirSync(path.join(work, 'http:', 'example.invalid'), { recursive: true });
  fs.copyFileSync(image.file, path.join(work, 'http:', 'example.invalid', 'image'));
  fs.copyFileSync(image.file, path.join(work, commandLike));

  const originalDir = process.cwd();
  process.chdir(work);
  try {
    for (const name of [urlLike, commandLike]) {
      assert.equal(glimmark.imageHashSync(name), image.expected);
      assert.equal(glimmark.oldHash(name), Number(BigInt(image.expected)));
      assert.equal((await hashAsync(glimmark.imageHash, name)).args[1], image.expected);
    }
    fs.unlinkSync(path.join(work, commandLike));
    assert.equal(glimmark.imageHashSync(commandLike), '0');
    assert.equal(glimmark.oldHash(commandLike), 0);
  } finally {
    process.chdir(originalDir);
  }
  assert.deepEqual(fs.readdirSync(work).sort(), ['http:']);
});

test('a FIFO gives "0" at once instead of waiting for a writer', () => {
  const fifo = makeFifo(scratchDir());
  // In a child process, so that a hang shows as a time-out rather than a stuck test run.
  const script = `
    const glimmark = require(${JSON.stringify(addonEntry)});
    const fifo = ${JSON.stringify(fifo)};
    const results = [glimmark.imageHashSync(fifo), glimmark.oldHash(fifo)];
    glimmark.imageHash(fifo, (error, hash) => {
      results.push(error && error.message, hash);
      console.log(JSON.stringify(results));
    });
  `;
  const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(child.signal, null, 'the child was stopped: hashing the FIFO blocked');
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(JSON.parse(child.stdout), ['0', 0, 'Error getting image hash', '0']);
});
