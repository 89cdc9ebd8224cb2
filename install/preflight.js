'use strict';

// Checks, before node-gyp starts, that a build from source has what binding.gyp needs: the
// programs node-gyp runs, and every library of the list (libraries.tsv) that binding.gyp asks
// pkg-config for. Without this, a missing library ends the build in pkg-config's "Package ... not
// found" lines and a gyp stack trace that names no package to install. Run alone
// (`node install/preflight.js`), it exits 1 with that advice when something is missing.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { readLibraries } = require('./libraries.js');

function onPath(program) {
  if (program.includes('/')) return isExecutable(program);
  return (process.env.PATH || '').split(path.delimiter).some((dir) => dir !== '' && isExecutable(path.join(dir, program)));
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The programs a build from source runs, each with the Debian package that brings it. CXX and
// PYTHON (or npm's python setting) name others in their place, as they do for node-gyp.
function buildPrograms() {
  const compiler = (process.env.CXX || 'g++').trim().split(/\s+/)[0];
  const programs = [
    { program: compiler, debian: compiler === 'g++' ? 'g++' : undefined },
    { program: 'make', debian: 'make' },
    { program: 'pkg-config', debian: 'pkg-config' },
  ];
  if (!process.env.PYTHON && !process.env.npm_config_python) programs.push({ program: 'python3', debian: 'python3' });
  return programs;
}

// What a build from source lacks here: { programs, modules, packages } (empty lists when nothing).
function checkBuild(libraries = readLibraries()) {
  const programs = buildPrograms().filter(({ program }) => !onPath(program));
  const havePkgConfig = !programs.some(({ program }) => program === 'pkg-config');
  // Without pkg-config no library can be looked up; every one then counts as missing, and
  // apt-get passes over the packages that are installed already.
  const missing = libraries.filter(({ module }) =>
    !havePkgConfig || spawnSync('pkg-config', ['--exists', module], { stdio: 'ignore' }).status !== 0);
  const packages = [...new Set([
    ...programs.map(({ debian }) => debian),
    ...missing.map(({ debian }) => debian),
  ].filter(Boolean))];
  return { programs: programs.map(({ program }) => program), modules: missing.map(({ module }) => module), packages, havePkgConfig };
}

// One paragraph that says what is missing and the apt-get line that installs it; undefined
// when nothing is.
function missingMessage(check) {
  if (check.programs.length === 0 && check.modules.length === 0) return undefined;
  const what = [];
  if (check.programs.length) what.push(`${list(check.programs)} ${check.programs.length === 1 ? 'is' : 'are'} not on PATH`);
  if (check.modules.length) {
    what.push(check.havePkgConfig
      ? `pkg-config finds no ${list(check.modules)}`
      : `so ${list(check.modules)} cannot be looked up`);
  }
  return [
    `glimmark: cannot build the add-on from source: ${what.join(', ')}.`,
    'On Debian or Ubuntu, install what is missing as root (after `apt-get update` on a new machine) with',
    '',
    `    apt-get install -y ${check.packages.join(' ')}`,
    '',
    'and run the install again. On other systems, install the same tools and the development files of the same' +
      ' libraries; pkg-config must find them (PKG_CONFIG_PATH).',
  ].join('\n');
}

function list(items) {
  return items.length < 2 ? items.join('') : `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
}

module.exports = { checkBuild, missingMessage };

if (require.main === module) {
  const message = missingMessage(checkBuild());
  if (message) {
    console.error(message);
    process.exitCode = 1;
  }
}
