'use strict';

// The module of the five exports: the native add-on's exports object itself, unchanged.
module.exports = require('../lib/native.js').loadAddon('Glimmark');
