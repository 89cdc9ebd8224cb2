'use strict';

// The second add-on, which holds the library API's native functions: hashing a path or bytes with
// the engine's reason for a refusal, thumbnails, the memory settings, and the list of formats the
// engine reads. This is the one module that loads it; the package's code reaches it through
// engine.js.
module.exports = require('./native.js').loadAddon('GlimmarkApi');
