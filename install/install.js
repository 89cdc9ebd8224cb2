'use strict';

// npm's install step. The prebuilt binary in prebuilds/<platform>-<arch>/ is used when its
// manifest lists add-ons for this Node ABI, this system's glibc is recent enough for it, and
// those add-ons load; otherwise, or when asked with `npm install --build-from-source`, the add-ons
// are built from source with node-gyp, after the preflight check has made sure the build can
// find what it needs.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { packageRoot, platformTag, platformDir, prebuiltDir } = require('../lib/native.js');
const { checkBuild, missingMessage } = require('./preflight.js');

// `--build-from-source` reaches install scripts as npm_config_build_from_source=true; the
// package's name there asks for this package alone to be built.
function buildFromSourceAsked() {
  const value = process.env.npm_config_build_from_source || '';
  return process.argv.includes('--build-from-source') || value === 'true' ||
    value.split(',').map((name) => name.trim()).includes('glimmark');
}

function versionAtLeast(have, need) {
  const a = have.split('.').map(Number);
  const b = need.split('.').map(Number);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    if ((a[i] || 0) !== (b[i] || 0)) return (a[i] || 0) > (b[i] || 0);
  }
  return true;
}

// Why the prebuilt binary cannot serve here, or undefined when it does (its add-ons loaded).
function prebuiltRefusal() {
  const none = `there is no prebuilt binary for ${platformTag} and Node ABI ${process.versions.modules}`;
  let manifest;
  try {
    manifest = JSON.parse(fs.readFileSync(path.join(platformDir, 'manifest.json'), 'utf8'));
  } catch {
    return none;
  }
  const abis = Array.isArray(manifest.abis) ? manifest.abis : [];
  const build = abis.find(({ abi }) => abi === Number(process.versions.modules));
  if (!build) return `${none} (it has ${abis.map(({ abi }) => abi).join(', ')})`;
  const glibc = process.report.getReport().header.glibcVersionRuntime;
  if (!glibc) return `the prebuilt binary needs glibc ${manifest.glibc} or later, and this system has none`;
  if (!versionAtLeast(glibc, manifest.glibc)) {
    return `the prebuilt binary needs glibc ${manifest.glibc} or later, and this system has ${glibc}`;
  }
  for (const addon of build.addons) {
    try {
      require(path.join(prebuiltDir, addon));
    } catch (error) {
      return `the prebuilt ${addon} does not load: ${error.message.split('\n')[0]}`;
    }
  }
  return undefined;
}

function buildFromSource() {
  const message = missingMessage(checkBuild());
  if (message) {
    console.error(message);
    return 1;
  }
  // npm names its own node-gyp for install scripts; elsewhere, the one on PATH.
  const nodeGyp = process.env.npm_config_node_gyp;
  const [command, args] = nodeGyp ? [process.execPath, [nodeGyp]] : ['node-gyp', []];
  const result = spawnSync(command, [...args, 'rebuild', '-j', 'max'], { cwd: packageRoot, stdio: 'inherit' });
  if (result.error) {
    console.error(`glimmark: cannot start node-gyp (${result.error.message}); run the install through npm, which brings it.`);
    return 1;
  }
  return result.status ?? 1;
}

function main() {
  if (buildFromSourceAsked()) {
    console.log('glimmark: building from source, as asked.');
    return buildFromSource();
  }
  const refusal = prebuiltRefusal();
  if (refusal === undefined) {
    const dir = path.relative(packageRoot, prebuiltDir).split(path.sep).join('/');
    console.log(`glimmark: using the prebuilt binary for ${platformTag} and Node ABI ${process.versions.modules} (${dir}).`);
    return 0;
  }
  console.log(`glimmark: building from source: ${refusal}.`);
  return buildFromSource();
}

process.exitCode = main();
