'use strict';

// What the x64 build (prebuild.js) and the arm64 cross build (cross-arm64.js) do alike to make a
// folder of prebuilt binaries: the node-linux-<arch> packages whose headers they build against,
// the bundled libraries with their licences, the check that every copy finds the engine and lib/
// inside the folder, and the manifest. What differs per architecture (how a binary's libraries
// are found, which strip and objdump read it) comes in as arguments.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');
const ENGINE = /^libglimmark_engine\.so\./;

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

function npmCommand() {
  return process.env.npm_execpath ? [process.execPath, [process.env.npm_execpath]] : ['npm', []];
}

// The Node ABI a folder of Node.js headers is for, from node_version.h.
function headerAbi(nodedir) {
  const header = fs.readFileSync(path.join(nodedir, 'include', 'node', 'node_version.h'), 'utf8');
  const numbers = [...header.matchAll(/^#define NODE_MODULE_VERSION (\d+)\s*$/gm)];
  if (numbers.length !== 1) throw new Error(`${nodedir}: no NODE_MODULE_VERSION in include/node/node_version.h`);
  return Number(numbers[0][1]);
}

// The unpacked node-linux-<arch> packages in dir, oldest first: [{ abi, node, nodedir, executable }].
function nodePackages(dir) {
  const versions = (fs.existsSync(dir) ? fs.readdirSync(dir) : [])
    .map((name) => /^node-v(\d+)\.(\d+)\.(\d+)$/.exec(name)).filter(Boolean)
    .map((match) => ({ name: match[0], version: match.slice(1).map(Number) }))
    .sort(({ version: x }, { version: y }) => x[0] - y[0] || x[1] - y[1] || x[2] - y[2]);
  return versions.map(({ name, version }) => {
    const nodedir = path.join(dir, name);
    return { abi: headerAbi(nodedir), node: name.replace(/^node-/, ''), major: version[0], nodedir, executable: path.join(nodedir, 'bin', 'node') };
  });
}

// The newest node-linux-<tag> package of a major version, from the npm registry, unpacked into
// dir/node-v<version>/ (left as it is when already there); returns that folder.
function fetchNode(dir, tag, major) {
  fs.mkdirSync(dir, { recursive: true });
  const [npm, prefix] = npmCommand();
  const [packed] = JSON.parse(run(npm, [...prefix, 'pack', `node-${tag}@${major}`, '--json', '--pack-destination', dir]));
  const tarball = path.join(dir, packed.filename);
  const target = path.join(dir, `node-v${packed.version}`);
  if (!fs.existsSync(path.join(target, 'include', 'node', 'node_version.h'))) {
    fs.rmSync(target, { recursive: true, force: true });
    fs.mkdirSync(target);
    run('tar', ['-xzf', tarball, '-C', target, '--strip-components=1']);
  }
  fs.rmSync(tarball);
  return target;
}

// An empty folder of prebuilt binaries, with its lib/ and licenses/.
function emptyFolder(out) {
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(path.join(out, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(out, 'licenses'));
}

function strippedCopy(from, to, strip = 'strip') {
  fs.copyFileSync(from, to);
  run(strip, ['--strip-unneeded', to]);
}

// The Debian package (with its architecture) that installed a file, and its version, or undefined
// off Debian. dpkg knows some files only by the name under /lib that /usr/lib stands for on a
// merged /usr.
function debianPackage(file) {
  const names = [file, fs.realpathSync(file)];
  for (const candidate of [...names, ...names.map((name) => name.replace(/^\/usr\/lib\//, '/lib/'))]) {
    const result = spawnSync('dpkg', ['-S', candidate], { encoding: 'utf8' });
    const match = result.status === 0 && /^([^:\s,]+)(:[a-z0-9]+)?: /.exec(result.stdout);
    if (match) {
      const qualified = match[1] + (match[2] || '');
      return { name: match[1], version: run('dpkg-query', ['-W', '-f=${Version}', qualified]).trim() };
    }
  }
  return undefined;
}

// The package unpacked into the folder `root` that holds a file of it, from the lists
// scripts/debian-packages.sh writes in root/.packages/, or undefined.
function unpackedPackage(file, root) {
  const lists = path.join(root, '.packages');
  const inside = path.relative(root, file);
  if (inside.startsWith('..') || path.isAbsolute(inside) || !fs.existsSync(lists)) return undefined;
  const wanted = new Set([inside, path.relative(root, fs.realpathSync(file))].map((name) => `./${name}`));
  for (const list of fs.readdirSync(lists).filter((name) => name.endsWith('.list')).sort()) {
    const name = list.slice(0, -'.list'.length);
    if (fs.readFileSync(path.join(lists, list), 'utf8').split('\n').some((line) => wanted.has(line))) {
      return { name, version: fs.readFileSync(path.join(lists, `${name}.version`), 'utf8').trim(), root };
    }
  }
  return undefined;
}

// Copies each library ([{ name, file }]) into out/lib/ and its Debian copyright file into
// out/licenses/; returns the manifest's list of them, in the order given. `unpacked` is a folder
// Debian packages were unpacked into rather than installed, for the libraries found there.
function bundleLibraries(out, found, { unpacked } = {}) {
  const libraries = [];
  for (const { name, file } of found) {
    fs.copyFileSync(file, path.join(out, 'lib', name));
    fs.chmodSync(path.join(out, 'lib', name), 0o644);
    const debian = (unpacked && unpackedPackage(file, unpacked)) || debianPackage(file);
    if (debian) {
      const copyright = path.join(debian.root || '/', 'usr', 'share', 'doc', debian.name, 'copyright');
      if (fs.existsSync(copyright)) fs.copyFileSync(copyright, path.join(out, 'licenses', `${debian.name}.copyright`));
    }
    libraries.push({ file: `lib/${name}`, package: debian?.name, version: debian?.version });
  }
  return libraries;
}

// Every copy (binaries, relative to out) must find the engine in out and every other library in
// out/lib, through its run paths alone. resolve(file) gives [{ name, file }] for each library
// not of the system the file loads, file undefined when not found.
function checkSelfContained(out, binaries, resolve) {
  for (const binary of binaries) {
    for (const { name, file } of resolve(path.join(out, binary))) {
      const where = ENGINE.test(name) ? out : path.join(out, 'lib');
      if (!file || path.dirname(path.normalize(file)) !== where) {
        throw new Error(`${path.relative(packageRoot, path.join(out, binary))} finds ${name} at ${file || 'no file'}, ` +
          `not in ${path.relative(packageRoot, where)}`);
      }
    }
  }
}

// The newest glibc symbol version any of the files asks for, read with objdump, or floor when
// none asks for a newer one.
function glibcNeeded(files, { objdump = 'objdump', floor = '2.2.5' } = {}) {
  let newest = floor.split('.').map(Number);
  for (const file of files) {
    for (const [, version] of run(objdump, ['-T', file]).matchAll(/\bGLIBC_([0-9][0-9.]*)/g)) {
      const parts = version.split('.').map(Number);
      for (let i = 0; i < Math.max(parts.length, newest.length); i++) {
        if ((parts[i] || 0) !== (newest[i] || 0)) {
          if ((parts[i] || 0) > (newest[i] || 0)) newest = parts;
          break;
        }
      }
    }
  }
  return newest.join('.');
}

// Writes out/manifest.json: what the binaries fit and hold. abis: [{ abi, node, dir, addons }].
// Before that, no file in out may hold a path of this machine (roots: the clone and any copy of
// it the build ran in). Returns the manifest and the files it describes.
function writeManifest(out, { platform, arch, engine, libraries, abis, glibc, roots = [packageRoot] }) {
  const files = fs.readdirSync(out, { recursive: true }).map((name) => path.join(out, name))
    .filter((file) => fs.statSync(file).isFile());
  for (const file of files) {
    const bytes = fs.readFileSync(file);
    for (const root of roots) {
      if (bytes.includes(path.resolve(root))) throw new Error(`${file} holds the path ${path.resolve(root)}`);
    }
  }
  const manifest = {
    platform,
    arch,
    glibc,
    engine,
    libraries,
    abis: [...abis].sort((a, b) => a.abi - b.abi).map(({ abi, node, dir, addons }) => ({ abi, node, dir, addons })),
  };
  fs.writeFileSync(path.join(out, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  return { manifest, files };
}

// The binaries of a manifest-to-be, relative to its folder: the engine, then each ABI's add-ons.
function folderBinaries(engine, abis) {
  return [engine, ...abis.flatMap(({ dir, addons }) => addons.map((addon) => path.join(dir, addon)))];
}

module.exports = {
  ENGINE, packageRoot, run, headerAbi, nodePackages, fetchNode, emptyFolder, strippedCopy,
  bundleLibraries, checkSelfContained, glibcNeeded, writeManifest, folderBinaries,
};
