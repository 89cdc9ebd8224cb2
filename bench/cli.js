'use strict';
// The command on a photo library (`npm run bench`, or alone):
//
//   node bench/cli.js [--rounds N] [--copies N] [--keep]
//
// Generates a tree of at least 10,000 files from the compat images (compat fixtures from
// test/fixtures/compat, or GLIMMARK_COMPAT_DIR): copies, hard links to them, smaller variants made by
// the engine's own thumbnails (near-duplicates of their originals), and sidecar files that are no
// image. On it, each round: `glimmark similar` with a new cache (the first run), the same again (the
// second run, from the cache), each a fresh process at the default job count with its peak resident
// size; then the HTML report, its bytes per image, and how soon it opens in headless Chromium. Apart:
// `similar` on --copies (20,000) copies of one small image. Figures are medians over the rounds,
// and the speed-up is the median of each round's own ratio.
//
// First, the command's start-up against `node -e 0`: --help, --version and a hash of one small
// file (with the cache, in a scratch folder, and without), each run in turn with the others,
// --startup-rounds (41) times; medians, and their ratios to node's own. `--startup` alone prints
// only that.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { glimmark, median, option } = require('./figures.js');

const rounds = option('--rounds', 3);
const startupRounds = option('--startup-rounds', 41);
const copyCount = option('--copies', 20000);
const keep = process.argv.includes('--keep');

const repoRoot = path.resolve(__dirname, '..');
const compatDir = process.env.GLIMMARK_COMPAT_DIR
  ? path.resolve(process.env.GLIMMARK_COMPAT_DIR)
  : path.join(repoRoot, 'test', 'fixtures', 'compat');
const bin = path.join(repoRoot, 'bin', 'glimmark');
const engine = { thumbnail: (...args) => require('../lib/engine.js').thumbnail(...args) };

function compatFiles() {
  const images = path.join(compatDir, 'images');
  return fs.readdirSync(images, { recursive: true })
    .map((name) => path.join(images, name))
    .filter((file) => fs.lstatSync(file).isFile());
}

const thumbnail = (file, side) => engine.thumbnail(file, { side, quality: 85 });

// The library: albums of copies, albums of hard links to the first of them, three albums of smaller
// variants, and sidecars beside some of the copies.
async function generateTree(root) {
  const files = compatFiles();
  let count = 0;
  const album = (name) => {
    const dir = path.join(root, name);
    fs.mkdirSync(dir, { recursive: true });
    return dir;
  };
  const flat = (file) => path.relative(path.join(compatDir, 'images'), file).replaceAll('/', '_');
  for (let a = 0; a < 7; a++) {
    const dir = album(`copies-${a}`);
    for (const file of files) {
      fs.copyFileSync(file, path.join(dir, flat(file)));
      count++;
      if (a === 0 && count % 3 === 0) {
        fs.writeFileSync(path.join(dir, `${flat(file)}.xmp`), '<x:xmpmeta xmlns:x="adobe:ns:meta/"/>\n');
        count++;
      }
    }
  }
  for (let a = 0; a < 4; a++) {
    const dir = album(`links-${a}`);
    for (const file of files) {
      fs.linkSync(path.join(root, 'copies-0', flat(file)), path.join(dir, flat(file)));
      count++;
    }
  }
  for (const side of [640, 320, 200]) {
    const dir = album(`variants-${side}`);
    for (const file of files) {
      const made = await thumbnail(file, side);
      if (!made) continue;
      fs.writeFileSync(path.join(dir, `${flat(file)}.jpg`), made.jpeg);
      count++;
    }
  }
  return count;
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (fs.existsSync(path.join(dir, name))) return path.join(dir, name);
    }
  }
  return null;
}

// How soon the report is usable, in milliseconds from navigation: the page parsed, its load event,
// and the last of the first screen's thumbnails loaded (taken from the images' own load events, since
// measuring from outside would lay the whole page out again and again).
async function openReport(browser, report) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.addInitScript(() => {
    window.thumbnailLoads = [];
    document.addEventListener('load', (event) => {
      if (event.target.tagName === 'IMG') window.thumbnailLoads.push({ at: performance.now(), onScreen: event.target.getBoundingClientRect().top < innerHeight });
    }, true);
  });
  await page.goto(pathToFileURL(report).href, { waitUntil: 'load', timeout: 120000 });
  await page.waitForTimeout(2000);
  const figures = await page.evaluate(() => {
    const [entry] = performance.getEntriesByType('navigation');
    const onScreen = window.thumbnailLoads.filter((load) => load.onScreen).map((load) => load.at);
    return {
      parsed: entry.domContentLoadedEventEnd,
      loaded: entry.loadEventEnd,
      firstScreen: Math.max(...onScreen),
      onScreen: onScreen.length,
      fetched: window.thumbnailLoads.length,
      height: document.documentElement.scrollHeight,
    };
  });
  await page.close();
  return figures;
}

function folderBytes(dir) {
  return fs.readdirSync(dir).reduce((sum, name) => sum + fs.statSync(path.join(dir, name)).size, 0);
}

// Wall time of one fresh process, in milliseconds.
function startTime(args, env) {
  const started = process.hrtime.bigint();
  const result = spawnSync(process.execPath, args, { encoding: 'utf8', env });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  if (result.status !== 0) throw new Error(`node ${args.join(' ')} failed: ${result.stderr}`);
  return ms;
}

function startup() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-start-'));
  const env = { ...process.env, XDG_CACHE_HOME: work };
  const small = path.join(repoRoot, 'examples', 'images', 'harbour-small.jpg');
  const runs = {
    'node -e 0': ['-e', '0'],
    'glimmark --help': [bin, '--help'],
    'glimmark --version': [bin, '--version'],
    'glimmark hash FILE': [bin, 'hash', small],
    'glimmark hash --no-cache FILE': [bin, 'hash', '--no-cache', small],
  };
  const times = Object.fromEntries(Object.keys(runs).map((name) => [name, []]));
  for (const args of Object.values(runs)) startTime(args, env); // the files in the page cache, the cache made
  for (let round = 0; round < startupRounds; round++) {
    for (const [name, args] of Object.entries(runs)) times[name].push(startTime(args, env));
  }
  fs.rmSync(work, { recursive: true, force: true });
  const base = median(times['node -e 0']);
  console.log(`\nStart-up, a fresh process each run, the five in turn, ${startupRounds} rounds (medians; hash FILE: one small JPEG)`);
  for (const name of Object.keys(runs)) {
    const ms = median(times[name]);
    console.log(`  ${name.padEnd(30)} ${ms.toFixed(1).padStart(6)} ms  ${(ms / base).toFixed(2)} x node -e 0`);
  }
}

async function main() {
  startup();
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'glimmark-bench-cli-'));
  const tree = path.join(work, 'library');
  // Made by a child of its own, so that this process stays small: a child forked from a large one
  // takes longer to start.
  const generated = spawnSync(process.execPath, [__filename, '--generate', tree], { encoding: 'utf8' });
  if (generated.status !== 0) throw new Error(`generating the library failed: ${generated.stderr}`);
  const made = Number(generated.stdout);
  console.log(`\nglimmark similar on a generated library of ${made.toLocaleString('en-US')} files (default jobs: ${os.availableParallelism()}), ${rounds} rounds, a fresh process each run`);

  const first = [];
  const second = [];
  const ratios = [];
  const report = [];
  let summary = '';
  for (let round = 0; round < rounds; round++) {
    const cache = path.join(work, `cache-${round}.sqlite`);
    const one = glimmark(['similar', '--cache', cache, tree]);
    const two = glimmark(['similar', '--cache', cache, tree]);
    if (one.stdout !== two.stdout) throw new Error('the second run printed other groups than the first');
    summary = one.stdout.trimEnd().split('\n').pop();
    first.push(one);
    second.push(two);
    ratios.push(one.seconds / two.seconds);
    const page = path.join(work, `report-${round}.html`);
    const withReport = glimmark(['similar', '--cache', cache, '--html', page, tree]);
    const shownImages = (fs.readFileSync(page, 'utf8').match(/<figure/g) || []).length;
    const bytes = fs.statSync(page).size + folderBytes(path.join(work, `report-${round}_files`));
    report.push({ page, seconds: withReport.seconds, peakMb: withReport.peakMb, images: shownImages, perImage: bytes / shownImages });
  }
  const chromium = findChromium();
  const browser = chromium
    ? await require('playwright-core').chromium.launch({ executablePath: chromium, args: process.getuid?.() === 0 ? ['--no-sandbox'] : [] })
    : null;
  if (browser) for (const entry of report) Object.assign(entry, await openReport(browser, entry.page));
  const seconds = (runs) => median(runs.map((run) => run.seconds));
  const peak = (runs) => median(runs.map((run) => run.peakMb));
  console.log(`  ${summary}`);
  console.log(`  first run (new cache):  median ${seconds(first).toFixed(2)} s, peak resident ${peak(first).toFixed(0)} MB`);
  console.log(`  second run (the cache): median ${seconds(second).toFixed(2)} s, peak resident ${peak(second).toFixed(0)} MB`);
  console.log(`  speed-up of the second run: median ${median(ratios).toFixed(1)}x`);
  const r = (key) => median(report.map((entry) => entry[key]));
  console.log(`  --html from the cache: median ${r('seconds').toFixed(2)} s, peak resident ${r('peakMb').toFixed(0)} MB; ${r('images').toLocaleString('en-US')} images, ` +
    `page and thumbnails ${(r('perImage') / 1024).toFixed(1)} KB per image`);
  if (browser) {
    console.log(`  the report in headless Chromium: parsed in ${r('parsed').toFixed(0)} ms, load event at ${r('loaded').toFixed(0)} ms, ` +
      `the first screen's ${r('onScreen')} thumbnails loaded at ${r('firstScreen').toFixed(0)} ms (${r('fetched')} fetched of ${r('images')}); ` +
      `page ${r('height').toLocaleString('en-US')} px tall`);
  } else {
    console.log('  (chromium not found: the report was not opened)');
  }

  if (browser) await browser.close();

  // Copies of one small image: one group of all of them.
  const copies = path.join(work, 'copies');
  fs.mkdirSync(copies);
  const small = path.join(repoRoot, 'examples', 'images', 'harbour-small.jpg');
  for (let i = 0; i < copyCount; i++) fs.copyFileSync(small, path.join(copies, `copy-${String(i).padStart(5, '0')}.jpg`));
  const copyRuns = [];
  for (let round = 0; round < rounds; round++) copyRuns.push(glimmark(['similar', '--cache', path.join(work, `copies-${round}.sqlite`), copies]));
  console.log(`\nglimmark similar on ${copyCount.toLocaleString('en-US')} copies of one small image (new cache each round)`);
  console.log(`  ${copyRuns[0].stdout.trimEnd().split('\n').pop()}`);
  console.log(`  median ${seconds(copyRuns).toFixed(2)} s, peak resident ${peak(copyRuns).toFixed(0)} MB`);

  // Hashing alone, by job count, each a fresh process without the cache.
  const images = path.join(compatDir, 'images');
  const poolSizes = [1, 2, 4];
  const times = new Map(poolSizes.map((jobs) => [jobs, []]));
  const speedUps = new Map(poolSizes.map((jobs) => [jobs, []]));
  for (let round = 0; round < rounds; round++) {
    const thisRound = new Map(poolSizes.map((jobs) => [jobs, glimmark(['hash', '--no-cache', '--jobs', String(jobs), images]).seconds]));
    for (const jobs of poolSizes) {
      times.get(jobs).push(thisRound.get(jobs));
      speedUps.get(jobs).push(thisRound.get(1) / thisRound.get(jobs));
    }
  }
  console.log(`\nglimmark hash --no-cache over the compat images (${compatFiles().length} files)`);
  for (const jobs of poolSizes) {
    console.log(`  --jobs ${jobs}: median ${median(times.get(jobs)).toFixed(2)} s, speed-up over --jobs 1: ${median(speedUps.get(jobs)).toFixed(2)}x`);
  }

  if (keep) console.log(`\nkept: ${work}`);
  else fs.rmSync(work, { recursive: true, force: true });
}

if (process.argv[2] === '--generate') {
  generateTree(process.argv[3]).then((count) => process.stdout.write(String(count)));
} else if (process.argv.includes('--startup')) {
  startup();
} else {
  main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}
