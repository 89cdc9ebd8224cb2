'use strict';

const path = require('node:path');

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A URL for the image relative to the page, so that the page keeps working when it is moved together
// with the images; every path segment is encoded, since file names may hold '#', '?', '%' or spaces.
function imageUrl(reportDir, imagePath) {
  const relative = path.relative(reportDir, path.resolve(imagePath));
  return relative.split(path.sep).map(encodeURIComponent).join('/');
}

const STYLE = `
body { font: 15px/1.4 system-ui, sans-serif; margin: 1.5rem; color: #1d1d1f; background: #f6f6f4; }
h1 { font-size: 1.4rem; margin: 0 0 .3rem; }
.summary { margin: 0 0 1.5rem; color: #555; }
.group { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: .8rem 1rem 1rem; margin: 0 0 1.2rem; }
.group h2 { font-size: 1rem; margin: 0 0 .6rem; }
.group h2 small { font-weight: normal; color: #666; }
.images { display: flex; flex-wrap: wrap; gap: 1rem; }
figure { margin: 0; width: 200px; }
figure a { display: flex; align-items: center; justify-content: center; height: 160px; background: #eee; }
figure img { max-width: 200px; max-height: 160px; object-fit: contain; }
figure.no-preview img { display: none; }
figure.no-preview a::after { content: "no preview in this browser"; color: #777; font-size: .85rem; }
figcaption { font-size: .8rem; margin-top: .3rem; overflow-wrap: anywhere; }
figcaption .distance { display: block; color: #666; }
`;

function figure(image, reportDir, isFirst) {
  const url = escapeHtml(imageUrl(reportDir, image.path));
  const distance = isFirst ? 'first of the group' : `${image.distance} bits from the first`;
  return `<figure data-distance="${image.distance}"><a href="${url}"><img src="${url}" alt="${escapeHtml(image.path)}" loading="lazy" onerror="this.closest('figure').classList.add('no-preview')"></a>` +
    `<figcaption><span class="path">${escapeHtml(image.path)}</span><span class="distance">${distance}, hash ${image.hash}</span></figcaption></figure>`;
}

// One self-contained page: inline style, no script files, the images referenced where they lie.
function renderReport({ groups, reportPath, imageCount, maxDistance }) {
  const reportDir = path.dirname(path.resolve(reportPath));
  const sections = groups.map((group, g) => {
    const figures = group.images.map((image, i) => figure(image, reportDir, i === 0)).join('\n');
    return `<section class="group"><h2>Group ${g + 1} <small>${group.images.length} images</small></h2>\n<div class="images">\n${figures}\n</div></section>`;
  });
  const summary = groups.length === 0
    ? `No near-duplicates among ${imageCount} images (at most ${maxDistance} bits apart).`
    : `${groups.length} ${groups.length === 1 ? 'group' : 'groups'} of near-duplicates among ${imageCount} images (at most ${maxDistance} bits apart).`;
  return `<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Near-duplicate images</title>
<style>${STYLE}</style>
</head>
<body>
<h1>Near-duplicate images</h1>
<p class="summary">${escapeHtml(summary)}</p>
${sections.join('\n')}
</body>
</html>
`;
}

module.exports = { renderReport };
