'use strict';

// The library API: hashing paths and bytes with promises, coded errors and a concurrency limit;
// batches; the forms a hash takes in databases; and a strict distance. The five functions of the
// main module are unchanged; `hammingDistance` here is theirs.

const { hammingDistance } = require('./index.js');
const api = require('../lib/api.js');
const engine = require('../lib/engine.js');
const forms = require('../lib/hash-forms.js');

module.exports = {
  imageHash: api.imageHash,
  imageDetails: api.imageDetails,
  imageHashes: api.imageHashes,
  hashEach: api.hashEach,
  hashBytesSync: api.hashBytesSync,
  setConcurrency: api.setConcurrency,
  getConcurrency: api.getConcurrency,
  setMemoryLimit: api.setMemoryLimit,
  getMemoryLimit: api.getMemoryLimit,
  formats: engine.formats,
  distance: forms.distance,
  hammingDistance,
  toHex: forms.toHex,
  fromHex: forms.fromHex,
  toBigInt: forms.toBigInt,
  fromBigInt: forms.fromBigInt,
  toSigned: forms.toSigned,
  fromSigned: forms.fromSigned,
};
