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
//   node scripts/prebuild.js --fetch 20,22,24,26   fetches those packages (npm pack), for this
//                                                  machine and for linux-arm64, and stops
// npm also runs this before `npm run build`.
//
// On x64, prebuilds/linux-arm64/ follows, cross-compiled by cross-arm64.js for the same Node.js
// majors, when the cross toolchain is installed (`bash scripts/debian-packages.sh --arm64`); a
// line says why when it is not. What both folders' builds do alike is in prebuilt-folder.js.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { packageRoot, platformTag, abiTag } = require('../lib/native.js');
const { checkBuild, missingMessage } = require('../install/preflight.js');
const folder = require('./prebuilt-folder.js');
const cross = require('./cross-arm64.js');

const { ENGINE, run } = folder;
// Libraries every Linux system with glibc has, which the prebuilt binary takes from the system.
const SYSTEM_LIBRARY = /^(linux-vdso|ld-linux(-[a-z0-9_-]+)?|libc|libm|libmvec|libpthread|libdl|librt|libresolv|libutil|libstdc\+\+|libgcc_s)\.so(\.|$)/;

const nodesRoot = path.resolve(process.env.GLIMMARK_NODES || path.join(packageRoot, 'build-node'));
const release = path.join(packageRoot, 'build', 'Release');
const out = path.join(packageRoot, 'prebuilds', platformTag);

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

// What a shared object defines for others, one symbol a line: two engines that print the same
// serve the add-ons alike.
function exportedSymbols(file) {
  return run('nm', ['-D', '--defined-only', '--format=posix', file]).split('\n')
    .map((line) => line.split(' ').slice(0, 2).join(' ')).filter(Boolean).sort().join('\n');
}

// `--fetch 22,24`: the newest node-linux-<arch> package of each major version, for this machine
// and for the arm64 cross build, from the npm registry, unpacked into
// build-node/<platform>-<arch>/node-v<version>/.
function fetchNodes(majors) {
  for (const tag of [...new Set([platformTag, cross.PLATFORM_TAG])]) {
    for (const major of majors) {
      const target = folder.fetchNode(path.join(nodesRoot, tag), tag, major);
      console.log(`${path.relative(packageRoot, target)}: Node.js ${target.replace(/^.*node-v/, '')}, Node ABI ${folder.headerAbi(target)}`);
    }
  }
}

// The builds to make: [{ abi, node, nodedir }], the newest Node.js of each ABI under
// build-node/, and the running one when it has an ABI of its own (its nodedir from npm's
// settings). The running Node.js's comes last, so that build/Release is left fit for it.
function matrix() {
  const byAbi = new Map();
  for (const { abi, node, nodedir } of folder.nodePackages(path.join(nodesRoot, platformTag))) byAbi.set(abi, { abi, node, nodedir });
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

// Builds prebuilds/<platform>-<arch>/ for this machine; returns the Node.js majors it built for.
function buildHost() {
  const builds = matrix();
  const oldest = Math.min(...builds.map(({ abi }) => abi));
  folder.emptyFolder(out);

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
    if (build.abi === oldest) folder.strippedCopy(path.join(release, engine), path.join(out, engine));
    if (engineSymbols === undefined) engineSymbols = symbols;
    else if (symbols !== engineSymbols) differentEngines.push(build);

    const dir = path.join(out, abiTag(build.abi));
    fs.mkdirSync(dir);
    for (const binary of [...addons, engine]) {
      if (binary !== engine) folder.strippedCopy(path.join(release, binary), path.join(dir, binary));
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
    abis.push({ abi: build.abi, node: build.node, dir: abiTag(build.abi), addons });
  }
  if (differentEngines.length) {
    throw new Error(`the engine built for Node ABI ${differentEngines.map(({ abi }) => abi).join(', ')} exports other symbols ` +
      `than the one built for ABI ${oldest}, which all of them would load`);
  }
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;

  const libraries = folder.bundleLibraries(out, [...bundled].sort().map(([name, file]) => ({ name, file })));
  const binaries = folder.folderBinaries(engine, abis);
  folder.checkSelfContained(out, binaries, (file) => sharedLibraries(file).filter(({ name }) => !SYSTEM_LIBRARY.test(name)));
  const glibc = folder.glibcNeeded([...binaries, ...libraries.map(({ file }) => file)].map((file) => path.join(out, file)));
  const { manifest, files } = folder.writeManifest(out, { platform: process.platform, arch: process.arch, engine, libraries, abis, glibc });

  const size = (list) => (list.reduce((sum, file) => sum + fs.statSync(file).size, 0) / 1e6).toFixed(1);
  const shared = files.filter((file) => !/[/\\]abi\d+[/\\]/.test(file));
  console.log(`prebuilds/${platformTag}: ${engine}, ${libraries.length} libraries ` +
    `(${libraries.map((library) => path.basename(library.file)).join(', ')}), ${size(shared)} MB, needs glibc ${manifest.glibc}`);
  for (const { abi, node, dir, addons } of manifest.abis) {
    console.log(`  ${dir}/ (Node.js ${node}): ${addons.join(', ')}, ${size(addons.map((addon) => path.join(out, dir, addon)))} MB`);
  }
  console.log(`${builds.length} builds in ${seconds.toFixed(0)} s`);
  return [...new Set(manifest.abis.map(({ node }) => Number(/^v?(\d+)/.exec(node)[1])))];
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
  const majors = buildHost();
  // The cross build runs on x64 Debian alone.
  if (platformTag !== 'linux-x64') return 0;
  const lacking = cross.missingToolchain();
  if (lacking) {
    console.log(`prebuilds/${cross.PLATFORM_TAG}: not built, ${lacking}`);
    return 0;
  }
  cross.main(path.join(packageRoot, 'prebuilds', cross.PLATFORM_TAG), majors, { nodesDir: path.join(nodesRoot, cross.PLATFORM_TAG) });
  return 0;
}

process.exitCode = main();
