'use strict';

// Finds and loads the package's native add-ons by name (Glimmark, the module of the five
// exports; GlimmarkApi, the library API's): a build from source in build/Release when there is
// one that loads, else the prebuilt binary for this platform, architecture and Node ABI in
// prebuilds/. When none loads, the error says what was tried, why each failed (the dlopen
// error, the Node ABI it was built for) and how to build one that fits.

const fs = require('node:fs');
const path = require('node:path');

const packageRoot = path.join(__dirname, '..');
const runningAbi = Number(process.versions.modules);
const prebuildTag = `${process.platform}-${process.arch}-abi${runningAbi}`;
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

function prebuiltTags() {
  try {
    return fs.readdirSync(path.join(packageRoot, 'prebuilds')).sort();
  } catch {
    return [];
  }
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
      lines.push(`  - no prebuilt binary for ${process.platform}-${process.arch} and Node ABI ${runningAbi}` +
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
    { what: 'prebuilt', file: path.join(packageRoot, 'prebuilds', prebuildTag, `${name}.node`), builtFor: () => runningAbi },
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

module.exports = { loadAddon, addonFile, prebuildTag, packageRoot };
