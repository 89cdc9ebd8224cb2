'use strict';

// The HTML report of `glimmark similar --html FILE`: one page with every group, its representative
// marked, then the files of the same bytes, the files found under several names, the flat images and
// the files that could not be read. Each image has a small thumbnail made by the engine's own
// decoders (so TIFF, PNM and BMP show as well as JPEG), written as JPEG files in a folder beside the
// page (FILE's name with `_files`). Thumbnails load lazily, with their size given, so a page of ten
// thousand images lays out at once and fetches only what is on screen. Every copy in a group has a
// checkbox, and the ticked names can be downloaded for `xargs -0` or as JSON.

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { formatBytes } = require('./groups.js');
const { nameText, shownName } = require('./names.js');

// Thumbnails fit in this many pixels a side; the page shows them at that size.
const THUMBNAIL_SIDE = 160;
const THUMBNAIL_QUALITY = 70;
// Images of a group shown at once; the rest open on demand, and their thumbnails load only then.
const SHOWN_PER_GROUP = 24;

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Every byte but the unreserved characters of a URL as %XX: ':' too, so that nothing encoded can
// read as a scheme such as 'javascript:', and '/' too.
function percentEncode(bytes) {
  let encoded = '';
  for (const byte of bytes) {
    const c = String.fromCharCode(byte);
    encoded += /[A-Za-z0-9\-._~]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return encoded;
}

// Paths are handled as latin1 strings, which keep every byte of a name as one character.
const latin1 = (bytes) => bytes.toString('latin1');
const fromLatin1 = (text) => Buffer.from(text, 'latin1');
const workingDir = () => latin1(Buffer.from(process.cwd()));
const absoluteOf = (name) => path.posix.resolve(workingDir(), latin1(name));

// A relative URL from the page's folder to a file: every byte of the name is kept, percent-encoded
// in every segment, and './' in front, so that it is always a relative path.
function fileUrl(reportDir, name) {
  const relative = path.posix.relative(latin1(reportDir), absoluteOf(name));
  return `./${relative.split('/').map((segment) => percentEncode(fromLatin1(segment))).join('/')}`;
}

// How names are shown: relative to the root of the command line they were found under, with the
// root's own last folder name in front when there are several (more of its path when two end
// alike); the full path goes in the tooltip. Without roots (hashes read back from a file), names are
// shown relative to the folder that holds them all. Returns (name) -> { caption, full } and the
// roots as shown: [{ label, full }].
function captionsFor(roots, names) {
  const absoluteRoots = (roots && roots.length > 0 ? roots.map(absoluteOf) : [commonFolder(names.map(absoluteOf))])
    .filter((root, i, all) => all.indexOf(root) === i);
  const segments = absoluteRoots.map((root) => root.split('/').filter(Boolean));
  const labels = segments.map((parts, i) => {
    for (let n = 1; n <= parts.length; n++) {
      const label = parts.slice(-n).join('/');
      if (segments.every((other, j) => j === i || other.slice(-n).join('/') !== label)) return label;
    }
    return parts.join('/') || '/';
  });
  const several = absoluteRoots.length > 1;
  const caption = (name) => {
    const absolute = absoluteOf(name);
    const full = shownName(fromLatin1(absolute));
    for (let r = 0; r < absoluteRoots.length; r++) {
      const root = absoluteRoots[r];
      let relative = null;
      if (absolute === root) relative = '';
      else if (absolute.startsWith(root === '/' ? '/' : `${root}/`)) relative = absolute.slice(root === '/' ? 1 : root.length + 1);
      if (relative === null) continue;
      if (relative === '') return { caption: shownName(fromLatin1(path.posix.basename(absolute))), full };
      return { caption: shownName(fromLatin1(several ? `${labels[r]}/${relative}` : relative)), full };
    }
    return { caption: full, full };
  };
  return { caption, roots: absoluteRoots.map((root, r) => ({ label: shownName(fromLatin1(labels[r])), full: shownName(fromLatin1(root)) })) };
}

// The deepest folder that holds every one of the absolute paths.
function commonFolder(paths) {
  if (paths.length === 0) return workingDir();
  let common = path.posix.dirname(paths[0]).split('/');
  for (const one of paths) {
    const parts = path.posix.dirname(one).split('/');
    let n = 0;
    while (n < common.length && n < parts.length && common[n] === parts[n]) n++;
    common = common.slice(0, n);
  }
  return common.join('/') || '/';
}

// The other names of a file: those the walk found (hard and symbolic links), and `names` where the
// record has them; never the name it is shown under.
function otherNamesOf(image) {
  const all = [...(image.otherNames ?? []), ...(Array.isArray(image.names) ? image.names : [])]
    .map((name) => (Buffer.isBuffer(name) ? name : Buffer.from(name)));
  return all.filter((name, i) => !name.equals(image.name) && all.findIndex((other) => other.equals(name)) === i);
}

// A name for a data attribute, as the page's script reads it back to bytes: printable ASCII as it
// is, but for '%' and the characters markup gives a meaning to; every other byte as %XX.
function dataName(bytes) {
  let encoded = '';
  for (const byte of bytes) {
    const c = String.fromCharCode(byte);
    encoded += byte > 0x20 && byte < 0x7f && !/[%&<>"'`=]/.test(c) ? c : `%${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  }
  return encoded;
}

// Lengths in whole pixels, so that every thumbnail is painted on the pixel grid, as it was made.
const STYLE = `
body { font: 14px/20px system-ui, sans-serif; margin: 24px; color: #1d1d1f; background: #f6f6f4; }
h1 { font-size: 22px; line-height: 28px; margin: 0 0 4px; }
.summary, .roots { margin: 0 0 8px; color: #555; }
.actions { display: flex; flex-wrap: wrap; gap: 8px 12px; align-items: center; margin: 0 0 16px; padding: 8px 0;
  border-bottom: 1px solid #ddd; }
.actions .hint { color: #666; font-size: 12px; }
button { font: inherit; padding: 2px 10px; }
section { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 11px 16px 14px; margin: 0 0 16px;
  content-visibility: auto; contain-intrinsic-size: auto 300px; }
section.kind { background: none; border: none; padding: 0; margin: 32px 0 8px; content-visibility: visible; }
h2 { font-size: 16px; line-height: 22px; margin: 0 0 8px; }
h2 small { font-weight: normal; color: #666; }
.images, details { display: flex; flex-wrap: wrap; gap: 12px; }
details { margin-top: 12px; width: 100%; }
summary { width: 100%; cursor: pointer; color: #335; }
figure { margin: 0; width: ${THUMBNAIL_SIDE}px; }
figure a { display: block; width: ${THUMBNAIL_SIDE}px; height: ${THUMBNAIL_SIDE}px; background: #eee; overflow: hidden; }
figure img { display: block; }
img.pixelated { image-rendering: pixelated; }
figure.keep a { outline: 3px solid #2a7; outline-offset: -3px; }
figure .none { display: block; color: #777; font-size: 12px; padding: 16px; text-align: center; }
figcaption { font-size: 12px; line-height: 16px; margin-top: 4px; overflow-wrap: anywhere; }
figcaption input { margin: 0 4px 0 0; vertical-align: -2px; }
figcaption b { font-weight: 600; }
figcaption .path { display: block; }
figcaption .facts, figcaption .also { display: block; color: #666; }
ul.names { margin: 0; padding: 0 0 0 18px; font-size: 13px; overflow-wrap: anywhere; flex: 1; min-width: 200px; }
ul.names small, ul.unreadable .reason { color: #666; }
ul.unreadable { margin: 0; padding: 0 0 0 18px; overflow-wrap: anywhere; }
`;

// The page's one script: the count of ticked copies, and their names downloaded as a file. A name
// is carried in its checkbox's data-name, percent-encoded, and decoded here to its very bytes; the
// JSON gives each as `glimmark similar --json` does ({ path } or, for a name that is not UTF-8,
// { path: escaped, pathBase64 }).
const SCRIPT = `
'use strict';
(() => {
  const boxes = () => [...document.querySelectorAll('input[type=checkbox][data-name]')];
  const ticked = () => boxes().filter((box) => box.checked);
  const bytesOf = (encoded) => {
    const bytes = [];
    for (let i = 0; i < encoded.length; i++) {
      if (encoded[i] === '%') {
        bytes.push(Number.parseInt(encoded.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.push(encoded.charCodeAt(i));
      }
    }
    return Uint8Array.from(bytes);
  };
  const utf8 = new TextDecoder('utf-8', { fatal: true });
  const base64 = (bytes) => btoa(Array.from(bytes, (byte) => String.fromCharCode(byte)).join(''));
  const jsonName = (box) => {
    const bytes = bytesOf(box.dataset.name);
    try {
      return { path: utf8.decode(bytes) };
    } catch {
      return { path: box.dataset.shown, pathBase64: base64(bytes) };
    }
  };
  // As the command's own JSON: DEL, the C1 controls, the line separators and the bidirectional
  // controls escaped, which JSON.stringify leaves as they are.
  const unshown = /[\\x7f-\\x9f\\u061c\\u200e\\u200f\\u2028-\\u202e\\u2066-\\u2069]/g;
  const escaped = (text) => text.replace(unshown, (c) => '\\\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
  const save = (parts, type, file) => {
    const url = URL.createObjectURL(new Blob(parts, { type }));
    const link = document.createElement('a');
    link.href = url;
    link.download = file;
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  };
  const count = document.getElementById('ticked');
  const show = () => {
    const all = boxes();
    count.textContent = ticked().length + ' of ' + all.length + ' ticked';
  };
  document.getElementById('save-nul').addEventListener('click', () => {
    save(ticked().flatMap((box) => [bytesOf(box.dataset.name), new Uint8Array(1)]), 'application/octet-stream', 'ticked-names.nul');
  });
  document.getElementById('save-json').addEventListener('click', () => {
    const lines = ticked().map((box) => escaped(JSON.stringify(jsonName(box))));
    save([lines.length > 0 ? '[\\n' + lines.join(',\\n') + '\\n]\\n' : '[]\\n'], 'application/json', 'ticked-names.json');
  });
  document.addEventListener('change', (event) => {
    if (event.target.matches('input[type=checkbox][data-name]')) show();
  });
  show();
})();
`;

const digestOf = (text) => crypto.createHash('sha256').update(text).digest('base64');

// A thumbnail is centred in its square by margins of whole pixels, given by classes (the page's policy
// allows no inline style): `.mt12` above and below, `.ml12` left and right.
// `margins` holds the classes used, as they are written in the page.
const marginRules = (margins) => [...margins].sort().map((name) => {
  const [first, second] = name.startsWith('mt') ? ['top', 'bottom'] : ['left', 'right'];
  const m = Number(name.slice(2));
  return `.${name} { margin-${first}: ${m}px; margin-${second}: ${m}px; }`;
}).join('\n');

// The page as it is built: the thumbnails made, the classes of margins used, how names are shown.
class Page {
  constructor({ thumbnails, reportDir, captions }) {
    Object.assign(this, { thumbnails, reportDir, captions, margins: new Set() });
  }

  // The thumbnail of an image, linked to its file. A small image is shown a whole number of times
  // its size, each of its pixels a square block, as it is.
  preview(image) {
    const url = escapeHtml(fileUrl(this.reportDir, image.name));
    const thumbnail = this.thumbnails.get(image);
    if (!thumbnail) {
      const why = thumbnail === null ? 'the image cannot be read' : 'not made';
      return `<a href="${url}"><span class="none">no preview: ${why}</span></a>`;
    }
    const small = Math.max(thumbnail.width, thumbnail.height) < THUMBNAIL_SIDE;
    const scale = Math.max(1, Math.floor(THUMBNAIL_SIDE / Math.max(thumbnail.width, thumbnail.height)));
    const [width, height] = [thumbnail.width * scale, thumbnail.height * scale];
    const [top, left] = [(THUMBNAIL_SIDE - height) >> 1, (THUMBNAIL_SIDE - width) >> 1];
    this.margins.add(`mt${top}`).add(`ml${left}`);
    return `<a href="${url}"><img src="${escapeHtml(thumbnail.src)}" width="${width}" height="${height}" ` +
      `class="mt${top} ml${left}${small ? ' pixelated' : ''}" loading="lazy" decoding="async" alt=""></a>`;
  }

  // A name as shown, with its full path as its tooltip, or (`titled: false`) left to its figure's.
  path(name, kind = 'path', { titled = true } = {}) {
    const { caption, full } = this.captions.caption(name);
    return `<span class="${kind}"${titled ? ` title="${escapeHtml(full)}"` : ''}>${escapeHtml(caption)}</span>`;
  }

  fullPath(name) {
    return escapeHtml(this.captions.caption(name).full);
  }

  factText(image) {
    return [image.width > 0 ? `${image.width}×${image.height}` : null, formatBytes(image.size)].filter(Boolean).join(', ');
  }

  facts(image) {
    const facts = this.factText(image);
    const others = otherNamesOf(image);
    const also = others.length > 0 ? `<span class="also">also named ${others.map((name) => this.path(name, 'other')).join(', ')}</span>` : '';
    return `<span class="facts">${escapeHtml(facts)}</span>${also}`;
  }

  // An image of a group, with its checkbox: ticked for every copy, not for the one to keep.
  groupFigure(image, isKeep) {
    // Under rotations, how this copy relates to the one to keep: mirrored (flop, flip), turned, or as it is.
    const transform = !isKeep && image.transform !== undefined && image.transform !== 'identity' ? `, ${image.transform}` : '';
    const label = isKeep ? '<b>keep</b>' : `<b>${image.distance} bits${transform}${image.identical ? ', identical' : ''}</b>`;
    const transformData = image.transform !== undefined ? ` data-transform="${escapeHtml(image.transform)}"` : '';
    const shown = nameText(image.name) === null ? ` data-shown="${escapeHtml(shownName(image.name))}"` : '';
    const box = `<input type="checkbox" data-name="${dataName(image.name)}"${shown}${isKeep ? '' : ' checked'}>`;
    return `<figure${isKeep ? ' class="keep"' : ''} data-distance="${image.distance}"${transformData}>${this.preview(image)}` +
      `<figcaption title="${this.fullPath(image.name)}">${box}${label}${this.path(image.name, 'path', { titled: false })}${this.facts(image)}</figcaption></figure>`;
  }

  // An image outside the groups; `named: false` beside a list of its names.
  plainFigure(image, { named = true } = {}) {
    const caption = named ? `${this.path(image.name, 'path', { titled: false })}${this.facts(image)}` : `<span class="facts">${escapeHtml(this.factText(image))}</span>`;
    return `<figure>${this.preview(image)}<figcaption title="${this.fullPath(image.name)}">${caption}</figcaption></figure>`;
  }
}

// The first figures of a list shown, the rest in a part opened on demand.
function figureList(figures) {
  const shown = figures.slice(0, SHOWN_PER_GROUP).join('\n');
  const rest = figures.length > SHOWN_PER_GROUP
    ? `\n<details><summary>${figures.length - SHOWN_PER_GROUP} more</summary>\n${figures.slice(SHOWN_PER_GROUP).join('\n')}\n</details>`
    : '';
  return `<div class="images">\n${shown}${rest}\n</div>`;
}

const plural = (n, one, many = `${one}s`) => `${n} ${n === 1 ? one : many}`;

// Sets of files of the same bytes among the groups' images: those whose digests were taken in this
// run (the digest of a file is only ever taken from its bytes, never from the cache).
function identicalSets(groups) {
  const byDigest = new Map();
  groups.forEach((group, g) => group.images.forEach((image, i) => {
    if (!Buffer.isBuffer(image.digest)) return;
    const key = image.digest.toString('hex');
    if (!byDigest.has(key)) byDigest.set(key, []);
    byDigest.get(key).push({ image, group: g + 1, keep: i === 0 });
  }));
  return [...byDigest.values()].filter((members) => members.length > 1);
}

function renderPage({ groups, flat, sameFiles, unreadable, thumbnails, reportDir, captions, summary, linkage, maxDistance }) {
  const page = new Page({ thumbnails, reportDir, captions });
  const how = linkage === 'single' ? `linked by steps of at most ${maxDistance} bits` : `within ${maxDistance} bits of the one to keep`;
  const sections = groups.map((group, g) => `<section class="group"><h2>Group ${g + 1} <small>${plural(group.images.length, 'image')}, ${how}</small></h2>\n` +
    `${figureList(group.images.map((image, i) => page.groupFigure(image, i === 0)))}</section>`);

  const sets = identicalSets(groups);
  if (sets.length > 0) sections.push('<section class="kind"><h2>The same bytes</h2><p>Files whose contents were compared in this run and found equal.</p></section>');
  sets.forEach((members, s) => {
    const list = members.map(({ image, group, keep }) => `<li>${page.path(image.name)} <small>group ${group}${keep ? ', keep' : ''}</small></li>`).join('\n');
    sections.push(`<section class="identical"><h2>Same bytes ${s + 1} <small>${plural(members.length, 'file')}, SHA-256 ${members[0].image.digest.toString('hex').slice(0, 16)}…</small></h2>\n` +
      `<div class="images">${page.plainFigure(members[0].image, { named: false })}<ul class="names">\n${list}\n</ul></div></section>`);
  });

  if (sameFiles.length > 0) sections.push('<section class="kind"><h2>One file under several names</h2><p>Hard or symbolic links to one file, counted once: while a hard link is left, removing another name frees nothing.</p></section>');
  sameFiles.forEach((image, f) => {
    const where = image.stat ? `, device ${image.stat.dev}, inode ${image.stat.ino}` : '';
    const names = [image.name, ...otherNamesOf(image)];
    const list = names.map((name, i) => `<li>${page.path(name)}${i === 0 ? ' <small>shown under this name</small>' : ''}</li>`).join('\n');
    sections.push(`<section class="same-file"><h2>File ${f + 1} <small>${plural(names.length, 'name')}${escapeHtml(where)}</small></h2>\n` +
      `<div class="images">${page.plainFigure(image, { named: false })}<ul class="names">\n${list}\n</ul></div></section>`);
  });

  if (flat.length > 0) {
    sections.push(`<section class="flat"><h2>Flat images <small>${plural(flat.length, 'image')} of hash 0 (one colour, or flat along one axis), not compared</small></h2>\n` +
      `${figureList(flat.map((image) => page.plainFigure(image)))}</section>`);
  }
  if (unreadable.length > 0) {
    const list = unreadable.map((failure) => `<li>${page.path(failure.name)} <span class="reason">${escapeHtml(failure.reason)}</span></li>`).join('\n');
    sections.push(`<section class="unreadable"><h2>Could not be read <small>${plural(unreadable.length, 'file')}</small></h2>\n<ul class="unreadable">\n${list}\n</ul></section>`);
  }

  const rootList = captions.roots.map((root) => (captions.roots.length > 1
    ? `<b>${escapeHtml(root.label)}</b> = <code>${escapeHtml(root.full)}</code>`
    : `<code>${escapeHtml(root.full)}</code>`)).join(', ');
  const actions = groups.length === 0 ? '' : `<div class="actions"><span id="ticked"></span>
<button type="button" id="save-nul">Download the ticked names (NUL-separated)</button>
<button type="button" id="save-json">Download them as JSON</button>
<span class="hint">Names as the command had them, relative to <code>${escapeHtml(shownName(Buffer.from(process.cwd())))}</code>: <code>xargs -0 -a ticked-names.nul …</code></span></div>`;
  const style = `${STYLE}${marginRules(page.margins)}\n`;
  const script = groups.length === 0 ? '' : SCRIPT;
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="${contentSecurityPolicy(style, script)}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Near-duplicate images</title>
<style>${style}</style>
</head>
<body>
<h1>Near-duplicate images</h1>
<p class="summary">${escapeHtml(summary)}</p>
<p class="roots">Names are shown relative to ${rootList}.</p>
${actions}
${sections.join('\n')}
${script ? `<script>${script}</script>` : ''}
</body>
</html>
`;
}

// The page loads nothing but its own thumbnails and runs nothing but its own style sheet and script,
// each named by its digest: a file name that would smuggle in markup or a URL gets no further than
// text. The script's downloads are Blob URLs opened by a link's click, which is no fetch.
function contentSecurityPolicy(style, script) {
  const scriptSource = script ? `'sha256-${digestOf(script)}'` : "'none'";
  return `default-src 'none'; img-src 'self'; style-src 'sha256-${digestOf(style)}'; script-src ${scriptSource}; base-uri 'none'; form-action 'none'`;
}

// Every image that gets a thumbnail, once each: the groups', the flat ones and the files of several
// names (the files of the same bytes are among the groups').
function reportImages({ groups, flat = [], sameFiles = [] }) {
  return [...new Set([...groups.flatMap((group) => group.images), ...flat, ...sameFiles])];
}

// Writes the page and its thumbnails. `makeThumbnail(image)` resolves with { jpeg, width, height }, or
// null for an image that cannot be read; at most `jobs` run at once. `onThumbnail` is called as each
// is done. `unreadable` holds { name, reason } of each file that could not be read, `roots` the paths
// of the command line (Buffers), or null.
async function writeReport({ reportPath, groups, flat = [], sameFiles = [], unreadable = [], roots = null, summary, linkage, maxDistance, jobs, makeThumbnail, onThumbnail }) {
  const absolute = path.resolve(reportPath);
  const reportDir = Buffer.from(path.dirname(absolute));
  const folderName = `${path.basename(absolute).replace(/\.html?$/i, '')}_files`;
  const folder = path.join(path.dirname(absolute), folderName);
  fs.mkdirSync(folder, { recursive: true });
  for (const old of fs.readdirSync(folder)) {
    if (/^[0-9]+\.jpg$/.test(old)) fs.unlinkSync(path.join(folder, old));
  }
  const images = reportImages({ groups, flat, sameFiles });
  const thumbnails = new Map();
  let next = 0;
  const worker = async () => {
    while (next < images.length) {
      const k = next++;
      const made = await makeThumbnail(images[k]);
      if (made) {
        const file = `${k + 1}.jpg`;
        fs.writeFileSync(path.join(folder, file), made.jpeg);
        thumbnails.set(images[k], { src: `./${encodeURIComponent(folderName)}/${file}`, width: made.width, height: made.height });
      } else {
        thumbnails.set(images[k], null);
      }
      if (onThumbnail) onThumbnail();
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(jobs, images.length)) }, worker));
  const names = [...images.map((image) => image.name), ...unreadable.map((failure) => failure.name)];
  const captions = captionsFor(roots, names);
  fs.writeFileSync(absolute, renderPage({ groups, flat, sameFiles, unreadable, thumbnails, reportDir, captions, summary, linkage, maxDistance }));
  return { folder, images: images.length };
}

module.exports = { THUMBNAIL_QUALITY, THUMBNAIL_SIDE, captionsFor, reportImages, writeReport };
