'use strict';

// Near-duplicate search over stored hashes: a catalogue in an SQLite file or on PostgreSQL.

const { Catalogue } = require('../lib/catalogue/catalogue.js');
const { SCHEMA_VERSION, openCatalogue } = require('../lib/catalogue/index.js');

module.exports = { openCatalogue, Catalogue, SCHEMA_VERSION };
