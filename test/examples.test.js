'use strict';

// The README's library example runs as written, and what it prints is right.

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const glimmark = require('..');
const { repoRoot } = require('./support');

test('examples/library.mjs runs and prints the example images\' hashes and refusals', () => {
  const result = spawnSync(process.execPath, [path.join(repoRoot, 'examples', 'library.mjs')], { encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const harbour = glimmark.imageHashSync(path.join(repoRoot, 'examples', 'images', 'harbour.jpg'));
  assert.match(result.stdout, new RegExp(`^harbour\\.jpg ${harbour} \\(the same from its bytes\\)$`, 'm'));
  assert.match(result.stdout, /^refused: ENOENT /m);
  assert.match(result.stdout, /^refused: ERR_GLIMMARK_UNREADABLE not-an-image /m);
  assert.match(result.stdout, /^near harbour\.jpg: harbour-small\.jpg \(0\), harbour\.jpg \(0\), harbour-bright-marked\.png \(6\)$/m);
  assert.match(result.stdout, / back \d+ distance 0$/m);
});
