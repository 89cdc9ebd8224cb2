'use strict';

// Damaged images: the main module hashes whatever the decoder gives, as pHash did; the library and
// the command refuse, by the level of damage the caller names (failOn), and say what was overlooked.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const promises = require('glimmark/promises');
const { compatDir, repoRoot, scratchDir } = require('./support');

const whole = fs.readFileSync(path.join(compatDir, 'images', 'jpeg', 'art-imagemagick-doc-configure-502x479-444-baseline.jpg'));
const cut = whole.subarray(0, whole.length >> 1);
// Two stray bytes between the header's segments: libjpeg skips them and says so.
const strayBytes = (() => {
  const dqt = whole.indexOf(Buffer.from([0xff, 0xdb]));
  return Buffer.concat([whole.subarray(0, dqt), Buffer.from([0x12, 0x34]), whole.subarray(dqt)]);
})();

function writeFile(bytes, name) {
  const file = path.join(scratchDir(), name);
  fs.writeFileSync(file, bytes);
  return file;
}

test('a truncated JPEG is refused by default, and gives the main module\'s hash with failOn: none', async () => {
  const file = writeFile(cut, 'cut.jpg');
  const legacy = glimmark.imageHashSync(file);
  assert.notEqual(legacy, '0', 'pHash hashes the grey-filled picture');
  for (const input of [file, cut]) {
    await assert.rejects(promises.imageHash(input), (error) => error.code === 'ERR_GLIMMARK_UNREADABLE' && error.reason === 'truncated' &&
      /truncated/.test(error.message) && error.warnings[0].level === 'truncated');
    assert.throws(() => promises.hashBytesSync(cut), { reason: 'truncated' });
    assert.equal(await promises.imageHash(input, { failOn: 'none' }), legacy);
    const details = await promises.imageDetails(input, { failOn: 'none' });
    assert.equal(details.hash, legacy);
    assert.ok(details.warnings.some((warning) => warning.level === 'truncated'), JSON.stringify(details.warnings));
  }
  assert.equal(promises.hashBytesSync(cut, { failOn: 'none' }), legacy);
  for await (const result of promises.hashEach([file, cut])) assert.equal(result.error.reason, 'truncated');
  assert.deepEqual((await promises.imageDetails(whole, { failOn: 'warning' })).warnings, []);
});

test('each failOn level refuses its damage and every worse one', async () => {
  // [failOn, what becomes of the cut file, of the file with stray bytes]: a hash, or the reason.
  const cases = [
    ['none', 'hash', 'hash'],
    ['truncated', 'truncated', 'hash'],
    ['error', 'truncated', 'corrupt'],
    ['warning', 'truncated', 'corrupt'],
  ];
  for (const [failOn, ofCut, ofStray] of cases) {
    for (const [bytes, expected] of [[cut, ofCut], [strayBytes, ofStray]]) {
      const outcome = await promises.imageHash(bytes, { failOn }).then(() => 'hash', (error) => error.reason);
      assert.equal(outcome, expected, `${failOn}, ${bytes === cut ? 'cut' : 'stray bytes'}`);
    }
  }
  await assert.rejects(promises.imageHash(whole, { failOn: 'corrupt' }), { code: 'ERR_INVALID_ARG_VALUE' });
});

test('the command refuses by --fail-on, and its cache keeps the picture for a run that takes it', () => {
  const file = writeFile(cut, 'cut.jpg');
  const cache = path.join(scratchDir(), 'cache.sqlite');
  const countHashes = path.join(repoRoot, 'test', 'fixtures', 'count-hashes.js');
  const run = (...args) => spawnSync(process.execPath, ['--require', countHashes, path.join(repoRoot, 'bin', 'glimmark'), 'hash', '--cache', cache, ...args, file],
    { encoding: 'utf8' });
  const refused = run();
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /cut\.jpg: truncated image data \(.+\)/);
  const taken = run('--fail-on', 'none', '--json');
  assert.equal(taken.status, 0, taken.stderr);
  assert.equal(JSON.parse(taken.stdout).hash, glimmark.imageHashSync(file));
  assert.match(taken.stderr, /^hashes: 0$/m, 'the second run reads no image');
});
