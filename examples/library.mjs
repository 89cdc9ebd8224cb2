// The library API on the example images: node examples/library.mjs
// Paths are taken from the repository's root; run it from there, or after `npm install glimmark`
// with the imports below pointing at 'glimmark/promises' and 'glimmark/similar' (as they do).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { distance, fromSigned, hashBytesSync, hashEach, imageDetails, imageHash, toHex, toSigned } from 'glimmark/promises';
import { HashIndex } from 'glimmark/similar';

const images = path.join(path.dirname(fileURLToPath(import.meta.url)), 'images');
const file = (name) => path.join(images, name);

// A path, and the bytes of the same file: one hash.
const harbour = await imageHash(file('harbour.jpg'));
const fromBytes = await imageHash(fs.readFileSync(file('harbour.jpg')));
console.log('harbour.jpg', harbour, fromBytes === harbour ? '(the same from its bytes)' : 'DIFFERS from its bytes');
console.log('on this thread', hashBytesSync(fs.readFileSync(file('harbour.jpg'))));
console.log('details', JSON.stringify(await imageDetails(file('hills.jpg'))));

// Errors say why, with a code.
for (const bad of [file('missing.jpg'), path.join(images, '..', 'README.md'), Buffer.from('not a picture')]) {
  await imageHash(bad).catch((error) => console.log('refused:', error.code, error.reason ?? '', '-', error.message));
}

// A batch, two at a time, in order; every example image goes into an index.
const index = new HashIndex();
const names = fs.readdirSync(images).sort();
for await (const result of hashEach(names.map(file), { concurrency: 2 })) {
  index.add(names[result.index], result.hash);
}
console.log('near harbour.jpg:', index.query(harbour, 10).map(({ id, distance: d }) => `${id} (${d})`).join(', '));
console.log('pairs within 10 bits:', index.pairs(10).map(({ a, b, distance: d }) => `${a}-${b} (${d})`).join(', '));

// The forms a database keeps.
const signed = toSigned(harbour);
console.log('hex', toHex(harbour), 'signed', signed.toString(), 'back', fromSigned(signed), 'distance', distance(harbour, signed));
