'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const zlib = require('node:zlib');

const binding = require('../lib/binding.js');
const { distance } = require('../lib/hash-forms.js');
const { png, pngChunks, pngSize } = require('./helpers/bytes.js');
const { compatTable, repoRoot, scratchDir } = require('./support');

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

async function launchBrowser(t) {
  const { chromium: launcher } = require('playwright-core');
  const browser = await launcher.launch({
    executablePath: chromium,
    headless: true,
    timeout: 60000,
    args: [
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    ],
  });
  t.after(() => browser.close());
  return browser;
}

// The pixels of an 8-bit RGB or RGBA PNG without interlacing, as Chromium's screenshots are:
// { width, height, channels, at(x, y) -> [r, g, b] }.
function readPng(png) {
  const { width, height } = pngSize(png);
  const channels = { 2: 3, 6: 4 }[png[25]];
  assert.ok(png[24] === 8 && channels && png[28] === 0, 'an 8-bit RGB or RGBA PNG, not interlaced');
  const data = pngChunks(png).filter((chunk) => chunk.type === 'IDAT').map((chunk) => chunk.data);
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const pixels = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    for (let i = 0; i < stride; i++) {
      const x = raw[y * (stride + 1) + 1 + i];
      const a = i >= channels ? pixels[y * stride + i - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + i] : 0;
      const c = i >= channels && y > 0 ? pixels[(y - 1) * stride + i - channels] : 0;
      const paeth = () => {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      };
      pixels[y * stride + i] = (x + [0, a, b, (a + b) >> 1, paeth()][filter]) & 0xff;
    }
  }
  return { width, height, at: (x, y) => [...pixels.subarray((y * width + x) * channels, (y * width + x) * channels + 3)] };
}

// A tree with two copies of a file of every format the engine reads, one group of many copies, and the
// example images' own groups.
function reportTree() {
  const dir = scratchDir();
  const formats = new Map();
  for (const row of compatTable()) {
    if (row.expected !== '0' && binding.formats.includes(row.format) && !formats.has(row.format)) formats.set(row.format, row);
  }
  for (const [format, row] of formats) {
    for (const copy of ['a', 'b']) fs.copyFileSync(row.file, path.join(dir, `${format}-${copy}${path.extname(row.file)}`));
  }
  fs.cpSync(path.join(repoRoot, 'examples', 'images'), path.join(dir, 'examples'), { recursive: true });
  // Many copies of a picture far from all the others.
  const taken = [...formats.values()].map((row) => row.expected)
    .concat(fs.readdirSync(path.join(dir, 'examples')).map((name) => binding.hashSync(path.join(dir, 'examples', name)).hash));
  const many = compatTable().find((row) => row.format === 'jpeg' && row.expected !== '0' && taken.every((hash) => distance(hash, row.expected) > 20));
  fs.mkdirSync(path.join(dir, 'many'));
  for (let i = 0; i < 30; i++) fs.copyFileSync(many.file, path.join(dir, 'many', `copy-${String(i).padStart(2, '0')}.jpg`));
  return { dir, formats: [...formats.keys()] };
}

test('the HTML report shows every group with the engine\'s thumbnails, for every format, in headless Chromium', { skip, timeout: 180000 }, async (t) => {
  assert.ok(chromium, 'chromium was not found on PATH; set CHROMIUM_PATH');
  const { dir, formats } = reportTree();
  const out = process.env.GLIMMARK_SCREENSHOT_DIR || scratchDir();
  const report = path.join(out, 'report.html');
  const cli = spawnSync(process.execPath, [path.join(repoRoot, 'bin', 'glimmark'), 'similar', '--json', '--html', report, '.'], {
    cwd: dir,
    encoding: 'utf8',
    env: { ...process.env, XDG_CACHE_HOME: scratchDir() },
  });
  assert.equal(cli.status, 0, cli.stderr);
  const groups = cli.stdout.trim().split('\n').map((line) => JSON.parse(line)).filter((line) => line.kind === 'group');
  assert.equal(groups.length, formats.length + 3, 'a group for each format, the many copies and the two of the examples');
  assert.match(cli.stderr, /wrote .*report\.html \(thumbnails in .*report_files\)/);

  const browser = await launchBrowser(t);
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  page.setDefaultTimeout(30000);
  await page.goto(pathToFileURL(report).href);

  const shown = await page.$$eval('section.group', (sections) => sections.map((section) => [...section.querySelectorAll('figure')].map((figure) => ({
    path: figure.querySelector('.path').textContent,
    distance: Number(figure.dataset.distance),
    keep: figure.classList.contains('keep'),
    label: figure.querySelector('figcaption b').textContent,
  }))));
  assert.deepEqual(shown.map((group) => group.map(({ path: file, distance: d }) => ({ path: file, distance: d }))),
    groups.map((group) => group.images.map(({ path: file, distance: d }) => ({ path: file, distance: d }))));
  for (const group of shown) {
    assert.deepEqual(group.map((figure) => figure.keep), group.map((_, i) => i === 0), 'the first of each group is marked');
    assert.equal(group[0].label, 'keep');
  }

  // Thumbnails load lazily: bring each shown one into view, then wait until each has decoded; those
  // of a group's images beyond the first 24 wait until their part is opened.
  const loaded = () => page.$$eval('img', (all) => all.filter((image) => image.complete && image.naturalWidth > 0).length);
  // One at a time: a lazy image starts loading only once the browser has seen it near the viewport,
  // so a burst of scrolls in one task can leave those it passed over unloaded.
  const showEach = async (selector) => {
    const images = page.locator(selector);
    const count = await images.count();
    for (let i = 0; i < count; i++) {
      const image = images.nth(i);
      await image.scrollIntoViewIfNeeded();
      await page.waitForFunction((element) => element.complete, await image.elementHandle());
    }
    return count;
  };
  const visible = await showEach('section > .images > figure img');
  assert.equal(await loaded(), visible);
  await page.$$eval('details', (all) => all.forEach((details) => { details.open = true; }));
  await showEach('details img');
  const total = groups.reduce((sum, group) => sum + group.images.length, 0);
  assert.equal(await page.locator('section.group img').count(), total);
  assert.equal(await loaded(), await page.locator('img').count(), 'every thumbnail loaded, TIFF, PNM and BMP included');

  // What the browser shows for each format is the picture itself: its pixels as painted hash near
  // the image.
  const distances = [];
  for (const format of formats) {
    // Not the one to keep, whose frame is painted over the edge of its thumbnail.
    const shownFigure = page.locator('section.group figure:not(.keep)', { hasText: `${format}-` });
    const shownImage = shownFigure.locator('img');
    await shownImage.scrollIntoViewIfNeeded();
    const box = await shownImage.boundingBox();
    // A small thumbnail is shown a whole number of times its size: one sample from the middle of
    // each of its blocks gives back the thumbnail as painted.
    const size = await shownImage.evaluate((image) => ({ width: image.width, height: image.height, natural: image.naturalWidth, naturalHeight: image.naturalHeight }));
    const screenshot = readPng(await page.screenshot({ clip: { x: box.x, y: box.y, width: size.width, height: size.height } }));
    const scale = size.width / size.natural;
    assert.ok(Number.isInteger(scale) && size.height === scale * size.naturalHeight, `${format}: shown ${size.width}x${size.height}`);
    const rows = Array.from({ length: size.naturalHeight }, (_, y) => Array.from({ length: size.natural },
      (__, x) => screenshot.at(Math.floor((x + 0.5) * scale), Math.floor((y + 0.5) * scale))).flat());
    const shownPath = await shownFigure.locator('.path').textContent();
    const image = groups.flatMap((group) => group.images).find((member) => member.path === shownPath);
    const seen = binding.hashSync(png(rows, { colourType: 2 }));
    assert.equal(seen.status, 'ok', format);
    distances.push(`${format} ${distance(seen.hash, image.hash)}`);
    assert.ok(distance(seen.hash, image.hash) <= 8, `${format}: the thumbnail shown is ${distance(seen.hash, image.hash)} bits from its image`);
  }
  t.diagnostic(`bits between each format's thumbnail as shown and its image: ${distances.join(', ')}`);

  // One group as a person sees it: the one to keep framed in green, its copy not.
  await page.evaluate(() => window.scrollTo(0, 0));
  const section = page.locator('section.group', { hasText: 'harbour.jpg' });
  const screenshot = await section.screenshot({ path: path.join(out, 'group.png') });
  const picture = readPng(screenshot);
  const box = await section.boundingBox();
  const frames = await section.locator('figure a').evaluateAll((links) => links.map((link) => link.getBoundingClientRect().toJSON()));
  const edge = (frame) => picture.at(Math.round(frame.left - box.x + 1), Math.round(frame.top - box.y + frame.height / 2));
  assert.deepEqual(edge(frames[0]), [0x22, 0xaa, 0x77], 'the one to keep is framed');
  assert.notDeepEqual(edge(frames[1]), [0x22, 0xaa, 0x77], 'the others are not');
  t.diagnostic(`screenshot: ${path.join(out, 'group.png')}`);
});

// The bytes of a file: URL's path, every escape undone.
function urlPathBytes(url) {
  const { pathname } = new URL(url);
  const bytes = [];
  for (let i = 0; i < pathname.length; i++) {
    if (pathname[i] === '%') {
      bytes.push(Number.parseInt(pathname.slice(i + 1, i + 3), 16));
      i += 2;
    } else {
      bytes.push(...Buffer.from(pathname[i]));
    }
  }
  return Buffer.from(bytes);
}

test('names that read as URLs or markup stay names: no script runs, each link opens its own file', { skip, timeout: 180000 }, async (t) => {
  assert.ok(chromium, 'chromium was not found on PATH; set CHROMIUM_PATH');
  const dir = fs.realpathSync(scratchDir());
  const picture = path.join(repoRoot, 'examples', 'images', 'sunflower.jpg');
  // Every one a copy of the same picture, so that all make one group. A name holds no '/', so the
  // payloads do without one, or are split over a folder and a file.
  const names = [
    'javascript:window.__ran=1;alert(1)/copy.jpg',
    'data:text/html,<svg onload=window.__ran=1>.jpg',
    'data:text/html,<script>window.__ran=1<',
    'x" onerror="window.__ran=1" y=".jpg',
    "x' onerror='window.__ran=1' y='.jpg",
    '<img src=x onerror=window.__ran=1>.jpg',
    'a#b?c=%41&amp;d.jpg',
  ].map((name) => Buffer.from(name));
  names[2] = Buffer.from(`${names[2]}/script>.jpg`);
  names.push(Buffer.from('caf\xe9 \xff.jpg', 'latin1')); // not UTF-8
  for (const name of names) {
    const file = Buffer.concat([Buffer.from(`${dir}/`), name]);
    fs.mkdirSync(Buffer.from(path.dirname(file.toString('latin1')), 'latin1'), { recursive: true });
    fs.copyFileSync(picture, file);
  }
  // The report's own name makes the thumbnails' folder: it is one of them too.
  const report = path.join(dir, 'javascript:window.__ran=1.html');
  const cli = spawnSync(process.execPath, [path.join(repoRoot, 'bin', 'glimmark'), 'similar', '--json', '--no-cache', '--html', report, '.'], {
    cwd: dir,
    encoding: 'utf8',
  });
  assert.equal(cli.status, 0, cli.stderr);
  const [group, ...others] = cli.stdout.trim().split('\n').map((line) => JSON.parse(line));
  assert.equal(others.length, 0);
  assert.equal(group.images.length, names.length);

  const browser = await launchBrowser(t);
  const page = await browser.newPage();
  page.setDefaultTimeout(20000);
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  const refused = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) refused.push(message.text());
  });
  await page.goto(pathToFileURL(report).href);
  const policy = await page.$eval('meta[http-equiv="Content-Security-Policy"]', (meta) => meta.content);
  for (const directive of ["default-src 'none'", "img-src 'self'", "base-uri 'none'", "form-action 'none'"]) {
    assert.ok(policy.split(';').map((part) => part.trim()).includes(directive), `${directive} in ${policy}`);
  }
  assert.doesNotMatch(policy, /unsafe|https?:|\*/);
  assert.match(policy, /(^|; )script-src 'sha256-[A-Za-z0-9+/]+={0,2}'(;|$)/, 'only the page\'s own script, by its digest');
  const handlers = await page.$$eval('*', (all) => all.flatMap((element) => element.getAttributeNames().filter((name) => name.startsWith('on'))));
  assert.deepEqual(handlers, [], 'no element has an event-handler attribute');
  const reportUrl = page.url();
  const urls = await page.$$eval('[href], [src]', (all) => all.map((element) => element.getAttribute('href') ?? element.getAttribute('src')));
  assert.equal(await page.locator('section.group [href], section.group [src]').count(), 2 * names.length);
  for (const url of urls) assert.match(url, /^\.\/[A-Za-z0-9\-._~%/]+$/, 'a relative path, percent-encoded');

  // Every copy is ticked, the one to keep not; with one more unticked, both downloads hold exactly
  // the other copies' names, each one's bytes as they are (not UTF-8 either), in the page's order.
  const boxes = page.locator('section.group figure input[type=checkbox]');
  assert.deepEqual(await boxes.evaluateAll((all) => all.map((box) => box.checked)), group.images.map((_, i) => i > 0));
  await boxes.nth(2).uncheck();
  assert.equal(await page.textContent('#ticked'), `${names.length - 2} of ${names.length} ticked`);
  const wanted = group.images.filter((_, i) => i !== 0 && i !== 2);
  assert.ok(wanted.some((image) => image.pathBase64), 'a name that is not UTF-8 is among them');
  const download = async (button) => {
    const [file] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    return fs.readFileSync(await file.path());
  };
  const nameBytes = (image) => (image.pathBase64 ? Buffer.from(image.pathBase64, 'base64') : Buffer.from(image.path));
  assert.deepEqual(await download('#save-nul'), Buffer.concat(wanted.flatMap((image) => [nameBytes(image), Buffer.from([0])])));
  assert.deepEqual(JSON.parse(await download('#save-json')),
    wanted.map(({ path: name, pathBase64 }) => (pathBase64 ? { path: name, pathBase64 } : { path: name })));
  assert.equal(page.url(), reportUrl, 'a download leaves the page where it is');

  // Each caption shows its name as text, and each link opens that very file (the thumbnail loads too).
  const shown = await page.$$eval('section.group figure .path', (all) => all.map((caption) => caption.textContent));
  assert.deepEqual(shown, group.images.map((image) => image.path));
  const captionCount = await page.locator('section.group figure').count();
  assert.equal(captionCount, names.length);
  for (let i = 0; i < captionCount; i++) {
    const figure = page.locator('section.group figure').nth(i);
    await figure.locator('figcaption').click();
    assert.equal(page.url(), reportUrl, 'a caption is no link');
    const image = group.images[i];
    const expected = Buffer.concat([Buffer.from(`${dir}/`), image.pathBase64 ? Buffer.from(image.pathBase64, 'base64') : Buffer.from(image.path)]);
    await figure.locator('img').scrollIntoViewIfNeeded();
    await page.waitForFunction((element) => element.complete && element.naturalWidth > 0, await figure.locator('img').elementHandle());
    await figure.locator('a').click();
    await page.waitForURL((url) => url.href !== reportUrl);
    assert.match(page.url(), /^file:\/\//, image.path);
    assert.deepEqual(urlPathBytes(page.url()), expected, `${image.path} opens its own file`);
    await page.waitForFunction(() => document.images.length === 1 && document.images[0].complete);
    assert.ok(await page.evaluate(() => document.images[0].naturalWidth > 0), `${image.path}: the picture is shown`);
    await page.goBack();
    assert.equal(page.url(), reportUrl);
    assert.equal(await page.evaluate(() => window.__ran), undefined, `${image.path}: no script ran`);
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(refused, [], 'nothing the page holds is refused by its own policy');
});

// Two roots: the photos, with a hard link, a truncated file, a flat image and a tiny one twice over,
// and a backup holding a copy of one of them.
function sectionsTree() {
  const dir = fs.realpathSync(scratchDir());
  const examples = path.join(repoRoot, 'examples', 'images');
  fs.mkdirSync(path.join(dir, 'photos', 'orig'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'photos', 'links'));
  fs.mkdirSync(path.join(dir, 'backup'));
  for (const name of ['sunflower.jpg', 'harbour.jpg', 'hills.jpg', 'hills-cropped.jpg']) fs.copyFileSync(path.join(examples, name), path.join(dir, 'photos', 'orig', name));
  fs.linkSync(path.join(dir, 'photos', 'orig', 'harbour.jpg'), path.join(dir, 'photos', 'links', 'harbour-link.jpg'));
  fs.copyFileSync(path.join(examples, 'sunflower.jpg'), path.join(dir, 'backup', 'sunflower.jpg'));
  fs.writeFileSync(path.join(dir, 'photos', 'broken.jpg'), fs.readFileSync(path.join(examples, 'sunflower.jpg')).subarray(0, 3000));
  fs.writeFileSync(path.join(dir, 'photos', 'flat.png'), png(Array.from({ length: 16 }, () => Array(16).fill(128))));
  // Four by three grey pixels, each far from its neighbours.
  const tiny = [[0, 80, 160, 240], [240, 0, 80, 160], [160, 240, 0, 80]];
  for (const copy of ['a', 'b']) fs.writeFileSync(path.join(dir, 'photos', `tiny-${copy}.png`), png(tiny));
  return { dir, tiny };
}

test('the report has a section for each group, the same bytes, each file of several names, the flat images and the unreadable files', { skip, timeout: 180000 }, async (t) => {
  assert.ok(chromium, 'chromium was not found on PATH; set CHROMIUM_PATH');
  const { dir, tiny } = sectionsTree();
  const out = process.env.GLIMMARK_SCREENSHOT_DIR || scratchDir();
  const report = path.join(out, 'sections.html');
  const cli = spawnSync(process.execPath, [path.join(repoRoot, 'bin', 'glimmark'), 'similar', '--json', '--no-cache', '--html', report, path.join(dir, 'photos'), 'backup'], {
    cwd: dir,
    encoding: 'utf8',
  });
  assert.equal(cli.status, 1, 'a file could not be read');
  const lines = cli.stdout.trim().split('\n').map((line) => JSON.parse(line));
  const groups = lines.filter((line) => line.kind === 'group');
  // Names are shown relative to the roots, each under its root's name: here, relative to `dir`.
  const full = (name) => path.resolve(dir, name);
  const caption = (name) => path.relative(dir, full(name));

  const browser = await launchBrowser(t);
  const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
  page.setDefaultTimeout(30000);
  const refused = [];
  page.on('console', (message) => {
    if (/Content Security Policy/i.test(message.text())) refused.push(message.text());
  });
  await page.goto(pathToFileURL(report).href);
  const listed = (selector) => page.$$eval(selector, (sections) => sections.map((section) => ({
    heading: section.querySelector('h2').textContent,
    names: [...section.querySelectorAll('.path')].map((name) => ({ caption: name.textContent, title: name.closest('[title]').title })),
    reasons: [...section.querySelectorAll('.reason')].map((reason) => reason.textContent),
    ticked: [...section.querySelectorAll('input[type=checkbox]')].map((box) => box.checked),
  })));

  const shownGroups = await listed('section.group');
  assert.deepEqual(shownGroups.map((group) => group.names), groups.map((group) => group.images.map((image) => ({ caption: caption(image.path), title: full(image.path) }))));
  assert.deepEqual(shownGroups.map((group) => group.ticked), groups.map((group) => group.images.map((_, i) => i > 0)), 'every copy ticked, the one to keep not');
  assert.ok(groups.some((group) => group.images.some((image) => image.path === 'backup/sunflower.jpg')), 'the backup\'s copy is in a group');

  const identical = await listed('section.identical');
  assert.deepEqual(identical.map((set) => set.names.map((name) => name.caption).sort()),
    [['backup/sunflower.jpg', 'photos/orig/sunflower.jpg'], ['photos/tiny-a.png', 'photos/tiny-b.png']]);
  assert.ok(identical.every((set) => set.ticked.length === 0), 'only the groups hold checkboxes');

  const [sameFile, ...moreSame] = await listed('section.same-file');
  assert.equal(moreSame.length, 0);
  assert.deepEqual(sameFile.names.map((name) => name.caption).sort(), ['photos/links/harbour-link.jpg', 'photos/orig/harbour.jpg']);
  const { dev, ino } = fs.statSync(path.join(dir, 'photos', 'orig', 'harbour.jpg'));
  assert.match(sameFile.heading, new RegExp(`device ${dev}, inode ${ino}`));
  assert.deepEqual(sameFile.names.map((name) => name.caption), lines.find((line) => line.kind === 'same-file').names.map((name) => caption(name.path)));

  const [flat] = await listed('section.flat');
  assert.deepEqual(flat.names, [{ caption: 'photos/flat.png', title: path.join(dir, 'photos', 'flat.png') }]);

  const [unreadable] = await listed('section.unreadable');
  const broken = path.join(dir, 'photos', 'broken.jpg');
  const reason = cli.stderr.split('\n').find((line) => line.startsWith(`glimmark: ${broken}: `)).slice(`glimmark: ${broken}: `.length);
  assert.match(reason, /truncated/);
  assert.deepEqual(unreadable.names, [{ caption: 'photos/broken.jpg', title: broken }]);
  assert.deepEqual(unreadable.reasons, [reason]);

  // A thumbnail smaller than its square is shown a whole number of times its size, each of its
  // pixels one even block; a larger one as it was made, smoothed.
  const tinyImage = page.locator('section.group figure', { hasText: 'tiny-b.png' }).locator('img');
  await tinyImage.scrollIntoViewIfNeeded();
  await page.waitForFunction((element) => element.complete && element.naturalWidth > 0, await tinyImage.elementHandle());
  const shown = await tinyImage.evaluate((image) => ({ width: image.width, height: image.height, rendering: getComputedStyle(image).imageRendering }));
  assert.deepEqual(shown, { width: 160, height: 120, rendering: 'pixelated' });
  const block = 40;
  const picture = readPng(await tinyImage.screenshot());
  tiny.forEach((row, y) => row.forEach((grey, x) => {
    const [r] = picture.at(x * block + block / 2, y * block + block / 2);
    assert.ok(Math.abs(r - grey) <= 24, `block ${x},${y}: ${r} for ${grey}`);
    for (let dy = 0; dy < block; dy += 3) {
      for (let dx = 0; dx < block; dx += 3) assert.deepEqual(picture.at(x * block + dx, y * block + dy)[0], r, `block ${x},${y} is even at ${dx},${dy}`);
    }
  }));
  const large = page.locator('section.group figure', { hasText: 'hills.jpg' }).first().locator('img');
  assert.equal(await large.evaluate((image) => getComputedStyle(image).imageRendering), 'auto');

  // The whole page, every section laid out (those beyond the screen are not until they come near it).
  await page.setViewportSize({ width: 1100, height: await page.evaluate(() => document.documentElement.scrollHeight) });
  await page.$$eval('img', (all) => Promise.all(all.map((image) => (image.complete ? null : new Promise((resolve) => { image.onload = resolve; image.onerror = resolve; })))));
  await page.screenshot({ path: path.join(out, 'sections.png'), fullPage: true });
  t.diagnostic(`screenshot: ${path.join(out, 'sections.png')}`);
  assert.deepEqual(refused, [], 'nothing the page holds is refused by its own policy');
});
