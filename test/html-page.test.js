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

test('the other names a record carries are shown beside it once each, and a page without groups runs no script', async () => {
  const fs = require('node:fs');
  const { writeReport } = require('../cli/report.js');
  const { scratchDir } = require('./support');
  const dir = scratchDir();
  const image = (name, extra = {}) => ({ name: bytes(`${dir}/${name}`), width: 10, height: 10, size: 100, distance: 0, otherNames: [], ...extra });
  const linked = image('orig/x.jpg', { names: [bytes(`${dir}/orig/x.jpg`), bytes(`${dir}/links/x.jpg`)], otherNames: [bytes(`${dir}/links/x.jpg`)] });
  const write = async (parts) => {
    const reportPath = `${dir}/r.html`;
    await writeReport({ reportPath, summary: '', linkage: 'complete', maxDistance: 10, jobs: 1, makeThumbnail: async () => null, roots: [bytes(dir)], ...parts });
    return fs.readFileSync(reportPath, 'utf8');
  };

  const page = await write({ groups: [{ images: [linked, image('y.jpg')] }], sameFiles: [linked] });
  assert.deepEqual(page.match(/also named [^\n]*?<\/span><\/span>/g), ['also named <span class="other" title="' + `${dir}/links/x.jpg">links/x.jpg</span></span>`]);
  const sameFile = page.slice(page.indexOf('<section class="same-file">'));
  assert.deepEqual([...sameFile.matchAll(/<li><span class="path"[^>]*>([^<]*)/g)].map((match) => match[1]), ['orig/x.jpg', 'links/x.jpg']);
  assert.match(page, /script-src 'sha256-[^']+'/);

  const flatOnly = await write({ groups: [], flat: [image('flat.png')] });
  assert.doesNotMatch(flatOnly, /<script|<button|<input/);
  assert.match(flatOnly, /script-src 'none'/);
});
