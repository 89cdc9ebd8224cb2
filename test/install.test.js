'use strict';

// The install paths: the packed tarball with its prebuilt binaries in a project of its own, on a
// system where no compiler is on PATH and pkg-config finds no image library, under every Node.js
// it has add-ons for, with its install step and without; the preflight that stops a build from
// source that cannot succeed; the loader's word when no add-on loads; and the one list of image
// libraries, which the build and the docs take theirs from.

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { describe, test, before } = require('node:test');

const { compatTable, repoRoot, scratchDir } = require('./support');
const { platformTag, abiTag } = require('../lib/native.js');
const { readLibraries, markdownTable, tableInText, TABLE_HEADER } = require('../install/libraries.js');

const platformDir = path.join(repoRoot, 'prebuilds', platformTag);
const manifestFile = path.join(platformDir, 'manifest.json');
const manifest = fs.existsSync(manifestFile) ? JSON.parse(fs.readFileSync(manifestFile, 'utf8')) : undefined;
// CI makes the prebuilt binaries before the tests (npm run prebuild); elsewhere, without them,
// the tarball tests have nothing to install.
const skipPrebuilt = !manifest && !process.env.CI && `no prebuilt binaries in prebuilds/${platformTag} (npm run prebuild)`;

// The Node.js programs to install and load the package with: this one, and one for each other
// ABI the package has add-ons for, from the node-linux-<arch> packages that CI unpacks into
// build-node/<platform>-<arch>/ (scripts/prebuild.js --fetch; GLIMMARK_NODES names another folder).
function nodesToTest() {
  const nodes = new Map([[Number(process.versions.modules), { version: process.version, program: process.execPath }]]);
  const dir = path.join(path.resolve(process.env.GLIMMARK_NODES || path.join(repoRoot, 'build-node')), platformTag);
  const folders = fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
  for (const folder of folders) {
    const program = path.join(dir, folder, 'bin', 'node');
    if (!fs.existsSync(program)) continue;
    const [version, abi] = execFileSync(program, ['-p', 'process.version + " " + process.versions.modules'], { encoding: 'utf8' })
      .trim().split(' ');
    if (!nodes.has(Number(abi))) nodes.set(Number(abi), { version, program });
  }
  const abis = manifest ? manifest.abis.map(({ abi }) => abi) : [];
  return [...nodes].filter(([abi]) => abis.includes(abi)).sort(([a], [b]) => a - b).map(([abi, node]) => ({ abi, ...node }));
}

// Libraries that the prebuilt binary takes from the system: glibc's, libstdc++ and libgcc_s.
const SYSTEM_LIBRARY = /^(libc|libm|libmvec|libpthread|libdl|librt|libstdc\+\+|libgcc_s)\.so(\.|$)/;

const npmCli = process.env.npm_execpath ||
  fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());

// The environment without npm's own variables (a run under `npm test` has many), so that the
// npm started here reads only its usual configuration.
function cleanEnv(extra) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));
  for (const name of ['CC', 'CXX', 'PYTHON', 'LD_LIBRARY_PATH']) delete env[name];
  return { ...env, ...extra };
}

// A folder of programs with only node (and sh, which npm runs scripts with) in it, to stand for
// PATH on a system without a compiler, make, python3 or pkg-config.
function bareBin(dir, node = process.execPath, ...more) {
  fs.mkdirSync(dir);
  for (const program of ['node', 'sh', ...more]) {
    const found = program === 'node' ? node : execFileSync('sh', ['-c', `command -v ${program}`], { encoding: 'utf8' }).trim();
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

describe('the packed tarball with its prebuilt binaries', { skip: skipPrebuilt }, () => {
  const nodes = nodesToTest();
  const rows = compatTable();
  let work;
  let tarball;
  let sourceHashes;
  let projects = 0;

  // A project of its own with the tarball installed by npm under `node`, with no compiler on PATH
  // and pkg-config pointed at an empty folder; nan, the one dependency, comes from npm's cache
  // when it is there. --foreground-scripts shows the install step's own lines.
  function install(node, ...options) {
    const app = path.join(work, `app-${projects++}`);
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
    const bin = bareBin(path.join(app, '.bin'), node.program);
    const emptyPkgConfig = fs.mkdtempSync(path.join(work, 'pkgconfig-'));
    const output = execFileSync(node.program, [npmCli, 'install', '--prefer-offline', '--no-audit', '--no-fund',
      '--foreground-scripts', ...options, tarball], {
      cwd: app,
      encoding: 'utf8',
      env: cleanEnv({ PATH: bin, PKG_CONFIG_LIBDIR: emptyPkgConfig, PKG_CONFIG_PATH: emptyPkgConfig }),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    return { app, bin, output, installed: path.join(app, 'node_modules', 'glimmark') };
  }

  // Every compat row hashed through both add-ons under `node` in the installed package; the
  // files the loader took them from.
  function hashInstalled(node, { app, bin, installed }) {
    const script = `
      const files = JSON.parse(require('node:fs').readFileSync(0, 'utf8'));
      const glimmark = require('glimmark');
      const api = require(${JSON.stringify(path.join(installed, 'lib', 'binding.js'))});
      const { addonFile } = require(${JSON.stringify(path.join(installed, 'lib', 'native.js'))});
      const hashes = files.map((file) => [glimmark.imageHashSync(file), api.hashSync(file)]);
      console.log(JSON.stringify({ files: [addonFile('Glimmark'), addonFile('GlimmarkApi')], hashes }));`;
    return JSON.parse(execFileSync(node.program, ['-e', script], {
      cwd: app,
      input: JSON.stringify(rows.map((row) => row.file)),
      encoding: 'utf8',
      env: cleanEnv({ PATH: bin }),
      maxBuffer: 64 << 20,
    }));
  }

  function assertHashesAsSource(result) {
    const differing = rows
      .map((row, i) => ({ path: row.path, prebuilt: result.hashes[i], source: sourceHashes[i] }))
      .filter((entry) => JSON.stringify(entry.prebuilt) !== JSON.stringify(entry.source));
    assert.deepEqual(differing, []);
  }

  before(() => {
    assert.ok(manifest, `CI must make the prebuilt binaries first: npm run prebuild (prebuilds/${platformTag})`);
    work = scratchDir();
    const packed = execFileSync(process.execPath, [npmCli, 'pack', '--pack-destination', work, '--ignore-scripts', '--json'],
      { cwd: repoRoot, encoding: 'utf8', env: cleanEnv(), stdio: ['ignore', 'pipe', 'pipe'] });
    tarball = path.join(work, JSON.parse(packed)[0].filename);
    const glimmark = require('..');
    const api = require('../lib/binding.js');
    sourceHashes = rows.map((row) => [glimmark.imageHashSync(row.file), api.hashSync(row.file)]);
    assert.ok(rows.length > 0 && sourceHashes.some(([hash]) => hash !== '0'), 'the rows were hashed');
  });

  test('CI has a Node.js for every ABI the package has add-ons for, and docs/install.md lists those ABIs for this platform',
    { skip: !process.env.CI && 'only CI fetches them all' }, () => {
      const abis = manifest.abis.map(({ abi }) => abi);
      assert.deepEqual(nodes.map(({ abi }) => abi), abis);
      const docs = fs.readFileSync(path.join(repoRoot, 'docs', 'install.md'), 'utf8');
      const table = /<!-- prebuilt:begin -->\n([^]*?)<!-- prebuilt:end -->/.exec(docs);
      assert.ok(table, 'docs/install.md has no <!-- prebuilt:begin --> ... <!-- prebuilt:end --> table');
      const listed = table[1].split('\n').slice(2).filter(Boolean).map((row) => row.split('|').map((cell) => cell.trim()))
        .map((cells) => ({ abi: Number(cells[3]), folder: cells[4] }))
        .filter(({ folder }) => folder.startsWith(`\`prebuilds/${platformTag}/`));
      assert.deepEqual(listed, abis.map((abi) => ({ abi, folder: `\`prebuilds/${platformTag}/${abiTag(abi)}/\`` })));
    });

  for (const node of nodes) {
    const prebuilt = (installed) => ['Glimmark.node', 'GlimmarkApi.node']
      .map((name) => path.join(installed, 'prebuilds', platformTag, abiTag(node.abi), name));

    test(`under Node.js ${node.version} (ABI ${node.abi}), installs without a compiler or any image library and hashes every compat row as the source build does`, () => {
      const project = install(node);
      assert.match(project.output, new RegExp(`using the prebuilt binary for ${platformTag} and Node ABI ${node.abi} ` +
        `\\(prebuilds/${platformTag}/${abiTag(node.abi)}\\)`));
      assert.equal(fs.existsSync(path.join(project.installed, 'build')), false, 'nothing was built from source');
      const result = hashInstalled(node, project);
      assert.deepEqual(result.files, prebuilt(project.installed));
      assertHashesAsSource(result);
    });

    test(`under Node.js ${node.version} (ABI ${node.abi}), installed with --ignore-scripts, loads its prebuilt add-ons and hashes every compat row`, () => {
      const project = install(node, '--ignore-scripts');
      assert.doesNotMatch(project.output, /glimmark:/, 'the install step did not run');
      const result = hashInstalled(node, project);
      assert.deepEqual(result.files, prebuilt(project.installed));
      assertHashesAsSource(result);
    });
  }

  describe('the installed package', () => {
    let installed;
    let dir;
    before(() => {
      installed = install(nodes[0], '--ignore-scripts').installed;
      dir = path.join(installed, 'prebuilds', platformTag);
    });

    test('holds the engine, lib/ and licenses/ once for its platform, and only add-ons in each abi<N>/', () => {
      const abis = manifest.abis.map(({ abi }) => abiTag(abi));
      assert.deepEqual(fs.readdirSync(dir).sort(), [...abis, manifest.engine, 'lib', 'licenses', 'manifest.json'].sort());
      for (const abi of abis) assert.deepEqual(fs.readdirSync(path.join(dir, abi)).sort(), ['Glimmark.node', 'GlimmarkApi.node'], abi);
    });

    test('ldd finds every library of every add-on but glibc, libstdc++ and libgcc_s inside the package, and the add-ons export no symbol', () => {
      for (const { abi, addons } of manifest.abis) {
        assert.deepEqual([...addons].sort(), ['Glimmark.node', 'GlimmarkApi.node']);
        for (const addon of addons) {
          const file = path.join(dir, abiTag(abi), addon);
          const libraries = lddLibraries(file);
          assert.ok(libraries.some(({ name }) => name.startsWith('libtiff.so')), `${file} links libtiff`);
          for (const { name, file: found } of libraries) {
            if (SYSTEM_LIBRARY.test(name)) continue;
            assert.ok(found && !path.relative(installed, found).startsWith('..'), `${abiTag(abi)}/${addon}: ${name} => ${found || 'not found'}`);
          }
          assert.deepEqual(dynamicSymbols(file), [], `${abiTag(abi)}/${addon} exports symbols`);
        }
      }
    });

    test('the add-ons of every ABI load the one engine library, which exports its own namespace alone', () => {
      const engine = path.join(dir, `libglimmark_engine.so.${require('../package.json').version}`);
      assert.equal(path.basename(engine), manifest.engine);
      for (const { abi, addons } of manifest.abis) {
        for (const addon of addons) {
          const found = lddLibraries(path.join(dir, abiTag(abi), addon)).filter(({ name }) => name.startsWith('libglimmark_engine.so'));
          assert.deepEqual(found.map(({ file }) => path.normalize(file)), [engine], `${abiTag(abi)}/${addon}`);
        }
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
});

describe('a build from source that cannot find its tools or libraries stops before node-gyp and names the Debian packages', () => {
  // Asked for with --build-from-source, and taken because the package's prebuilt binaries are
  // all for another Node ABI.
  const otherAbi = Number(process.versions.modules) + 9;
  const cases = [
    { name: 'when asked for', args: ['--build-from-source'], stdout: /^glimmark: building from source, as asked\.$/m },
    {
      name: 'when no prebuilt binary fits',
      args: [],
      manifest: { platform: process.platform, arch: process.arch, abis: [{ abi: otherAbi, dir: abiTag(otherAbi), addons: ['Glimmark.node'] }] },
      stdout: new RegExp(`^glimmark: building from source: there is no prebuilt binary for ${platformTag} and Node ABI ` +
        `${process.versions.modules} \\(it has ${otherAbi}\\)\\.$`, 'm'),
    },
  ];
  for (const { name, args, manifest: fake, stdout } of cases) {
    test(name, () => {
      // A copy of what the install step reads, so that a build that did start could not touch this clone.
      const dir = scratchDir();
      for (const file of ['package.json', 'binding.gyp', 'install/install.js', 'install/preflight.js', 'install/libraries.js',
        'install/libraries.tsv', 'lib/native.js']) {
        fs.mkdirSync(path.join(dir, path.dirname(file)), { recursive: true });
        fs.copyFileSync(path.join(repoRoot, file), path.join(dir, file));
      }
      if (fake) {
        fs.mkdirSync(path.join(dir, 'prebuilds', platformTag, abiTag(otherAbi)), { recursive: true });
        fs.writeFileSync(path.join(dir, 'prebuilds', platformTag, 'manifest.json'), JSON.stringify(fake));
      }
      // pkg-config finds a stand-in for every library of the list but giflib's and libtiff's.
      const pc = path.join(dir, 'pkgconfig');
      fs.mkdirSync(pc);
      const modules = readLibraries().map(({ module }) => module);
      assert.ok(modules.includes('libgif') && modules.includes('libtiff-4'), modules.join(' '));
      for (const module of modules.filter((name) => name !== 'libgif' && name !== 'libtiff-4')) {
        fs.writeFileSync(path.join(pc, `${module}.pc`), `Name: ${module}\nDescription: stand-in\nVersion: 1.0\nLibs:\nCflags:\n`);
      }
      const result = spawnSync(process.execPath, [path.join(dir, 'install', 'install.js'), ...args], {
        cwd: dir,
        encoding: 'utf8',
        env: cleanEnv({ PATH: bareBin(path.join(dir, 'bin'), process.execPath, 'pkg-config'), PKG_CONFIG_LIBDIR: pc, PKG_CONFIG_PATH: '' }),
      });
      assert.equal(result.status, 1, result.stderr);
      assert.match(result.stdout, stdout);
      assert.match(result.stderr, /^glimmark: cannot build the add-on from source: g\+\+, make and python3 are not on PATH, pkg-config finds no libgif and libtiff-4\.$/m);
      assert.match(result.stderr, /^ {4}apt-get install -y g\+\+ make python3 libgif-dev libtiff-dev$/m);
      assert.doesNotMatch(result.stdout + result.stderr, /gyp/);
      assert.equal(fs.existsSync(path.join(dir, 'build')), false);
    });
  }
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
  fs.mkdirSync(path.join(dir, 'prebuilds', platformTag, abiTag(otherAbi)), { recursive: true });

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
      `(the package has prebuilt binaries for: ${platformTag}/${abiTag(otherAbi)})`);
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
