'use strict';

const fs = require('node:fs');
const path = require('node:path');

// Code-unit order, so that the listing is the same under any locale.
function byPath(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Regular files under a directory, recursively, sorted by path. Symbolic links to files are followed;
// links to directories are not, which keeps a link cycle from walking forever. Only synchronous calls
// are used: the worker pool must not start before the caller has sized it.
function filesUnder(dir, problems) {
  const found = [];
  const walk = (current) => {
    let entries;
    try {
      entries = fs.readdirSync(current, { withFileTypes: true });
    } catch (error) {
      problems.push({ path: current, reason: `cannot be listed (${error.code || error.message})` });
      return;
    }
    for (const entry of entries) {
      const full = path.join(current, entry.name);
      if (entry.isDirectory()) {
        walk(full);
      } else if (entry.isFile()) {
        found.push(full);
      } else if (entry.isSymbolicLink()) {
        const target = fs.statSync(full, { throwIfNoEntry: false });
        if (target && target.isFile()) found.push(full);
      }
    }
  };
  walk(dir);
  return found.sort(byPath);
}

// Expands the command line's paths into files to hash, in the order given, each directory's files
// sorted, and each file once. Paths that do not exist or are not regular files end up in `problems`.
function listFiles(paths) {
  const files = [];
  const problems = [];
  const seen = new Set();
  const add = (file) => {
    const key = path.resolve(file);
    if (!seen.has(key)) {
      seen.add(key);
      files.push(file);
    }
  };
  for (const given of paths) {
    let stat;
    try {
      stat = fs.statSync(given);
    } catch (error) {
      const reason = error.code === 'ENOENT' ? 'no such file or directory' : `cannot be read (${error.code})`;
      problems.push({ path: given, reason });
      continue;
    }
    if (stat.isDirectory()) filesUnder(given, problems).forEach(add);
    else if (stat.isFile()) add(given);
    else problems.push({ path: given, reason: 'not a regular file' });
  }
  return { files, problems };
}

module.exports = { listFiles };
