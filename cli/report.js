'use strict';

// The HTML report of `glimmark similar --html FILE`: one page with every group, its representative
// marked, and a small thumbnail of each image made by the engine's own decoders (so TIFF, PNM and BMP
// show as well as JPEG), written as JPEG files in a folder beside the page (FILE's name with
// `_files`). Thumbnails load lazily, with their size given, so a page of ten thousand images lays out
// at once and fetches only what is on screen.

const fs = require('node:fs');
const path = require('node:path');

const { formatBytes } = require('./groups.js');

// Thumbnails fit in this many pixels a side; the page shows them at that size.
const THUMBNAIL_SIDE = 160;
const THUMBNAIL_QUALITY = 70;
// Images of a group shown at once; the rest open on demand, and their thumbnails load only then.
const SHOWN_PER_GROUP = 24;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A relative URL from the page's folder to a file: every byte of the name is kept, each one but the
// unreserved characters of a URL percent-encoded in every segment (':' too, so that no segment can
// read as a scheme such as 'javascript:'), and './' in front, so that it is always a relative path.
function fileUrl(reportDir, name) {
  const absolute = path.isAbsolute(name.toString('latin1')) ? name : Buffer.concat([Buffer.from(`${process.cwd()}/`), name]);
  const relative = path.posix.relative(reportDir.toString('latin1'), path.posix.normalize(absolute.toString('latin1')));
  const segments = relative.split('/').map((segment) => {
    let encoded = '';
    for (const byte of Buffer.from(segment, 'latin1')) {
      const c = String.fromCharCode(byte);
      encoded += /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
    }
    return encoded;
  });
  return `./${segments.join('/')}`;
}

// Lengths in whole pixels, so that every thumbnail is painted on the pixel grid, as it was made.
const STYLE = `
body { font: 14px/20px system-ui, sans-serif; margin: 24px; color: #1d1d1f; background: #f6f6f4; }
h1 { font-size: 22px; line-height: 28px; margin: 0 0 4px; }
.summary { margin: 0 0 24px; color: #555; }
section { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 11px 16px 14px; margin: 0 0 16px;
  content-visibility: auto; contain-intrinsic-size: auto 300px; }
h2 { font-size: 16px; line-height: 22px; margin: 0 0 8px; }
h2 small { font-weight: normal; color: #666; }
.images, details { display: flex; flex-wrap: wrap; gap: 12px; }
details { margin-top: 12px; width: 100%; }
summary { width: 100%; cursor: pointer; color: #335; }
figure { margin: 0; width: ${THUMBNAIL_SIDE}px; }
figure a { display: block; width: ${THUMBNAIL_SIDE}px; height: ${THUMBNAIL_SIDE}px; background: #eee; overflow: hidden; }
figure img { display: block; }
figure.keep a { outline: 3px solid #2a7; outline-offset: -3px; }
figure .none { display: block; color: #777; font-size: 12px; padding: 16px; text-align: center; }
figcaption { font-size: 12px; line-height: 16px; margin-top: 4px; overflow-wrap: anywhere; }
figcaption b { display: block; font-weight: 600; }
figcaption .path { display: block; }
figcaption .facts { display: block; color: #666; }
`;

// A thumbnail is centred in its square by margins of whole pixels, given by classes (the page's policy
// allows no inline style): `.mt12` above and below, `.ml12` left and right.
// `margins` holds the classes used, as they are written in the page.
const marginRules = (margins) => [...margins].sort().map((name) => {
  const [first, second] = name.startsWith('mt') ? ['top', 'bottom'] : ['left', 'right'];
  const m = Number(name.slice(2));
  return `.${name} { margin-${first}: ${m}px; margin-${second}: ${m}px; }`;
}).join('\n');

function figure(image, isKeep, thumbnail, reportDir, margins) {
  const url = escapeHtml(fileUrl(reportDir, image.name));
  let preview;
  if (thumbnail) {
    const [top, left] = [(THUMBNAIL_SIDE - thumbnail.height) >> 1, (THUMBNAIL_SIDE - thumbnail.width) >> 1];
    margins.add(`mt${top}`).add(`ml${left}`);
    preview = `<img src="${escapeHtml(thumbnail.src)}" width="${thumbnail.width}" height="${thumbnail.height}" ` +
      `class="mt${top} ml${left}" loading="lazy" decoding="async" alt="">`;
  }
  preview ??= `<span class="none">no preview: ${escapeHtml(thumbnail === null ? 'the image cannot be read' : 'not made')}</span>`;
  const facts = [image.width > 0 ? `${image.width}×${image.height}` : null, formatBytes(image.size)].filter(Boolean).join(', ');
  // Under rotations, how this copy relates to the one to keep: mirrored (flop, flip), turned, or as it is.
  const transform = !isKeep && image.transform !== undefined && image.transform !== 'identity' ? `, ${image.transform}` : '';
  const label = isKeep ? '<b>keep</b>' : `<b>${image.distance} bits${transform}${image.identical ? ', identical' : ''}</b>`;
  const transformData = image.transform !== undefined ? ` data-transform="${image.transform}"` : '';
  return `<figure${isKeep ? ' class="keep"' : ''} data-distance="${image.distance}"${transformData}><a href="${url}">${preview}</a>` +
    `<figcaption>${label}<span class="path">${escapeHtml(image.shown)}</span><span class="facts">${escapeHtml(facts)}</span></figcaption></figure>`;
}

// The page runs no script and loads nothing but its own thumbnails and its one style sheet, named by
// its digest: a file name that would smuggle in markup or a URL gets no further than text.
function contentSecurityPolicy(style) {
  const digest = require('node:crypto').createHash('sha256').update(style).digest('base64');
  return `default-src 'none'; img-src 'self'; style-src 'sha256-${digest}'; base-uri 'none'; form-action 'none'`;
}

function renderPage({ groups, thumbnails, reportDir, summary, linkage, maxDistance }) {
  let k = 0;
  const margins = new Set();
  const sections = groups.map((group, g) => {
    const figures = group.images.map((image, i) => figure(image, i === 0, thumbnails[k++], reportDir, margins));
    const shown = figures.slice(0, SHOWN_PER_GROUP).join('\n');
    const rest = figures.length > SHOWN_PER_GROUP
      ? `\n<details><summary>${figures.length - SHOWN_PER_GROUP} more</summary>\n${figures.slice(SHOWN_PER_GROUP).join('\n')}\n</details>`
      : '';
    const how = linkage === 'single' ? `linked by steps of at most ${maxDistance} bits` : `within ${maxDistance} bits of the one to keep`;
    return `<section><h2>Group ${g + 1} <small>${group.images.length} images, ${how}</small></h2>\n<div class="images">\n${shown}${rest}\n</div></section>`;
  });
  const style = `${STYLE}${marginRules(margins)}\n`;
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(style)}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Near-duplicate images</title>
<style>${style}</style>
</head>
<body>
<h1>Near-duplicate images</h1>
<p class="summary">${escapeHtml(summary)}</p>
${sections.join('\n')}
</body>
</html>
`;
}

// Writes the page and its thumbnails. `makeThumbnail(image)` resolves with { jpeg, width, height }, or
// null for an image that cannot be read; at most `jobs` run at once. `onThumbnail` is called as each is done.
async function writeReport({ reportPath, groups, summary, linkage, maxDistance, jobs, makeThumbnail, onThumbnail }) {
  const absolute = path.resolve(reportPath);
  const reportDir = Buffer.from(path.dirname(absolute));
  const folderName = `${path.basename(absolute).replace(/\.html?$/i, '')}_files`;
  const folder = path.join(path.dirname(absolute), folderName);
  fs.mkdirSync(folder, { recursive: true });
  for (const old of fs.readdirSync(folder)) {
    if (/^[0-9]+\.jpg$/.test(old)) fs.unlinkSync(path.join(folder, old));
  }
  const images = groups.flatMap((group) => group.images);
  const thumbnails = new Array(images.length);
  let next = 0;
  const worker = async () => {
    while (next < images.length) {
      const k = next++;
      const made = await makeThumbnail(images[k]);
      if (made) {
        const file = `${k + 1}.jpg`;
        fs.writeFileSync(path.join(folder, file), made.jpeg);
        thumbnails[k] = { src: `./${encodeURIComponent(folderName)}/${file}`, width: made.width, height: made.height };
      } else {
        thumbnails[k] = null;
      }
      if (onThumbnail) onThumbnail();
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(jobs, images.length)) }, worker));
  fs.writeFileSync(absolute, renderPage({ groups, thumbnails, reportDir, summary, linkage, maxDistance }));
  return { folder, images: images.length };
}

module.exports = { THUMBNAIL_QUALITY, THUMBNAIL_SIDE, writeReport };
