'use strict';

// The files a command line names: each path given, and every regular file under each directory
// given, found by the bytes of their names. A file is known by its device and inode, so two hard
// links or a symbolic link and its target are one file, listed once under its first name that is no
// symbolic link, with its other names beside it. Links to directories are followed after the
// directories themselves, so that a directory is walked once, under its own name when it lies in
// the tree; a link that leads back up the tree, or to any folder that holds the one it is in (`up ->
// ..`, `root -> /`), is a loop, named and not followed, so a walk never climbs out of its roots.
//
// Only synchronous calls are used: the listing is done, in one go, before any file is hashed.

const fs = require('node:fs');
const path = require('node:path');

const { nameText, shownName } = require('./names.js');

const SLASH = Buffer.from('/');

// The name of an entry of `dir`, as path.join would write it ('./a' and 'a/' give 'a/...').
function childName(dir, entry) {
  return dir.length === 0 ? entry : Buffer.concat(dir[dir.length - 1] === 0x2f ? [dir, entry] : [dir, SLASH, entry]);
}

// A directory operand as the prefix of its entries: '.' and './' give no prefix, 'a//b/' gives 'a/b'.
function directoryPrefix(name) {
  const normal = path.posix.normalize(name.toString('latin1')); // latin1 keeps every byte as it is
  return normal === '.' || normal === './' ? Buffer.alloc(0) : Buffer.from(normal.replace(/(.)\/+$/, '$1'), 'latin1');
}

const keyOf = (stat) => `${stat.dev}:${stat.ino}`;

const statOf = (name) => fs.statSync(name, { bigint: true });

// What the command needs of a file's stat, kept for each file of the walk instead of the whole of
// it (a bigint fs.Stats holds some twenty bigints, which a walk of many files carries to the end).
const factsOf = ({ dev, ino, size, mtimeNs, ctimeNs, mtimeMs }) => ({ dev, ino, size, mtimeNs, ctimeNs, mtimeMs });

// A problem with a path: `reason` in a few words; `failure` when it counts against the exit status.
function problem(name, reason, failure) {
  return { name, shown: shownName(name), reason, failure };
}

function accessReason(error) {
  if (error.code === 'ENOENT' || error.code === 'ENOTDIR') return 'no such file or directory';
  if (error.code === 'EACCES') return 'permission denied';
  if (error.code === 'ELOOP') return 'symbolic link loop';
  return `cannot be read (${error.code || error.message})`;
}

const realPath = (name) => fs.realpathSync(name.length === 0 ? '.' : name, { encoding: 'buffer' });

// The real path of the directory the link `name` (met in the directory `dir`) leads to, when that
// directory holds the link itself: following it would walk everything above. Else null.
function holderOf(name, dir) {
  let target;
  let here;
  try {
    [target, here] = [realPath(name), realPath(dir)];
  } catch {
    return null;
  }
  const holds = target.equals(SLASH) || target.equals(here) ||
    (here.length > target.length && here[target.length] === 0x2f && here.subarray(0, target.length).equals(target));
  return holds ? target : null;
}

class FileList {
  constructor() {
    this.files = [];
    this.byKey = new Map();
    this.problems = [];
    this.walkedDirectories = new Map(); // key -> name
    this.otherNames = 0;
  }

  // A regular file under `name`: a new file, or another name of one already listed.
  add(name, stat, { named, isLink, operand }) {
    const key = keyOf(stat);
    const known = this.byKey.get(key);
    if (known === undefined) {
      const text = nameText(name);
      const file = { name, text, shown: shownName(name, text), stat: factsOf(stat), named, isLink, otherNames: [], operand };
      this.byKey.set(key, file);
      this.files.push(file);
      return;
    }
    if (named) known.named = true;
    if (known.name.equals(name) || known.otherNames.some((other) => other.equals(name))) return; // named twice
    this.otherNames++;
    if (known.isLink && !isLink) {
      // A name that is no link is the better one to list the file under.
      known.otherNames.push(known.name);
      Object.assign(known, { name, text: nameText(name), shown: shownName(name), isLink, operand });
    } else {
      known.otherNames.push(name);
    }
  }

  // Every regular file under the directory `root` (whose stat is `rootStat`), sorted by name.
  walk(root, rootStat) {
    const found = [];
    const links = []; // links to directories, followed once every directory proper is walked
    const visit = (dir, key, ancestors) => {
      this.walkedDirectories.set(key, dir);
      let entries;
      try {
        entries = fs.readdirSync(dir.length === 0 ? '.' : dir, { encoding: 'buffer', withFileTypes: true });
      } catch (error) {
        this.problems.push(problem(dir, `cannot be listed (${accessReason(error)})`, true));
        return;
      }
      const within = [...ancestors, key];
      for (const entry of entries) {
        const name = childName(dir, entry.name);
        let isDirectory = entry.isDirectory();
        let isFile = entry.isFile();
        const isLink = entry.isSymbolicLink();
        if (!isDirectory && !isFile && !isLink && !entry.isFIFO() && !entry.isSocket() &&
            !entry.isBlockDevice() && !entry.isCharacterDevice()) {
          // The file system did not say what the entry is.
          const lstat = fs.lstatSync(name, { throwIfNoEntry: false });
          if (lstat === undefined) continue;
          isDirectory = lstat.isDirectory();
          isFile = lstat.isFile();
          if (lstat.isSymbolicLink()) {
            links.push({ name, within, dir });
            continue;
          }
        }
        if (isLink) {
          links.push({ name, within, dir });
          continue;
        }
        if (!isDirectory && !isFile) continue; // FIFOs, sockets and devices are no images
        let stat;
        try {
          stat = statOf(name);
        } catch (error) {
          if (error.code !== 'ENOENT') this.problems.push(problem(name, accessReason(error), true));
          continue;
        }
        if (stat.isDirectory()) {
          if (!this.walkedDirectories.has(keyOf(stat))) visit(name, keyOf(stat), within);
        } else if (stat.isFile()) {
          found.push({ name, stat: factsOf(stat), isLink: false });
        }
      }
    };
    visit(directoryPrefix(root), keyOf(rootStat), []);
    // Links, in the order met; a link to a directory may bring more.
    while (links.length > 0) {
      const { name, within, dir } = links.shift();
      let stat;
      try {
        stat = statOf(name);
      } catch (error) {
        if (error.code === 'ENOENT') {
          let target = '';
          try {
            target = ` to ${shownName(fs.readlinkSync(name, { encoding: 'buffer' }))}`;
          } catch {
            // gone meanwhile: named without its target
          }
          this.problems.push(problem(name, `dangling symbolic link${target}, skipped`, false));
        } else if (error.code === 'ELOOP') {
          this.problems.push(problem(name, 'symbolic link loop, skipped', false));
        } else {
          this.problems.push(problem(name, accessReason(error), true));
        }
        continue;
      }
      if (stat.isFile()) {
        found.push({ name, stat: factsOf(stat), isLink: true });
      } else if (stat.isDirectory()) {
        const key = keyOf(stat);
        const ancestor = within.indexOf(key);
        const holder = ancestor === -1 ? holderOf(name, dir) : null;
        if (ancestor !== -1) {
          const leadsTo = this.walkedDirectories.get(key);
          this.problems.push(problem(name, `symbolic link loop (back to ${leadsTo.length === 0 ? '.' : shownName(leadsTo)}), not followed`, false));
        } else if (holder !== null) {
          this.problems.push(problem(name, `symbolic link loop (back to ${shownName(holder)}, which holds it), not followed`, false));
        } else if (!this.walkedDirectories.has(key)) {
          // Walked once: a directory already walked keeps its files under their own names.
          visit(name, key, within); // its own links join the queue
        }
      }
    }
    return found.sort((a, b) => Buffer.compare(a.name, b.name));
  }
}

// Expands the command line's paths (Buffers) into the files to read, in the order given, each
// directory's files sorted by name, and each file once. Returns { files, problems, otherNames,
// walked }: files as { name, text, shown, stat, named, isLink, otherNames }, where stat is the dev,
// ino, size, mtimeNs, ctimeNs and mtimeMs of a bigint fs.Stats; problems as { name, shown, reason, failure },
// where only failures make the command's status 1.
function listFiles(paths) {
  const list = new FileList();
  let walked = false;
  paths.forEach((given, operand) => {
    let stat;
    try {
      stat = statOf(given);
    } catch (error) {
      const dangling = error.code === 'ENOENT' && fs.lstatSync(given, { throwIfNoEntry: false })?.isSymbolicLink();
      list.problems.push(problem(given, dangling ? 'dangling symbolic link' : accessReason(error), true));
      return;
    }
    if (stat.isDirectory()) {
      walked = true;
      for (const { name, stat: fileStat, isLink } of list.walk(given, stat)) list.add(name, fileStat, { named: false, isLink, operand });
    } else if (stat.isFile()) {
      const isLink = fs.lstatSync(given).isSymbolicLink();
      list.add(given, stat, { named: true, isLink, operand });
    } else {
      list.problems.push(problem(given, 'not a regular file', true));
    }
  });
  // A file listed under a better name than the one it was met by moves to that name's place.
  const files = list.files.sort((a, b) => a.operand - b.operand || Buffer.compare(a.name, b.name));
  return { files, problems: list.problems, otherNames: list.otherNames, walked };
}

module.exports = { listFiles };
