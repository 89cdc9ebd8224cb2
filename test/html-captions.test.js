'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { captionsFor } = require('../cli/report.js');

const bytes = (text) => Buffer.from(text, 'latin1');
const here = (relative) => path.posix.join(process.cwd(), relative);

test('the report shows each name relative to the root it was found under, and the full path in its tooltip', () => {
  const cases = [
    // [roots, name, caption, full]
    [['photos'], 'photos/2020/x.jpg', '2020/x.jpg', here('photos/2020/x.jpg')],
    [['photos/'], 'photos//2020/./x.jpg', '2020/x.jpg', here('photos/2020/x.jpg')],
    [['.'], 'sub/y.jpg', 'sub/y.jpg', here('sub/y.jpg')],
    [['/'], '/etc/x.jpg', 'etc/x.jpg', '/etc/x.jpg'],
    // Several roots: each one's last folder name in front, more of its path where two end alike.
    [['/m/Photos', '/m/backup'], '/m/backup/y.jpg', 'backup/y.jpg', '/m/backup/y.jpg'],
    [['/m/a/Photos', '/n/b/Photos'], '/n/b/Photos/x.jpg', 'b/Photos/x.jpg', '/n/b/Photos/x.jpg'],
    // A file given by name is shown by its own name.
    [['/m/p/x.jpg', '/m/q'], '/m/p/x.jpg', 'x.jpg', '/m/p/x.jpg'],
    // Outside every root (a link's other name, say): the full path.
    [['/m/p'], '/elsewhere/z.jpg', '/elsewhere/z.jpg', '/elsewhere/z.jpg'],
    // Escaped as in the command's lines: not UTF-8, a newline, a bidirectional override.
    [['/m'], '/m/caf\xe9\n\xe2\x80\xae.jpg', 'caf\\xe9\\n\\xe2\\x80\\xae.jpg', '/m/caf\\xe9\\n\\xe2\\x80\\xae.jpg'],
  ];
  for (const [roots, name, caption, full] of cases) {
    const { caption: captionOf } = captionsFor(roots.map(bytes), [bytes(name)]);
    assert.deepEqual(captionOf(bytes(name)), { caption, full }, `${name} under ${roots.join(', ')}`);
  }
});

test('without roots (hashes read back), names are shown relative to the folder that holds them all', () => {
  const names = ['/m/p/a.jpg', '/m/p/q/b.jpg', '/m/p/r/c.jpg'].map(bytes);
  const { caption, roots } = captionsFor(null, names);
  assert.deepEqual(names.map((name) => caption(name).caption), ['a.jpg', 'q/b.jpg', 'r/c.jpg']);
  assert.deepEqual(roots, [{ label: 'p', full: '/m/p' }]);
});
