'use strict';

// The near-duplicate search of the command line, as a library: an index of hashes under ids, looked
// up one hash at a time or for every near pair, and the grouping of images into near-duplicates.

const { HashIndex } = require('../lib/hash-index.js');
const { groupNearDuplicates, groupWithRepresentatives } = require('../lib/near-duplicates.js');

module.exports = { HashIndex, groupNearDuplicates, groupWithRepresentatives };
