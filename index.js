'use strict';

module.exports = require('./build/Release/Glimmark.node');
