'use strict';

// Finds and loads the package's native add-ons by name (Glimmark, the module of the five
// exports; GlimmarkApi, the library API's): a build from source in build/Release when there is
// one that loads, else the prebuilt binary for this platform, architecture and Node ABI in
// prebuilds/<platform>-<arch>/abi<N>/. When none loads, the error says what was tried, why each
// failed (the dlopen error, the Node ABI it was built for) and how to build one that fits.
//
// A platform's folder holds what does not depend on the Node ABI once: the engine library,
// lib/, licenses/ and manifest.json; each abi<N>/ beside them holds that ABI's add-ons, whose run
// path reaches the engine and lib/ one folder up.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');
const runningAbi = Number(process.versions.modules);
const platformTag = `${process.platform}-${process.arch}`;
const abiTag = (abi) => `abi${abi}`;
// The folder of this platform's prebuilt binaries, and of this Node ABI's add-ons in it.
const platformDir = path.join(packageRoot, 'prebuilds', platformTag);
const prebuiltDir = path.join(platformDir, abiTag(runningAbi));
const loadedFiles = new Map();

// The Node ABI that node-gyp configured build/ for, from the config.gypi it wrote there.
function sourceBuildAbi() {
  try {
    const config = fs.readFileSync(path.join(packageRoot, 'build', 'config.gypi'), 'utf8');
    const match = /"node_module_version":\s*(\d+)/.exec(config);
    return match ? Number(match[1]) : undefined;
  } catch {
    return undefined;
  }
}

function readdir(dir) {
  try {
    return fs.readdirSync(dir).sort();
  } catch {
    return [];
  }
}

// Every <platform>-<arch>/abi<N> the package has add-ons for.
function prebuiltTags() {
  return readdir(path.join(packageRoot, 'prebuilds')).flatMap((platform) =>
    readdir(path.join(packageRoot, 'prebuilds', platform)).filter((name) => /^abi\d+$/.test(name))
      .sort((a, b) => a.slice(3) - b.slice(3)).map((abi) => `${platform}/${abi}`));
}

function abiText(abi) {
  return abi === undefined ? 'an unknown Node ABI' : `Node ABI ${abi}${abi === runningAbi ? '' : `, not ${runningAbi}`}`;
}

function failure(name, attempts) {
  const lines = [
    `glimmark: cannot load its native add-on ${name}.node into Node.js ${process.version} ` +
      `(${process.platform}-${process.arch}, Node ABI ${runningAbi}).`,
  ];
  for (const attempt of attempts) {
    if (attempt.error) {
      lines.push(`  - ${attempt.file} (${attempt.what} for ${abiText(attempt.abi)}) does not load: ${attempt.error.message.split('\n')[0]}`);
    } else if (attempt.what === 'built from source') {
      lines.push(`  - no build from source in ${path.dirname(attempt.file)} (the install step makes one when no ` +
        'prebuilt binary fits or one is asked for; it does not run under --ignore-scripts)');
    } else {
      const others = prebuiltTags();
      lines.push(`  - no prebuilt binary for ${platformTag} and Node ABI ${runningAbi}` +
        (others.length ? ` (the package has prebuilt binaries for: ${others.join(', ')})` : ''));
    }
  }
  lines.push(
    'To build it from source for this Node.js, run `npm rebuild glimmark --build-from-source` in the project ' +
      'that depends on glimmark (in a clone of glimmark itself: `npm run build`). The build needs g++, make, ' +
      'python3, pkg-config and the -dev packages of the image libraries, and names any that are missing.',
  );
  const error = new Error(lines.join('\n'));
  error.code = 'ERR_GLIMMARK_NO_ADDON';
  const cause = attempts.find((attempt) => attempt.error);
  if (cause) error.cause = cause.error;
  return error;
}

// The add-on's exports object, as require gives it for the file that loads (in a Worker, that
// thread's own).
function loadAddon(name) {
  const attempts = [
    { what: 'built from source', file: path.join(packageRoot, 'build', 'Release', `${name}.node`), builtFor: sourceBuildAbi },
    { what: 'prebuilt', file: path.join(prebuiltDir, `${name}.node`), builtFor: () => runningAbi },
  ];
  for (const attempt of attempts) {
    if (!fs.existsSync(attempt.file)) continue;
    try {
      const exports = require(attempt.file);
      loadedFiles.set(name, attempt.file);
      return exports;
    } catch (error) {
      attempt.error = error;
      attempt.abi = attempt.builtFor();
    }
  }
  throw failure(name, attempts);
}

// The file the add-on of that name was loaded from, once loadAddon has loaded it.
function addonFile(name) {
  return loadedFiles.get(name);
}

module.exports = { loadAddon, addonFile, packageRoot, platformTag, abiTag, platformDir, prebuiltDir };
