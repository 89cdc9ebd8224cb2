'use strict';

// The groups `glimmark similar` prints: which copy to keep, which copies are the same bytes, and the
// three ways of printing them (lines for a person, JSON lines, and the names of the copies besides
// the ones to keep).

const fs = require('node:fs');

const { jsonName, shownName } = require('./names.js');

// The copy to keep: the most pixels, then the largest file, then the oldest, then the first name.
function preferred(a, b) {
  return b.width * b.height - a.width * a.height ||
    (b.size ?? 0) - (a.size ?? 0) ||
    (a.modified ?? Infinity) - (b.modified ?? Infinity) ||
    Buffer.compare(a.name, b.name);
}

// Groups of near-duplicates, each with its representative first. Flat images (hash 0: one colour,
// or flat along one axis) all share one hash that says nothing of likeness, so they stay out.
function groupImages(images, maxDistance, linkage, rotations = false) {
  const { groupWithRepresentatives } = require('../lib/near-duplicates.js');
  return groupWithRepresentatives(images.filter((image) => image.hash !== '0'), maxDistance, { linkage, prefer: preferred, rotations });
}

const CHUNK = 1 << 20;

// The SHA-256 of a file's bytes, read by its name's bytes, or null if it cannot be read.
function digestOfFile(name) {
  let fd;
  try {
    fd = fs.openSync(name, 'r');
    const hash = require('node:crypto').createHash('sha256');
    const buffer = Buffer.allocUnsafe(CHUNK);
    for (let got; (got = fs.readSync(fd, buffer, 0, CHUNK, null)) > 0;) hash.update(buffer.subarray(0, got));
    return hash.digest();
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// Marks each member that has the same bytes as its group's representative (`identical`: true or
// false, or null when one of the two could not be read). Only copies of the same hash and size can
// be, so only those are read; a digest is kept on the image, and in the cache when there is one.
function markIdentical(groups, cache) {
  const digestOf = (image) => {
    if (image.digest === undefined || image.digest === null) {
      image.digest = digestOfFile(image.name);
      if (image.digest && cache && image.stat) cache.storeDigest(image.stat, image.digest);
    }
    return image.digest;
  };
  for (const { images } of groups) {
    const [keep, ...others] = images;
    for (const image of others) {
      if (image.distance !== 0 || image.size !== keep.size || image.size === null) {
        image.identical = false;
        continue;
      }
      const [a, b] = [digestOf(keep), digestOf(image)];
      image.identical = a && b ? a.equals(b) : null;
    }
  }
}

function formatBytes(bytes) {
  if (bytes === null || bytes === undefined) return '?';
  if (bytes < 1000) return `${bytes} B`;
  for (const [unit, scale] of [['kB', 1e3], ['MB', 1e6], ['GB', 1e9], ['TB', 1e12]]) {
    const value = bytes / scale;
    if (value < 999.5 || unit === 'TB') return `${value < 9.95 ? value.toFixed(1) : value.toFixed(0)} ${unit}`;
  }
  return `${bytes} B`;
}

const dimensions = (image) => (image.width > 0 ? `${image.width}x${image.height}` : '?');
// 12,345: thousands marked as in English, without loading the locale data that toLocaleString needs.
const count = (n) => String(n).replace(/\B(?=(\d{3})+$)/g, ',');
const plural = (n, one, many = `${one}s`) => `${count(n)} ${n === 1 ? one : many}`;

function describeGroups({ groups, imageCount, flat, sameFiles, maxDistance, linkage, rotations }) {
  const lines = [];
  groups.forEach((group, g) => {
    lines.push(linkage === 'single'
      ? `Group ${g + 1}: ${plural(group.images.length, 'image')} linked by steps of at most ${maxDistance} bits; bits from the first, which is the one to keep:`
      : `Group ${g + 1}: ${plural(group.images.length, 'image')} within ${maxDistance} bits of the first, which is the one to keep:`);
    // With rotations, the transform of the first that each image is near by.
    const cells = group.images.map((image, i) => [i === 0 ? 'keep' : String(image.distance), dimensions(image), formatBytes(image.size),
      ...(rotations ? [i === 0 ? '' : image.transform] : [])]);
    const widths = cells[0].map((_, c) => Math.max(...cells.map((row) => row[c].length)));
    const anyIdentical = group.images.some((image) => image.identical);
    group.images.forEach((image, i) => {
      const marker = anyIdentical ? (image.identical ? 'identical  ' : ' '.repeat(11)) : '';
      lines.push(`  ${cells[i].map((cell, c) => (c === 3 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  ')}  ${marker}${image.shown}`);
    });
    lines.push('');
  });
  if (flat.length > 0) {
    lines.push('Flat images (hash 0: one colour, or flat along one axis), not compared:');
    for (const image of flat) lines.push(`  ${dimensions(image)}  ${formatBytes(image.size)}  ${image.shown}`);
    lines.push('');
  }
  if (sameFiles.length > 0) {
    lines.push('One file under several names (hard or symbolic links), counted once:');
    for (const image of sameFiles) {
      lines.push(`  ${image.shown}`);
      for (const name of image.otherNames) lines.push(`  = ${shownName(name)}`);
    }
    lines.push('');
  }
  const flatNote = flat.length > 0 ? `; ${plural(flat.length, 'flat image')} not compared` : '';
  if (groups.length === 0) {
    lines.push(`No near-duplicates among ${plural(imageCount, 'image')} (at most ${maxDistance} bits apart)${flatNote}.`);
  } else {
    const grouped = groups.reduce((sum, group) => sum + group.images.length, 0);
    const reach = linkage === 'single' ? `linked by steps of at most ${maxDistance} bits` : `each within ${maxDistance} bits of its group's first`;
    lines.push(`${plural(groups.length, 'group')} (${plural(grouped, 'image')}, ${count(grouped - groups.length)} besides the ones to keep) ` +
      `among ${plural(imageCount, 'image')}, ${reach}${flatNote}.`);
  }
  return `${lines.join('\n')}\n`;
}

// An image as JSON: its exact name and what is known of it; with `hashes`, its eight orientations'.
function jsonImage(image, { hashes = false } = {}) {
  const out = {
    ...jsonName(image.name),
    hash: image.hash,
    format: image.format ?? null,
    width: image.width,
    height: image.height,
    size: image.size,
    modified: image.modified === null || image.modified === undefined ? null : new Date(image.modified).toISOString(),
    orientation: image.orientation ?? 1,
  };
  if (hashes && image.hashes) out.hashes = image.hashes;
  if (image.otherNames.length > 0) out.sameFile = image.otherNames.map(jsonName);
  return out;
}

function jsonLines({ groups, flat, sameFiles, maxDistance, linkage }) {
  const lines = groups.map((group) => JSON.stringify({
    kind: 'group',
    linkage,
    maxDistance,
    images: group.images.map((image, i) => ({
      ...jsonImage(image),
      distance: image.distance,
      ...(image.transform !== undefined && i > 0 ? { transform: image.transform } : {}),
      ...(i === 0 ? { keep: true } : { identical: image.identical }),
    })),
  }));
  if (flat.length > 0) lines.push(JSON.stringify({ kind: 'flat', images: flat.map(jsonImage) }));
  for (const image of sameFiles) lines.push(JSON.stringify({ kind: 'same-file', names: [image.name, ...image.otherNames].map(jsonName) }));
  return lines.length > 0 ? `${lines.join('\n')}\n` : '';
}

// The names of every group's images besides the one to keep, one a line (escaped) or each ended by
// a NUL (exact), for xargs.
function extraNames(groups, print0) {
  const names = groups.flatMap((group) => group.images.slice(1).map((image) => image.name));
  if (print0) return Buffer.concat(names.flatMap((name) => [name, Buffer.from([0])]));
  return Buffer.from(names.map((name) => `${shownName(name)}\n`).join(''));
}

module.exports = { count, describeGroups, extraNames, formatBytes, groupImages, jsonImage, jsonLines, markIdentical, preferred };
