'use strict';
// How each hashing function turns its first argument into a path. The tests run in a
// scratch working directory holding images under the names the conversions produce, each a
// different picture, so a wrong conversion shows as a wrong hash rather than as "0".

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, test } = require('node:test');

const glimmark = require('..');
const { distinctImages, hashAsync, scratchDir } = require('./support');

const images = distinctImages(5);
const namedImages = {
  undefined: images[0],
  123: images[1],
  'from-toString': images[2],
  '<string conversion failed>': images[3],
  cut: images[4],
};

let originalDir;
before(() => {
  originalDir = process.cwd();
  const dir = scratchDir();
  for (const [name, row] of Object.entries(namedImages)) fs.copyFileSync(row.file, path.join(dir, name));
  process.chdir(dir);
});
after(() => process.chdir(originalDir));

const throwingToString = { toString() { throw new Error('no text'); } };

// The argument list, and the file each function must end up hashing (null: none, so "0").
// A failed conversion leaves every function with no path at all: a file named like the
// fallback text is there, and must not be hashed.
const cases = [
  { label: 'no argument', args: [], file: 'undefined' },
  { label: 'undefined', args: [undefined], file: 'undefined' },
  { label: 'a number', args: [123], file: '123' },
  { label: 'an object with toString', args: [{ toString: () => 'from-toString' }], file: 'from-toString' },
  { label: 'a symbol', args: [Symbol('path')], file: null },
  { label: 'an object whose toString throws', args: [throwingToString], file: null },
  { label: 'a text with a NUL', args: ['cut\0ignored'], file: 'cut' },
  { label: 'extra arguments', args: ['123', 'undefined', 'cut'], file: '123' },
];

const hashOf = (name) => (name === null ? '0' : namedImages[name].expected);

for (const { label, args, file } of cases) {
  test(`imageHashSync and oldHash with ${label}`, () => {
    assert.equal(glimmark.imageHashSync(...args), hashOf(file));
    assert.equal(glimmark.oldHash(...args), Number(BigInt(hashOf(file))));
  });

  // The callback goes after the path, so the extra-argument case has no async form.
  if (args.length <= 1 && label !== 'no argument') {
    for (const name of ['imageHash', 'imagehash']) {
      test(`${name} with ${label}`, async () => {
        const seen = await hashAsync(glimmark[name], ...args);
        assert.equal(seen.args[1], hashOf(file));
      });
    }
  }
}

test('a failed conversion never escapes as a script exception', () => {
  for (const fn of [glimmark.imageHashSync, glimmark.oldHash, glimmark.hammingDistance]) {
    assert.doesNotThrow(() => fn(Symbol('x'), Symbol('y')));
    assert.doesNotThrow(() => fn(throwingToString, throwingToString));
  }
  assert.doesNotThrow(() => glimmark.imageHash(Symbol('x'), () => {}));
});
