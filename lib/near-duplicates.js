'use strict';

const { parseHashTexts, findNearPairs, distanceOfHalves } = require('./hamming-index.js');

function unionFind(count) {
  const parent = Int32Array.from({ length: count }, (_, i) => i);
  const find = (i) => {
    while (parent[i] !== i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  };
  const union = (a, b) => {
    const rootA = find(a);
    const rootB = find(b);
    // The smaller index stays the root, so that a group's first image is its earliest one.
    if (rootA < rootB) parent[rootB] = rootA;
    else if (rootB < rootA) parent[rootA] = rootB;
  };
  return { find, union };
}

// Groups images whose hashes are within `maxDistance` bits, directly or through a chain of such images
// (the connected components of the "near" relation). `images` is [{ hash, ... }, …] with valid hash
// texts and any other fields (a path, an id). Returns the groups of two or more, largest first and then
// in the order of their first image: { images: [{ ...image, distance }], pairs: [[a, b, distance]] },
// where `distance` is from the group's first image and `pairs` are the near pairs found, as indexes into
// the group's images.
function groupNearDuplicates(images, maxDistance) {
  const { hi, lo } = parseHashTexts(images.map((image) => image.hash));
  const { pairs } = findNearPairs(hi, lo, maxDistance);
  const sets = unionFind(images.length);
  for (const [i, j] of pairs) sets.union(i, j);

  const roots = Int32Array.from({ length: images.length }, (_, i) => sets.find(i));
  const sizes = new Int32Array(images.length);
  for (const root of roots) sizes[root]++;
  const members = new Map();
  roots.forEach((root, i) => {
    if (sizes[root] < 2) return;
    if (!members.has(root)) members.set(root, []);
    members.get(root).push(i);
  });
  const groupOf = new Map();
  const groups = [];
  for (const [root, indexes] of members) {
    const position = new Map(indexes.map((index, k) => [index, k]));
    const group = {
      images: indexes.map((i) => ({ ...images[i], distance: distanceOfHalves(hi[root], lo[root], hi[i], lo[i]) })),
      pairs: [],
      first: root,
      position,
    };
    groupOf.set(root, group);
    groups.push(group);
  }
  for (const [i, j, d] of pairs) {
    const group = groupOf.get(sets.find(i));
    group.pairs.push([group.position.get(i), group.position.get(j), d]);
  }
  groups.sort((a, b) => b.images.length - a.images.length || a.first - b.first);
  return groups.map(({ images: groupImages, pairs: groupPairs }) => ({
    images: groupImages,
    pairs: groupPairs.sort((a, b) => a[0] - b[0] || a[1] - b[1]),
  }));
}

module.exports = { groupNearDuplicates };
