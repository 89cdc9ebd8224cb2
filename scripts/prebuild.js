'use strict';

// `npm run prebuild`: builds the add-ons from source for every Node.js whose headers are here and
// makes of them the prebuilt binaries that `npm pack` ships, in prebuilds/<platform>-<arch>/:
//
//   libglimmark_engine.so.<version>        the engine both add-ons load, once, stripped
//   lib/                                   the shared libraries they need, found by ldd
//   licenses/                              the Debian copyright file of each of those libraries
//   manifest.json                          what the binaries fit (platform, arch, glibc, ABIs) and hold
//   abi<N>/Glimmark.node, GlimmarkApi.node the add-ons built against Node ABI N's headers, stripped
//
// Neither the engine nor the libraries include a Node header, so one copy of them serves every
// ABI: the engine is the one built with the oldest Node.js of the matrix, and the engines the
// other builds made must export the very same symbols. The engine carries the run path
// $ORIGIN/lib, the prebuilt add-ons $ORIGIN/../lib and $ORIGIN/.. (binding.gyp's prebuilt_layout),
// both as DT_RPATH, which the dynamic loader also searches for the libraries' own dependencies;
// so every library other than glibc's, libstdc++ and libgcc_s is found inside the package. The
// list of libraries is whatever ldd reports for the built add-ons, so a new dependency is bundled
// without a change here.
//
// The Node.js headers: each unpacked node-linux-<arch> package of the npm registry under
// build-node/<platform>-<arch>/ (or the folder GLIMMARK_NODES names), and the running Node.js's
// own when none of those has its ABI.
//   node scripts/prebuild.js --fetch 20,22,24,26   fetches those packages (npm pack) and stops
// npm also runs this before `npm run build`.

const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { packageRoot, platformTag, abiTag } = require('../lib/native.js');
const { checkBuild, missingMessage } = require('../install/preflight.js');

// Libraries every Linux system with glibc has, which the prebuilt binary takes from the system.
const SYSTEM_LIBRARY = /^(linux-vdso|ld-linux(-[a-z0-9_-]+)?|libc|libm|libmvec|libpthread|libdl|librt|libresolv|libutil|libstdc\+\+|libgcc_s)\.so(\.|$)/;
// The engine library that binding.gyp builds beside the add-ons.
const ENGINE = /^libglimmark_engine\.so\./;

const nodesRoot = path.resolve(process.env.GLIMMARK_NODES || path.join(packageRoot, 'build-node'));
const release = path.join(packageRoot, 'build', 'Release');
const out = path.join(packageRoot, 'prebuilds', platformTag);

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

// What a shared object defines for others, one symbol a line: two engines that print the same
// serve the add-ons alike.
function exportedSymbols(file) {
  return run('nm', ['-D', '--defined-only', '--format=posix', file]).split('\n')
    .map((line) => line.split(' ').slice(0, 2).join(' ')).filter(Boolean).sort().join('\n');
}

function npmCommand() {
  return process.env.npm_execpath ? [process.execPath, [process.env.npm_execpath]] : ['npm', []];
}

// `--fetch 22,24`: the newest node-linux-<arch> package of each major version, from the npm
// registry, unpacked into build-node/<platform>-<arch>/node-v<version>/.
function fetchNodes(majors) {
  const dir = path.join(nodesRoot, platformTag);
  fs.mkdirSync(dir, { recursive: true });
  const [npm, prefix] = npmCommand();
  for (const major of majors) {
    const [packed] = JSON.parse(run(npm, [...prefix, 'pack', `node-${platformTag}@${major}`, '--json', '--pack-destination', dir]));
    const tarball = path.join(dir, packed.filename);
    const target = path.join(dir, `node-v${packed.version}`);
    if (!fs.existsSync(path.join(target, 'include', 'node', 'node_version.h'))) {
      fs.rmSync(target, { recursive: true, force: true });
      fs.mkdirSync(target);
      run('tar', ['-xzf', tarball, '-C', target, '--strip-components=1']);
    }
    fs.rmSync(tarball);
    console.log(`${path.relative(packageRoot, target)}: Node.js ${packed.version}, Node ABI ${headerAbi(target)}`);
  }
}

// The Node ABI a folder of Node.js headers is for, from node_version.h.
function headerAbi(nodedir) {
  const header = fs.readFileSync(path.join(nodedir, 'include', 'node', 'node_version.h'), 'utf8');
  const numbers = [...header.matchAll(/^#define NODE_MODULE_VERSION (\d+)\s*$/gm)];
  if (numbers.length !== 1) throw new Error(`${nodedir}: no NODE_MODULE_VERSION in include/node/node_version.h`);
  return Number(numbers[0][1]);
}

function versionOf(name) {
  return name.replace(/^node-v/, '').split('.').map(Number);
}

// The builds to make: [{ abi, node, nodedir }], the newest Node.js of each ABI under
// build-node/, and the running one when it has an ABI of its own (its nodedir from npm's
// settings). The running Node.js's comes last, so that build/Release is left fit for it.
function matrix() {
  const dir = path.join(nodesRoot, platformTag);
  const byAbi = new Map();
  const folders = fs.existsSync(dir) ? fs.readdirSync(dir).filter((name) => /^node-v\d+\.\d+\.\d+$/.test(name)) : [];
  folders.sort((a, b) => {
    const [x, y] = [versionOf(a), versionOf(b)];
    return x[0] - y[0] || x[1] - y[1] || x[2] - y[2];
  });
  for (const name of folders) {
    const nodedir = path.join(dir, name);
    byAbi.set(headerAbi(nodedir), { abi: headerAbi(nodedir), node: name.replace(/^node-/, ''), nodedir });
  }
  const running = Number(process.versions.modules);
  if (!byAbi.has(running)) byAbi.set(running, { abi: running, node: process.version, nodedir: process.env.npm_config_nodedir });
  const builds = [...byAbi.values()].sort((a, b) => a.abi - b.abi);
  return [...builds.filter(({ abi }) => abi !== running), byAbi.get(running)];
}

function nodeGyp(build) {
  const gyp = process.env.npm_config_node_gyp;
  const [command, prefix] = gyp ? [process.execPath, [gyp]] : ['node-gyp', []];
  const args = [...prefix, 'rebuild', '-j', process.env.JOBS || 'max', ...(build.nodedir ? [`--nodedir=${build.nodedir}`] : [])];
  const env = { ...process.env, GYP_DEFINES: `${process.env.GYP_DEFINES || ''} prebuilt_layout=true`.trim() };
  // node-gyp lets npm's settings in the environment override its command line.
  if (build.nodedir) env.npm_config_nodedir = build.nodedir;
  const result = spawnSync(command, args, { cwd: packageRoot, stdio: 'inherit', env });
  if (result.status !== 0) {
    throw new Error(`node-gyp failed to build the add-ons for Node.js ${build.node} (Node ABI ${build.abi}) ` +
      `with the headers in ${build.nodedir || "npm's nodedir"}`);
  }
  const config = fs.readFileSync(path.join(packageRoot, 'build', 'config.gypi'), 'utf8');
  const configured = Number(/"node_module_version":\s*(\d+)/.exec(config)?.[1]);
  if (configured !== build.abi) throw new Error(`node-gyp configured build/ for Node ABI ${configured}, not ${build.abi}`);
}

function strippedCopy(from, to) {
  fs.copyFileSync(from, to);
  run('strip', ['--strip-unneeded', to]);
}

function main() {
  const fetch = process.argv.indexOf('--fetch');
  if (fetch !== -1) {
    fetchNodes((process.argv[fetch + 1] || '').split(',').filter(Boolean));
    return 0;
  }
  const missing = missingMessage(checkBuild());
  if (missing) {
    console.error(missing);
    return 1;
  }
  const builds = matrix();
  const oldest = Math.min(...builds.map(({ abi }) => abi));
  fs.rmSync(out, { recursive: true, force: true });
  fs.mkdirSync(path.join(out, 'lib'), { recursive: true });
  fs.mkdirSync(path.join(out, 'licenses'));

  const bundled = new Map();
  let engine;
  let engineSymbols;
  const abis = [];
  const differentEngines = [];
  const started = process.hrtime.bigint();
  for (const build of builds) {
    nodeGyp(build);
    const addons = fs.readdirSync(release).filter((name) => name.endsWith('.node')).sort();
    const engines = fs.readdirSync(release).filter((name) => ENGINE.test(name));
    if (engines.length !== 1) throw new Error(`build/Release holds ${engines.length} engine libraries, not one: ${engines.join(', ')}`);
    if (engine !== undefined && engines[0] !== engine) throw new Error(`the builds made two engines: ${engine} and ${engines[0]}`);
    engine = engines[0];
    const symbols = exportedSymbols(path.join(release, engine));
    if (build.abi === oldest) strippedCopy(path.join(release, engine), path.join(out, engine));
    if (engineSymbols === undefined) engineSymbols = symbols;
    else if (symbols !== engineSymbols) differentEngines.push(build);

    const dir = path.join(out, abiTag(build.abi));
    fs.mkdirSync(dir);
    for (const binary of [...addons, engine]) {
      if (binary !== engine) strippedCopy(path.join(release, binary), path.join(dir, binary));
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
    abis.push({ abi: build.abi, node: build.node, addons });
  }
  if (differentEngines.length) {
    throw new Error(`the engine built for Node ABI ${differentEngines.map(({ abi }) => abi).join(', ')} exports other symbols ` +
      `than the one built for ABI ${oldest}, which all of them would load`);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;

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

  // The copies must find the engine and every other library inside the platform's folder,
  // through their run paths alone.
  const binaries = [engine, ...abis.flatMap(({ abi, addons }) => addons.map((addon) => path.join(abiTag(abi), addon)))];
  for (const binary of binaries) {
    for (const { name, file } of sharedLibraries(path.join(out, binary))) {
      if (SYSTEM_LIBRARY.test(name)) continue;
      const where = ENGINE.test(name) ? out : path.join(out, 'lib');
      if (!file || path.dirname(path.normalize(file)) !== where) {
        throw new Error(`prebuilds/${platformTag}/${binary} finds ${name} at ${file || 'no file'}, not in ${path.relative(packageRoot, where)}`);
      }
    }
  }

  const files = fs.readdirSync(out, { recursive: true }).map((name) => path.join(out, name))
    .filter((file) => fs.statSync(file).isFile());
  const manifest = {
    platform: process.platform,
    arch: process.arch,
    glibc: glibcNeeded([...binaries.map((binary) => path.join(out, binary)), ...libraries.map(({ file }) => path.join(out, file))]),
    engine,
    libraries,
    abis: abis.sort((a, b) => a.abi - b.abi).map(({ abi, node, addons }) => ({ abi, node, dir: abiTag(abi), addons })),
  };
  fs.writeFileSync(path.join(out, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);

  // Nothing of this machine may travel with the package: no path of the clone in any file.
  for (const file of files) {
    if (fs.readFileSync(file).includes(packageRoot)) throw new Error(`${file} holds the path ${packageRoot}`);
  }

  const size = (list) => (list.reduce((sum, file) => sum + fs.statSync(file).size, 0) / 1e6).toFixed(1);
  const shared = files.filter((file) => !/[/\\]abi\d+[/\\]/.test(file));
  console.log(`prebuilds/${platformTag}: ${engine}, ${libraries.length} libraries ` +
    `(${libraries.map((library) => path.basename(library.file)).join(', ')}), ${size(shared)} MB, needs glibc ${manifest.glibc}`);
  for (const { abi, node, addons } of manifest.abis) {
    const dir = path.join(out, abiTag(abi));
    console.log(`  ${abiTag(abi)}/ (Node.js ${node}): ${addons.join(', ')}, ${size(addons.map((addon) => path.join(dir, addon)))} MB`);
  }
  console.log(`${builds.length} builds in ${seconds.toFixed(0)} s`);
  return 0;
}

process.exitCode = main();
