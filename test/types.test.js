'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { repoRoot } = require('./support');

// The usage files import 'glimmark' by name, so this checks the declarations that the package's
// exports map points to, for an ES module and for a CommonJS one; their @ts-expect-error lines
// make declarations that are too loose fail as well.
test('the declarations type-check the usage files with tsc --strict', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  const project = path.join(repoRoot, 'test', 'fixtures', 'types', 'tsconfig.json');
  const result = spawnSync(process.execPath, [tsc, '--noEmit', '-p', project], { encoding: 'utf8' });
  assert.equal(result.status, 0, `tsc reported:\n${result.stdout}${result.stderr}`);
});
