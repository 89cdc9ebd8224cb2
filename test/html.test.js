'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');

const { repoRoot, scratchDir } = require('./support');

// Debian's chromium, found on PATH unless CHROMIUM_PATH names another build.
function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  return null;
}

const chromium = findChromium();
// In CI the browser must be there; elsewhere its absence only skips this test.
const skip = !chromium && !process.env.CI && 'chromium is not installed (apt-get install -y chromium)';

test('the HTML report shows every group\'s images in headless Chromium', { skip, timeout: 180000 }, async (t) => {
  assert.ok(chromium, 'chromium was not found on PATH; set CHROMIUM_PATH');
  const dir = process.env.GLIMMARK_SCREENSHOT_DIR || scratchDir();
  const report = path.join(dir, 'report.html');
  const cli = spawnSync(process.execPath, [path.join(repoRoot, 'bin', 'glimmark'), 'similar', '--json', '--html', report, 'examples/images'], {
    cwd: repoRoot,
    encoding: 'utf8',
  });
  assert.equal(cli.status, 0, cli.stderr);
  const groups = cli.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.ok(groups.length >= 2);

  const { chromium: launcher } = require('playwright-core');
  const browser = await launcher.launch({
    executablePath: chromium,
    headless: true,
    timeout: 60000,
    args: ['--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic'],
  });
  t.after(() => browser.close());
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  page.setDefaultTimeout(30000);
  await page.goto(pathToFileURL(report).href);

  const shown = await page.$$eval('section.group', (sections) => sections.map((section) => [...section.querySelectorAll('figure')].map((figure) => ({
    path: figure.querySelector('.path').textContent,
    distance: Number(figure.dataset.distance),
    caption: figure.querySelector('figcaption').textContent,
  }))));
  assert.deepEqual(shown.map((group) => group.map(({ path: file, distance }) => ({ path: file, distance }))),
    groups.map((group) => group.images.map(({ path: file, distance }) => ({ path: file, distance }))));
  assert.match(shown[0][1].caption, new RegExp(`${groups[0].images[1].distance} bits from the first`));

  // The thumbnails load lazily: bring each into view, then wait until every one has decoded.
  await page.$$eval('img', (images) => images.forEach((image) => image.scrollIntoView()));
  await page.waitForFunction(() => [...document.images].every((image) => image.complete));
  const images = await page.$$eval('img', (all) => all.map((image) => ({
    src: image.getAttribute('src'),
    width: image.naturalWidth,
    shownWidth: image.getBoundingClientRect().width,
  })));
  assert.equal(images.length, groups.reduce((sum, group) => sum + group.images.length, 0));
  for (const image of images) {
    assert.ok(image.width > 0, `${image.src} did not load`);
    assert.ok(image.shownWidth > 0 && image.shownWidth <= 200, `${image.src} is scaled to a thumbnail`);
  }

  await page.evaluate(() => window.scrollTo(0, 0));
  const screenshot = path.join(dir, 'report.png');
  await page.screenshot({ path: screenshot, fullPage: true });
  const png = fs.readFileSync(screenshot);
  assert.equal(png.toString('latin1', 1, 4), 'PNG');
  assert.equal(png.readUInt32BE(16), 1100, 'the screenshot is as wide as the page');
  t.diagnostic(`screenshot: ${screenshot}`);
});
