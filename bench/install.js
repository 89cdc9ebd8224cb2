'use strict';

// What a user's install costs: the packed tarball's size, and the time of `npm install` of it
// into an empty project, with the prebuilt binary and with --build-from-source, alternating
// within each round so that a noisy machine affects both alike. Needs the prebuilt binary
// for the running Node.js (npm run prebuild) and nan in npm's cache (any npm ci of this clone
// puts it there).
//   node bench/install.js [--rounds N]        (default 5; medians are printed)
// Under `taskset -c 0,1` it shows what a 2-core machine takes: the build uses every core it has.

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { prebuiltDir } = require('../lib/native.js');
const { median } = require('./figures.js');

const repoRoot = path.join(__dirname, '..');
const argv = process.argv.slice(2);
const rounds = argv.includes('--rounds') ? Number(argv[argv.indexOf('--rounds') + 1]) : 5;
const npmCli = process.env.npm_execpath ||
  fs.realpathSync(execFileSync('sh', ['-c', 'command -v npm'], { encoding: 'utf8' }).trim());

// npm's own variables of an `npm run` around this would reach the inner npm as its settings.
const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !/^npm_/i.test(name)));

function npm(args, cwd) {
  return execFileSync(process.execPath, [npmCli, ...args], { cwd, env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}


if (!fs.existsSync(path.join(prebuiltDir, 'Glimmark.node'))) {
  console.error(`no prebuilt binary in ${path.relative(repoRoot, prebuiltDir)}: run npm run prebuild first`);
  process.exit(1);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-install-bench-'));
try {
  const [packed] = JSON.parse(npm(['pack', '--pack-destination', work, '--ignore-scripts', '--json'], repoRoot));
  const tarball = path.join(work, packed.filename);
  console.log(`tarball: ${(packed.size / 1e6).toFixed(2)} MB packed, ${(packed.unpackedSize / 1e6).toFixed(2)} MB unpacked, ` +
    `${packed.entryCount} files`);
  // What of that the prebuilt binaries are, unpacked: the part each platform holds once, and each
  // ABI's add-ons.
  const parts = new Map();
  for (const { path: file, size } of packed.files) {
    const match = /^prebuilds\/([^/]+)\/(?:(abi\d+)\/)?/.exec(file);
    if (!match) continue;
    const part = match[2] ? `${match[1]}/${match[2]}` : `${match[1]} (shared)`;
    parts.set(part, (parts.get(part) || 0) + size);
  }
  for (const [part, size] of [...parts].sort()) console.log(`  prebuilds/${part.padEnd(24)} ${(size / 1e6).toFixed(2)} MB`);

  const kinds = { prebuilt: [], 'from source': [] };
  let project = 0;
  function install(kind) {
    const app = path.join(work, `app-${project++}`);
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), '{ "name": "app", "private": true }\n');
    // --omit=optional: better-sqlite3, the command's optional dependency, builds itself from
    // source wherever its own download is not reachable, which would swamp both figures alike.
    const extra = ['--omit=optional', ...(kind === 'prebuilt' ? [] : ['--build-from-source'])];
    const start = process.hrtime.bigint();
    npm(['install', '--prefer-offline', '--no-audit', '--no-fund', tarball, ...extra], app);
    kinds[kind].push(Number(process.hrtime.bigint() - start) / 1e9);
    const built = fs.existsSync(path.join(app, 'node_modules', 'glimmark', 'build', 'Release', 'Glimmark.node'));
    if (built !== (kind !== 'prebuilt')) throw new Error(`the ${kind} install did not take the path asked for`);
    fs.rmSync(app, { recursive: true, force: true });
  }
  for (let round = 0; round < rounds; round++) {
    const order = round % 2 ? ['from source', 'prebuilt'] : ['prebuilt', 'from source'];
    for (const kind of order) install(kind);
  }
  const prebuilt = median(kinds.prebuilt);
  const source = median(kinds['from source']);
  console.log(`npm install of the tarball, median of ${rounds} (${os.availableParallelism()} processors):`);
  console.log(`  prebuilt binary      ${prebuilt.toFixed(2)} s`);
  console.log(`  --build-from-source  ${source.toFixed(2)} s  (${(source / prebuilt).toFixed(1)} x the prebuilt)`);
} finally {
  fs.rmSync(work, { recursive: true, force: true });
}
