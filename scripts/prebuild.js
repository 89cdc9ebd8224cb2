'use strict';

// `npm run prebuild`: builds the add-ons from source and makes of them the prebuilt binary that
// `npm pack` ships, in prebuilds/<platform>-<arch>-abi<Node ABI>/:
//
//   Glimmark.node, GlimmarkApi.node, ...   every add-on node-gyp built, stripped
//   libglimmark_engine.so.<version>        the engine they both load, once, stripped
//   lib/                                   the shared libraries they need, found by ldd
//   licenses/                              the Debian copyright file of each of those libraries
//   manifest.json                          what the binary fits (platform, arch, ABI, glibc) and holds
//
// The add-ons and the engine carry the run path $ORIGIN/lib as DT_RPATH (binding.gyp), which the
// dynamic loader also searches for the libraries' own dependencies, so every library other than
// glibc's, libstdc++ and libgcc_s is found inside the package; the add-ons find the engine beside
// them, as in build/Release, through the run path $ORIGIN/. The list of libraries is whatever ldd
// reports for the built add-ons, so a new dependency is bundled without a change here.
// npm also runs this before `npm run build`.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { prebuildTag, packageRoot } = require('../lib/native.js');
const { checkBuild, missingMessage } = require('../install/preflight.js');

// Libraries every Linux system with glibc has, which the prebuilt binary takes from the system.
const SYSTEM_LIBRARY = /^(linux-vdso|ld-linux(-x86-64)?|libc|libm|libmvec|libpthread|libdl|librt|libresolv|libutil|libstdc\+\+|libgcc_s)\.so(\.|$)/;
// The engine library that binding.gyp builds beside the add-ons.
const ENGINE = /^libglimmark_engine\.so\./;

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// ldd's view of a binary: [{ name, file }] for every library it loads by name, directly or not
// (not the vDSO or the dynamic loader, which ldd lists without "=>"); file is undefined when the
// library is not found.
function sharedLibraries(binary) {
  const libraries = [];
  for (const line of run('ldd', [binary]).split('\n')) {
    const match = /^\s*(\S+)\s+=>\s+(?:not found|(.*?)\s+\(0x[0-9a-f]+\))\s*$/.exec(line);
    if (match) libraries.push({ name: match[1], file: match[2] });
  }
  return libraries;
}

// The Debian package that installed a file, with its version, or undefined off Debian.
function debianPackage(file) {
  for (const candidate of [file, fs.realpathSync(file)]) {
    const result = spawnSync('dpkg', ['-S', candidate], { encoding: 'utf8' });
    if (result.status === 0) {
      const name = result.stdout.split(':')[0];
      const version = run('dpkg-query', ['-W', '-f=${Version}', name]).trim();
      return { name, version };
    }
  }
  return undefined;
}

// The newest glibc symbol version any of the files asks for.
function glibcNeeded(files) {
  let newest = '2.2.5';
  for (const file of files) {
    for (const [, version] of run('objdump', ['-T', file]).matchAll(/\bGLIBC_([0-9][0-9.]*)/g)) {
      const a = version.split('.').map(Number);
      const b = newest.split('.').map(Number);
      const newer = a[0] !== b[0] ? a[0] > b[0] : a[1] !== b[1] ? a[1] > b[1] : (a[2] || 0) > (b[2] || 0);
      if (newer) newest = version;
    }
  }
  return newest;
}

function nodeGyp(args) {
  const gyp = process.env.npm_config_node_gyp;
  const [command, prefix] = gyp ? [process.execPath, [gyp]] : ['node-gyp', []];
  const result = spawnSync(command, [...prefix, ...args], { cwd: packageRoot, stdio: 'inherit' });
  if (result.status !== 0) throw new Error(`node-gyp ${args.join(' ')} failed`);
}

function main() {
  const missing = missingMessage(checkBuild());
  if (missing) {
    console.error(missing);
    return 1;
  }
  nodeGyp(['rebuild', '-j', 'max']);

  const release = path.join(packageRoot, 'build', 'Release');
  const out = path.join(packageRoot, 'prebuilds', prebuildTag);
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(path.join(out, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(out, 'licenses'));

  const addons = fs.readdirSync(release).filter((name) => name.endsWith('.node')).sort();
  const engines = fs.readdirSync(release).filter((name) => ENGINE.test(name));
  if (engines.length !== 1) throw new Error(`build/Release holds ${engines.length} engine libraries, not one: ${engines.join(', ')}`);
  const [engine] = engines;
  const bundled = new Map();
  for (const binary of [...addons, engine]) {
    fs.copyFileSync(path.join(release, binary), path.join(out, binary));
    run('strip', ['--strip-unneeded', path.join(out, binary)]);
    for (const { name, file } of sharedLibraries(path.join(release, binary))) {
      if (SYSTEM_LIBRARY.test(name)) continue;
      if (ENGINE.test(name)) {
        if (name !== engine) throw new Error(`${binary} needs ${name}, not the engine built beside it, ${engine}`);
        continue;
      }
      if (!file) throw new Error(`${binary} needs ${name}, which ldd does not find`);
      bundled.set(name, file);
    }
  }

  const libraries = [];
  for (const [name, file] of [...bundled].sort()) {
    fs.copyFileSync(file, path.join(out, 'lib', name));
    fs.chmodSync(path.join(out, 'lib', name), 0o644);
    const debian = debianPackage(file);
    if (debian) {
      const copyright = path.join('/usr/share/doc', debian.name.replace(/:.*$/, ''), 'copyright');
      if (fs.existsSync(copyright)) fs.copyFileSync(copyright, path.join(out, 'licenses', `${debian.name}.copyright`));
    }
    libraries.push({ file: `lib/${name}`, package: debian?.name, version: debian?.version });
  }

  // The copied add-ons must find the engine beside them and every other library in lib/,
  // through their run paths alone.
  for (const binary of [...addons, engine]) {
    for (const { name, file } of sharedLibraries(path.join(out, binary))) {
      if (SYSTEM_LIBRARY.test(name)) continue;
      const where = ENGINE.test(name) ? out : path.join(out, 'lib');
      if (!file || path.dirname(path.normalize(file)) !== where) {
        throw new Error(`prebuilds/${prebuildTag}/${binary} finds ${name} at ${file || 'no file'}, not in ${path.relative(packageRoot, where)}`);
      }
    }
  }

  const files = fs.readdirSync(out, { recursive: true }).map((name) => path.join(out, name))
    .filter((file) => fs.statSync(file).isFile());
  const manifest = {
    platform: process.platform,
    arch: process.arch,
    abi: Number(process.versions.modules),
    node: process.version,
    glibc: glibcNeeded(files.filter((file) => file.endsWith('.node') || ENGINE.test(path.basename(file)) ||
      file.includes(`${path.sep}lib${path.sep}`))),
    addons,
    engine,
    libraries,
  };
  fs.writeFileSync(path.join(out, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);

  // Nothing of this machine may travel with the package: no path of the clone in any file.
  for (const file of files) {
    if (fs.readFileSync(file).includes(packageRoot)) throw new Error(`${file} holds the path ${packageRoot}`);
  }

  const bytes = files.reduce((sum, file) => sum + fs.statSync(file).size, 0);
  console.log(`prebuilds/${prebuildTag}: ${addons.join(', ')}, ${engine} and ${libraries.length} libraries ` +
    `(${libraries.map((library) => path.basename(library.file)).join(', ')}), ${(bytes / 1e6).toFixed(1)} MB, needs glibc ${manifest.glibc}`);
  return 0;
}

process.exitCode = main();
