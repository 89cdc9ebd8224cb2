'use strict';

// Errors for a bad argument, coded as Node's own are, with nothing else loaded.

function typeError(message, code = 'ERR_INVALID_ARG_TYPE') {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

function rangeError(message) {
  const error = new RangeError(message);
  error.code = 'ERR_OUT_OF_RANGE';
  return error;
}

module.exports = { rangeError, typeError };
