'use strict';

// The second add-on, which holds the library API's native functions: hashing a path or
// bytes with the engine's reason for a refusal, and the list of formats the engine reads.
module.exports = require('./native.js').loadAddon('GlimmarkApi');
