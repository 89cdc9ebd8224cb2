'use strict';

// The picture as shown: EXIF orientation, and the hashes of every mirrored and turned copy.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const glimmark = require('..');
const promises = require('glimmark/promises');
const { compatTable, scratchDir } = require('./support');

const NAMES = ['identity', 'flop', 'flip', 'rotate90', 'rotate180', 'rotate270', 'transpose', 'transverse'];
// The transform each EXIF Orientation value asks for, to show the stored picture.
const BY_TAG = [null, 'identity', 'flop', 'rotate180', 'flip', 'transpose', 'rotate90', 'transverse', 'rotate270'];

// A binary PPM or PGM (maxval 255) as { width, height, channels, pixels }.
function readPnm(bytes) {
  const header = /^P([56])\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.toString('latin1', 0, 64));
  if (!header) return null;
  const channels = header[1] === '6' ? 3 : 1;
  const [width, height] = [Number(header[2]), Number(header[3])];
  return { width, height, channels, pixels: bytes.subarray(header[0].length, header[0].length + width * height * channels) };
}

function writePnm({ width, height, channels, pixels }) {
  return Buffer.concat([Buffer.from(`P${channels === 3 ? 6 : 5}\n${width} ${height}\n255\n`), pixels]);
}

// The picture mirrored or turned, pixel by pixel: the shown pixel (x, y) and where it is stored.
function transform({ width: w, height: h, channels, pixels }, name) {
  const swap = ['rotate90', 'rotate270', 'transpose', 'transverse'].includes(name);
  const out = { width: swap ? h : w, height: swap ? w : h, channels, pixels: Buffer.alloc(pixels.length) };
  const source = {
    identity: (x, y) => [x, y],
    flop: (x, y) => [w - 1 - x, y],
    flip: (x, y) => [x, h - 1 - y],
    rotate180: (x, y) => [w - 1 - x, h - 1 - y],
    transpose: (x, y) => [y, x],
    rotate90: (x, y) => [y, h - 1 - x],
    rotate270: (x, y) => [w - 1 - y, x],
    transverse: (x, y) => [w - 1 - y, h - 1 - x],
  }[name];
  for (let y = 0; y < out.height; y++) {
    for (let x = 0; x < out.width; x++) {
      const [sx, sy] = source(x, y);
      pixels.copy(out.pixels, (y * out.width + x) * channels, (sy * w + sx) * channels, (sy * w + sx + 1) * channels);
    }
  }
  return out;
}

test('the eight hashes are the hashes of the eight transformed files', async () => {
  const dir = scratchDir();
  const pictures = compatTable()
    .filter((row) => row.format === 'pnm' && row.expected !== '0')
    .map((row) => ({ row, picture: readPnm(fs.readFileSync(row.file)) }))
    .filter(({ picture }) => picture !== null);
  assert.ok(pictures.length >= 3, `${pictures.length} binary PNM files of maxval 255 without comments`);
  for (const { row, picture } of pictures) {
    const hashes = await promises.imageHashes(row.file);
    assert.deepEqual(Object.keys(hashes), [...NAMES, 'orientation']);
    assert.equal(hashes.identity, await promises.imageHash(row.file), row.path);
    assert.equal(hashes.orientation, 1);
    for (const name of NAMES) {
      const file = path.join(dir, `${name}.ppm`);
      fs.writeFileSync(file, writePnm(transform(picture, name)));
      assert.equal(hashes[name], await promises.imageHash(file), `${row.path} ${name}`);
    }
  }
});

test('a photo stored turned and tagged hashes as shown with orientation, as stored without', async () => {
  // The same picture stored in each of the orientations 2 to 8 and tagged so that it shows upright.
  const tagged = compatTable().filter((row) => /hopper-orientation-[2-8]-/.test(row.path));
  assert.equal(tagged.length, 7);
  const shown = new Set();
  const stored = new Set();
  for (const row of tagged) {
    const value = Number(/orientation-(\d)-/.exec(row.path)[1]);
    const details = await promises.imageDetails(row.file, { orientation: true });
    assert.equal(details.orientation, value, row.path);
    const hashes = await promises.imageHashes(row.file);
    assert.equal(hashes.orientation, value);
    assert.equal(details.hash, hashes[BY_TAG[value]], row.path);
    shown.add(details.hash);
    // pHash's hash, and the library's without the option, ignore the tag.
    const plain = await promises.imageHash(row.file);
    assert.equal(plain, row.expected);
    assert.equal(glimmark.imageHashSync(row.file), row.expected);
    stored.add(plain);
  }
  assert.equal(shown.size, 1, 'shown upright, all seven files hash alike');
  assert.equal(stored.size, 7);
  await assert.rejects(promises.imageHash(tagged[0].file, { orientation: 'yes' }), { code: 'ERR_INVALID_ARG_TYPE' });
});
