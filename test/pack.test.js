'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { repoRoot } = require('./support');

function packedFiles() {
  const npm = process.env.npm_execpath ? [process.execPath, process.env.npm_execpath] : ['npm'];
  const output = execFileSync(npm[0], [...npm.slice(1), 'pack', '--dry-run', '--json', '--ignore-scripts'], {
    cwd: repoRoot,
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const [report] = JSON.parse(output);
  return new Map(report.files.map((file) => [file.path, file]));
}

function sourcesUnder(dir) {
  return fs.readdirSync(path.join(repoRoot, dir), { recursive: true })
    .map((name) => path.posix.join(dir, name.split(path.sep).join('/')))
    .filter((name) => /\.(cc|h|js|exports|tsv)$/.test(name));
}

// Every file under `dir`, as the package lists them.
function filesUnder(dir) {
  return fs.readdirSync(path.join(repoRoot, dir), { recursive: true })
    .map((name) => path.posix.join(dir, name.split(path.sep).join('/')))
    .filter((name) => fs.statSync(path.join(repoRoot, name)).isFile());
}

// Every file of the prebuilt binaries made here (npm run prebuild), none when there are none.
function prebuiltFiles() {
  const dir = path.join(repoRoot, 'prebuilds');
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true })
    .map((name) => path.posix.join('prebuilds', name.split(path.sep).join('/')))
    .filter((name) => fs.statSync(path.join(repoRoot, name)).isFile());
}

test('npm pack ships what an install needs and the examples, and no tests, fixtures or benchmarks', () => {
  const files = packedFiles();
  const pkg = JSON.parse(fs.readFileSync(path.join(repoRoot, 'package.json'), 'utf8'));
  const entryPoints = [
    pkg.main,
    pkg.types,
    ...Object.values(pkg.bin),
    ...Object.values(pkg.exports).flatMap((target) => (typeof target === 'string' ? [target] : Object.values(target))),
  ].map((file) => path.posix.normalize(file));
  const needed = ['package.json', 'README.md', 'LICENSE', 'binding.gyp', ...entryPoints, ...sourcesUnder('src'), ...sourcesUnder('lib'),
    ...sourcesUnder('cli'), ...sourcesUnder('install'), ...filesUnder('examples'), ...prebuiltFiles()];
  for (const file of needed) assert.ok(files.has(file), `${file} is missing from the package`);

  const unwanted = [...files.keys()].filter((file) =>
    /^(test|bench|fuzz|build[^/]*|node_modules|scripts|\.ci)\//.test(file) || /(^|\/)fixtures?\//.test(file));
  assert.deepEqual(unwanted, []);
  assert.ok(files.get('bin/glimmark').mode & 0o111, 'bin/glimmark is executable');
});
