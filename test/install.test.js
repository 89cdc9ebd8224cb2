'use strict';

// The install paths: the packed tarball with its prebuilt binary in a project of its own, on a
// system where no compiler is on PATH and pkg-config finds no image library; the preflight that
// stops a build from source that cannot succeed; the loader's word when no add-on loads; and the
// one list of image libraries, which the build and the docs take theirs from.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before } = require('node:test');

const { compatTable, repoRoot, scratchDir } = require('./support');
const { prebuildTag } = require('../lib/native.js');
const { readLibraries, markdownTable, tableInText, TABLE_HEADER } = require('../install/libraries.js');

const prebuiltDir = path.join(repoRoot, 'prebuilds', prebuildTag);
const hasPrebuilt = fs.existsSync(path.join(prebuiltDir, 'manifest.json'));
// CI makes the prebuilt binary before the tests (npm run prebuild); elsewhere, without one,
// the tarball tests have nothing to install.
const skipPrebuilt = !hasPrebuilt && !process.env.CI && `no prebuilt binary in prebuilds/${prebuildTag} (npm run prebuild)`;

// Libraries that the prebuilt binary takes from the system: glibc's, libstdc++ and libgcc_s.
const SYSTEM_LIBRARY = /^(libc|libm|libmvec|libpthread|libdl|librt|libstdc\+\+|libgcc_s)\.so(\.|$)/;

// npm's own script, run with this node: the npm started here must not need PATH to find node.
const npm = [process.execPath, process.env.npm_execpath ||
  fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim())];

// The environment without npm's own variables (a run under `npm test` has many), so that the
// npm started here reads only its usual configuration.
function cleanEnv(extra) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  for (const name of ['CC', 'CXX', 'PYTHON', 'LD_LIBRARY_PATH']) delete env[name];
  return { ...env, ...extra };
}

// A folder of programs with only node (and sh, which npm runs scripts with) in it, to stand for
// PATH on a system without a compiler, make, python3 or pkg-config.
function bareBin(dir, ...more) {
  fs.mkdirSync(dir);
  for (const program of ['node', 'sh', ...more]) {
    const found = program === 'node' ? process.execPath : execFileSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).trim();
    fs.symlinkSync(found, path.join(dir, program));
  }
  return dir;
}

// The names (demangled) of the symbols a shared object defines for others.
function dynamicSymbols(file) {
  return execFileSync('nm', ['-D', '-C', '--defined-only', '--format=posix', file], { encoding: 'utf8' })
    .split('\n').filter((line) => line.trim() !== '').map((line) => line.replace(/ [A-Za-z] [0-9a-f]*( [0-9a-f]+)?$/, ''));
}

function lddLibraries(binary) {
  return execFileSync('ldd', [binary], { encoding: 'utf8' }).split('\n')
    .map((line) => /^\s*(\S+)\s+=>\s+(?:not found|(.*?)\s+\(0x[0-9a-f]+\))\s*$/.exec(line))
    .filter(Boolean)
    .map(([, name, file]) => ({ name, file }));
}

describe('the packed tarball with its prebuilt binary', { skip: skipPrebuilt }, () => {
  let work;
  let installed;
  let installOutput;

  before(() => {
    assert.ok(hasPrebuilt, `CI must make the prebuilt binary first: npm run prebuild (prebuilds/${prebuildTag})`);
    work = scratchDir();
    const packed = execFileSync(npm[0], [...npm.slice(1), 'pack', '--pack-destination', work, '--ignore-scripts', '--json'],
      { cwd: repoRoot, encoding: 'utf8', env: cleanEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    const tarball = path.join(work, JSON.parse(packed)[0].filename);
    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
    const emptyPkgConfig = fs.mkdtempSync(path.join(work, 'pkgconfig-'));
    // --foreground-scripts shows the install step's own lines; nan, the one dependency, comes
    // from npm's cache when it is there.
    installOutput = execFileSync(npm[0], [...npm.slice(1), 'install', '--prefer-offline', '--no-audit', '--no-fund',
      '--foreground-scripts', tarball], {
      cwd: app,
      encoding: 'utf8',
      env: cleanEnv({ PATH: bareBin(path.join(work, 'bin')), PKG_CONFIG_LIBDIR: emptyPkgConfig, PKG_CONFIG_PATH: emptyPkgConfig }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    installed = path.join(app, 'node_modules', 'glimmark');
  });

  test('installs without a compiler or any image library for pkg-config and hashes every compat row as the source build does', () => {
    assert.match(installOutput, new RegExp(`using the prebuilt binary for ${prebuildTag}`));
    assert.equal(fs.existsSync(path.join(installed, 'build')), false, 'nothing was built from source');

    const rows = compatTable();
    const script = `
      const files = JSON.parse(require('node:fs').readFileSync(0, 'utf8'));
      const glimmark = require('glimmark');
      const api = require(${JSON.stringify(path.join(installed, 'lib', 'binding.js'))});
      const { addonFile } = require(${JSON.stringify(path.join(installed, 'lib', 'native.js'))});
      const hashes = files.map((file) => [glimmark.imageHashSync(file), api.hashSync(file)]);
      console.log(JSON.stringify({ files: [addonFile('Glimmark'), addonFile('GlimmarkApi')], hashes }));`;
    const output = execFileSync(process.execPath, ['-e', script], {
      cwd: path.dirname(path.dirname(installed)),
      input: JSON.stringify(rows.map((row) => row.file)),
      encoding: 'utf8',
      env: cleanEnv({ PATH: path.join(work, 'bin') }),
      maxBuffer: 64 << 20,
    });
    const result = JSON.parse(output);
    assert.deepEqual(result.files, ['Glimmark.node', 'GlimmarkApi.node'].map((name) => path.join(installed, 'prebuilds', prebuildTag, name)));

    const glimmark = require('..');
    const api = require('../lib/binding.js');
    const differing = rows
      .map((row, i) => ({ path: row.path, prebuilt: result.hashes[i], source: [glimmark.imageHashSync(row.file), api.hashSync(row.file)] }))
      .filter((entry) => JSON.stringify(entry.prebuilt) !== JSON.stringify(entry.source));
    assert.deepEqual(differing, []);
    assert.ok(rows.length > 0 && result.hashes.some(([hash]) => hash !== '0'), 'the rows were hashed');
  });

  test('ldd finds every library but glibc, libstdc++ and libgcc_s inside the installed package, and the add-ons export no symbol', () => {
    const dir = path.join(installed, 'prebuilds', prebuildTag);
    const addons = fs.readdirSync(dir).filter((name) => name.endsWith('.node'));
    assert.deepEqual(addons.sort(), ['Glimmark.node', 'GlimmarkApi.node']);
    for (const addon of addons) {
      const libraries = lddLibraries(path.join(dir, addon));
      assert.ok(libraries.some(({ name }) => name.startsWith('libtiff.so')), `${addon} links libtiff`);
      for (const { name, file } of libraries) {
        if (SYSTEM_LIBRARY.test(name)) continue;
        assert.ok(file && !path.relative(installed, file).startsWith('..'), `${addon}: ${name} => ${file || 'not found'}`);
      }
      assert.deepEqual(dynamicSymbols(path.join(dir, addon)), [], `${addon} exports symbols`);
    }
  });

  test('both add-ons load the one engine library beside them, which exports its own namespace alone', () => {
    const dir = path.join(installed, 'prebuilds', prebuildTag);
    const engines = fs.readdirSync(dir, { recursive: true }).filter((name) => path.basename(name).startsWith('libglimmark_engine.so'));
    assert.deepEqual(engines, [`libglimmark_engine.so.${require('../package.json').version}`]);
    const engine = path.join(dir, engines[0]);
    for (const addon of ['Glimmark.node', 'GlimmarkApi.node']) {
      const found = lddLibraries(path.join(dir, addon)).filter(({ name }) => name.startsWith('libglimmark_engine.so'));
      assert.deepEqual(found.map(({ file }) => file), [engine], addon);
    }
    const exported = dynamicSymbols(engine);
    assert.ok(exported.some((symbol) => symbol.startsWith('glimmark::hashFile(')), 'the engine exports its functions');
    assert.deepEqual(exported.filter((symbol) => !symbol.startsWith('glimmark::')), []);
    // Its own references bind to its own definitions, whatever else the process holds.
    assert.match(execFileSync('readelf', ['-d', engine], { encoding: 'utf8' }), /\(SYMBOLIC\)/);
  });

  test('nothing in the installed package holds a path of this machine', () => {
    const offending = fs.readdirSync(installed, { recursive: true })
      .map((name) => path.join(installed, name))
      .filter((file) => fs.statSync(file).isFile() && fs.readFileSync(file).includes(repoRoot));
    assert.deepEqual(offending, []);
  });
});

test('a build from source that cannot find its tools or libraries stops before node-gyp and names the Debian packages', () => {
  // A copy of what the install step reads, so that a build that did start could not touch this clone.
  const dir = scratchDir();
  for (const file of ['package.json', 'binding.gyp', 'install/install.js', 'install/preflight.js', 'install/libraries.js',
    'install/libraries.tsv', 'lib/native.js']) {
    fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
    fs.copyFileSync(path.join(repoRoot, file), path.join(dir, file));
  }
  // pkg-config finds a stand-in for every library of the list but giflib's and libtiff's.
  const pc = path.join(dir, 'pkgconfig');
  fs.mkdirSync(pc);
  const modules = readLibraries().map(({ module }) => module);
  assert.ok(modules.includes('libgif') && modules.includes('libtiff-4'), modules.join(' '));
  for (const module of modules.filter((name) => name !== 'libgif' && name !== 'libtiff-4')) {
    fs.writeFileSync(path.join(pc, `${module}.pc`), `Name: ${module}\nDescription: stand-in\nVersion: 1.0\nLibs:\nCflags:\n`);
  }
  const result = spawnSync(process.execPath, [path.join(dir, 'install', 'install.js'), '--build-from-source'], {
    cwd: dir,
    encoding: 'utf8',
    env: cleanEnv({ PATH: bareBin(path.join(dir, 'bin'), 'pkg-config'), PKG_CONFIG_LIBDIR: pc, PKG_CONFIG_PATH: '' }),
  });
  assert.equal(result.status, 1, result.stderr);
  assert.match(result.stderr, /^glimmark: cannot build the add-on from source: g\+\+, make and python3 are not on PATH, pkg-config finds no libgif and libtiff-4\.$/m);
  assert.match(result.stderr, /^ {4}apt-get install -y g\+\+ make python3 libgif-dev libtiff-dev$/m);
  assert.doesNotMatch(result.stdout + result.stderr, /gyp/);
  assert.equal(fs.existsSync(path.join(dir, 'build')), false);
});

test('when no add-on loads, the loader says what it tried, why each failed, and how to rebuild', () => {
  // A package whose build from source is for another Node ABI and is no shared object at all,
  // and whose only prebuilt binaries are for that other ABI.
  const dir = scratchDir();
  const otherAbi = Number(process.versions.modules) - 7;
  fs.mkdirSync(path.join(dir, 'lib'));
  fs.copyFileSync(path.join(repoRoot, 'lib', 'native.js'), path.join(dir, 'lib', 'native.js'));
  fs.mkdirSync(path.join(dir, 'build', 'Release'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'build', 'config.gypi'), `# node-gyp's\n{ "variables": { "node_module_version": ${otherAbi} } }\n`);
  fs.writeFileSync(path.join(dir, 'build', 'Release', 'Glimmark.node'), 'not a shared object\n');
  fs.mkdirSync(path.join(dir, 'prebuilds', `${process.platform}-${process.arch}-abi${otherAbi}`), { recursive: true });

  const { loadAddon } = require(path.join(dir, 'lib', 'native.js'));
  assert.throws(() => loadAddon('Glimmark'), (error) => {
    const abi = process.versions.modules;
    const built = path.join(dir, 'build', 'Release', 'Glimmark.node');
    const lines = error.message.split('\n');
    assert.equal(error.code, 'ERR_GLIMMARK_NO_ADDON');
    assert.equal(error.cause.code, 'ERR_DLOPEN_FAILED');
    assert.equal(lines[0], `glimmark: cannot load its native add-on Glimmark.node into Node.js ${process.version} (${process.platform}-${process.arch}, Node ABI ${abi}).`);
    assert.equal(lines[1], `  - ${built} (built from source for Node ABI ${otherAbi}, not ${abi}) does not load: ${error.cause.message.split('\n')[0]}`);
    assert.equal(lines[2], `  - no prebuilt binary for ${process.platform}-${process.arch} and Node ABI ${abi} ` +
      `(the package has prebuilt binaries for: ${process.platform}-${process.arch}-abi${otherAbi})`);
    assert.match(lines[3], /run `npm rebuild glimmark --build-from-source` in the project that depends on glimmark/);
    return true;
  });
});

describe('the one list of image libraries', () => {
  test('is what binding.gyp asks pkg-config for', () => {
    const modules = readLibraries().map(({ module }) => module);
    assert.ok(modules.length > 0 && new Set(modules).size === modules.length, modules.join(' '));
    // What binding.gyp asks pkg-config for, as node-gyp's configure step expands it.
    const gyp = fs.readFileSync(path.join(repoRoot, 'binding.gyp'), 'utf8');
    const command = /"image_libs":\s*"<!\((.*)\)"/.exec(gyp)[1].replace(/\\"/g, '"');
    assert.equal(execFileSync('sh', ['-c', command], { cwd: repoRoot, encoding: 'utf8' }).trim(), modules.join(' '));
  });

  test('a line without its three columns is refused with its line number', () => {
    const file = path.join(scratchDir(), 'libraries.tsv');
    fs.writeFileSync(file, '# a comment\nlibjpeg\tlibjpeg-dev\tJPEG\n\nlibpng libpng-dev PNG\n');
    assert.throws(() => readLibraries(file), new RegExp(`^Error: ${file}:4: expected a pkg-config module`));
  });

  const docs = path.join(repoRoot, 'docs', 'install.md');
  test('docs/install.md holds the table of the list', { skip: !fs.existsSync(docs) && 'no docs/install.md yet' }, () => {
    const table = tableInText(fs.readFileSync(docs, 'utf8'));
    assert.ok(table, 'docs/install.md has no <!-- libraries:begin --> ... <!-- libraries:end --> table');
    const expected = [TABLE_HEADER, ...readLibraries().map(({ module, debian, purpose }) => [module, debian, purpose])];
    assert.deepEqual(table, expected, `write it again with: node install/libraries.js --markdown\n${markdownTable()}`);
  });
});
