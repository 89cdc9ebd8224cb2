'use strict';

// The groups `glimmark similar` prints: which copy to keep, which copies are the same bytes, and the
// three ways of printing them (lines for a person, JSON lines, and the names of the copies besides
// the ones to keep).

const fs = require('node:fs');
const path = require('node:path');

const { jsonName, nameText, shownName } = require('./names.js');

// A glob over a path's bytes: `**` spans any number of folders, `*` and `?` stay within one name,
// `[...]` is a class. A pattern matches the whole path or any tail of it that starts a name, so
// `originals/**` takes `photos/originals/a.jpg` too.
function globPattern(pattern) {
  let source = '';
  // Byte for byte, as names are matched; a leading ./ as the walk writes names, without it.
  const text = Buffer.from(pattern).toString('latin1').replace(/^(?:\.\/+)+/, '');
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (c === '*' && text[i + 1] === '*') {
      i++;
      if (text[i + 1] === '/') {
        i++;
        source += '(?:[^]*/)?';
      } else {
        source += '[^]*';
      }
    } else if (c === '*') {
      source += '[^/]*';
    } else if (c === '?') {
      source += '[^/]';
    } else if (c === '[' && text.indexOf(']', i + 2) !== -1) {
      const end = text.indexOf(']', i + 2);
      const body = text.slice(i + 1, end);
      const negated = body[0] === '!' || body[0] === '^';
      const members = (negated ? body.slice(1) : body).replace(/[\\\]^]/g, '\\$&');
      source += negated ? `[^/${members}]` : `[${members}]`;
      i = end;
    } else {
      source += c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
    }
  }
  const whole = new RegExp(`^(?:[^]*/)?${source}$`);
  return (name) => whole.test(name.toString('latin1'));
}

// The orders of `--prefer`, for images with the same number of pixels: which of two copies was
// more likely left as it was. An edit (a tag written, a picture turned) makes a newer and usually a
// few bytes larger file, so the oldest comes first by default, and size only breaks a tie.
const byOldest = (a, b) => (a.modified ?? Infinity) - (b.modified ?? Infinity);
const byLargest = (a, b) => (b.size ?? -1) - (a.size ?? -1);
const PREFER_ORDERS = {
  oldest: [byOldest, byLargest],
  newest: [(a, b) => (b.modified ?? -Infinity) - (a.modified ?? -Infinity), byLargest],
  largest: [byLargest, byOldest],
  smallest: [(a, b) => (a.size ?? Infinity) - (b.size ?? Infinity), byOldest],
};
const PREFER_CHOICES = Object.keys(PREFER_ORDERS);

// The position of the first pattern that one of the image's names matches, or the count of patterns.
function patternRank(image, patterns) {
  const names = [image.name, ...(image.otherNames ?? [])];
  const found = patterns.findIndex((matches) => names.some(matches));
  return found === -1 ? patterns.length : found;
}

// The copy to keep comes first in this order: a name matching the earliest of `preferPaths`
// (globs), then the most pixels, then `prefer` (oldest, newest, largest, smallest), then the name.
function keepOrder({ prefer = 'oldest', preferPaths = [] } = {}) {
  const patterns = preferPaths.map(globPattern);
  const [first, second] = PREFER_ORDERS[prefer];
  const ranks = new WeakMap();
  const rankOf = (image) => {
    let rank = ranks.get(image);
    if (rank === undefined) ranks.set(image, (rank = patternRank(image, patterns)));
    return rank;
  };
  return (a, b) => (patterns.length > 0 ? rankOf(a) - rankOf(b) : 0) ||
    b.width * b.height - a.width * a.height ||
    first(a, b) || second(a, b) ||
    Buffer.compare(a.name, b.name);
}

const preferred = keepOrder();

// Groups of near-duplicates, each with its representative first. Flat images (hash 0: one colour,
// or flat along one axis) all share one hash that says nothing of likeness, so they stay out.
function groupImages(images, maxDistance, linkage, rotations = false, order = preferred) {
  const { groupWithRepresentatives } = require('../lib/near-duplicates.js');
  return groupWithRepresentatives(images.filter((image) => image.hash !== '0'), maxDistance, { linkage, prefer: order, rotations });
}

const CHUNK = 1 << 20;
let chunk = null; // one buffer for every digest: a run may read thousands of copies

// The SHA-256 of a file's bytes, read by its name's bytes, or null if it cannot be read.
function digestOfFile(name) {
  let fd;
  try {
    fd = fs.openSync(name, 'r');
    const hash = require('node:crypto').createHash('sha256');
    chunk ??= Buffer.allocUnsafe(CHUNK);
    const buffer = chunk;
    for (let got; (got = fs.readSync(fd, buffer, 0, CHUNK, null)) > 0;) hash.update(buffer.subarray(0, got));
    return hash.digest();
  } catch {
    return null;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// The members of each group that could be the same bytes as another: those of the same hash and
// size, in classes of two or more.
function sameSizeClasses(images) {
  const classes = new Map();
  for (const image of images) {
    if (image.size === null || image.size === undefined) continue;
    const key = `${image.size}:${image.hash}`;
    const members = classes.get(key);
    if (members) members.push(image);
    else classes.set(key, [image]);
  }
  return [...classes.values()].filter((members) => members.length > 1);
}

const fileKey = (stat) => (stat && stat.ino !== undefined && stat.dev !== undefined ? `${stat.dev}:${stat.ino}` : null);

function statOf(image) {
  if (image.stat && image.stat.dev !== undefined) return image.stat;
  const stat = fs.statSync(image.name, { bigint: true, throwIfNoEntry: false });
  return stat && stat.isFile() ? stat : null;
}

// How the names of one file are ordered, the first being the one it is shown under: a name that is
// no symbolic link, then one under the earliest of `roots` (the paths of the command line), then the
// shortest, then the first by its bytes.
function orderNames(names, roots = []) {
  const prefixes = roots.map((root) => {
    const normal = path.posix.normalize(root.toString('latin1'));
    return normal === '.' || normal === './' ? null : Buffer.from(normal.replace(/(.)\/+$/, '$1'), 'latin1');
  });
  const rootOf = (name) => {
    const plain = Buffer.from(path.posix.normalize(name.toString('latin1')), 'latin1');
    const found = prefixes.findIndex((prefix) => prefix === null ? !plain.toString('latin1').startsWith('/') :
      plain.equals(prefix) || (plain.length > prefix.length && plain.subarray(0, prefix.length).equals(prefix) &&
        (plain[prefix.length] === 0x2f || prefix[prefix.length - 1] === 0x2f)));
    return found === -1 ? prefixes.length : found;
  };
  const isLink = (name) => fs.lstatSync(name, { throwIfNoEntry: false })?.isSymbolicLink() ?? false;
  return names
    .map((name) => ({ name, link: isLink(name), root: rootOf(name) }))
    .sort((a, b) => a.link - b.link || a.root - b.root || a.name.length - b.name.length || Buffer.compare(a.name, b.name))
    .map(({ name }) => name);
}

// Gives an image how its name reads, as text (null when it is not UTF-8) and as shown, unless it has
// them: saved images leave them to the ones printed.
function showNames(image) {
  if (image.shown === undefined) {
    image.text = nameText(image.name);
    image.shown = shownName(image.name, image.text);
  }
  return image;
}

// Shows a file of several names under the first of orderNames, the others beside it.
function nameImage(image, roots) {
  if (image.otherNames.length === 0) return image;
  const [name, ...otherNames] = orderNames([image.name, ...image.otherNames], roots);
  if (!name.equals(image.name)) {
    const text = nameText(name);
    Object.assign(image, { name, text, shown: shownName(name, text) });
  }
  image.otherNames = otherNames;
  return image;
}

// One file met twice in a group (saved lines that name two hard links of it) is one image, under
// its best name with the others beside it, and never a copy of itself. Only members of the same
// hash and size can be, so only those are looked up. Returns the groups that still have two or
// more images, the images that took names, and how many images were joined into others.
function joinSameFiles(groups, roots) {
  const named = [];
  let joined = 0;
  const kept = groups.filter((group) => {
    for (const members of sameSizeClasses(group.images)) {
      const byFile = new Map();
      for (const image of members) {
        const key = fileKey(statOf(image));
        if (key === null) continue;
        const first = byFile.get(key);
        if (first === undefined) {
          byFile.set(key, image);
          continue;
        }
        const names = new Map([first.name, ...first.otherNames, image.name, ...image.otherNames].map((name) => [name.toString('latin1'), name]));
        names.delete(first.name.toString('latin1'));
        first.otherNames = [...names.values()];
        image.joined = true;
        joined++;
        if (!named.includes(first)) named.push(first);
      }
    }
    if (!group.images.some((image) => image.joined)) return true;
    group.images = group.images.filter((image) => !image.joined);
    group.representative = group.images[0];
    return group.images.length > 1;
  });
  for (const image of named) nameImage(image, roots);
  return { groups: kept, named, joined };
}

// Marks the members of each group that have the same bytes as another member (`identical`: true
// or false, or null when it could not be read; `digest`, for the members read), and with
// `identicalTo` the first other member of those bytes (the copy to keep when it is one of them).
// Only copies of the same hash and size can be, so only those are read, and in this run: a digest
// the cache kept is no proof that the bytes are still what they were. Each digest made is stored
// in the cache when there is one.
function markIdentical(groups, cache) {
  const digests = new Map(); // name (latin1) -> digest or null
  const digestOf = (image) => {
    const key = image.name.toString('latin1');
    if (!digests.has(key)) {
      const digest = digestOfFile(image.name);
      digests.set(key, digest);
      if (digest && cache && image.stat) cache.storeDigest(image.stat, digest);
    }
    return digests.get(key);
  };
  for (const { images } of groups) {
    for (const image of images) {
      image.identical = false;
      delete image.identicalTo;
    }
    for (const members of sameSizeClasses(images)) {
      const byBytes = new Map();
      for (const image of members) {
        const digest = digestOf(image);
        if (digest === null) {
          image.identical = null;
          continue;
        }
        image.digest = digest;
        const key = digest.toString('hex');
        const set = byBytes.get(key);
        if (set) set.push(image);
        else byBytes.set(key, [image]);
      }
      for (const set of byBytes.values()) {
        if (set.length < 2) continue;
        set.forEach((image, i) => {
          image.identical = true;
          image.identicalTo = set[i === 0 ? 1 : 0];
        });
      }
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

// What each image of a group shows of its bytes: `identical` for the same as the copy to keep,
// `identical A`, `identical B`... for each other set of members with the same bytes.
function identicalMarkers(images) {
  const letters = new Map();
  return images.map((image, i) => {
    if (i === 0 || !image.identical) return '';
    const first = image.identicalTo;
    if (first === images[0]) return 'identical';
    const setOf = images.indexOf(first) < images.indexOf(image) ? first : image;
    if (!letters.has(setOf)) letters.set(setOf, String.fromCharCode(65 + (letters.size % 26)));
    return `identical ${letters.get(setOf)}`;
  });
}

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
    const markers = identicalMarkers(group.images);
    const markerWidth = Math.max(0, ...markers.map((marker) => marker.length));
    group.images.forEach((image, i) => {
      const marker = markerWidth > 0 ? `${markers[i].padEnd(markerWidth)}  ` : '';
      const row = `  ${cells[i].map((cell, c) => (c === 3 ? cell.padEnd(widths[c]) : cell.padStart(widths[c]))).join('  ')}  ${marker}`;
      lines.push(`${row}${image.shown}`);
      // The file's other names (hard or symbolic links), under its name: one image, not copies.
      for (const name of image.otherNames ?? []) lines.push(`${' '.repeat(row.length - 2)}= ${shownName(name)}`);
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
      ...(i > 0 && image.identicalTo ? { identicalTo: jsonName(image.identicalTo.name).path } : {}),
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

module.exports = {
  PREFER_CHOICES, count, describeGroups, extraNames, formatBytes, globPattern, groupImages, joinSameFiles, jsonImage, jsonLines, keepOrder,
  markIdentical, nameImage, orderNames, preferred, showNames,
};
