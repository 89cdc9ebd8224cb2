'use strict';

// The errors of the library API, following Node's conventions: a file that cannot be opened or read
// gives the system's code (ENOENT, EACCES, EISDIR, ...) with `errno`, `syscall` and `path`, as fs
// does; an image that cannot be read gives ERR_GLIMMARK_UNREADABLE with a `reason` naming why.

const { constants } = require('node:os');

const { statusText } = require('./engine.js');

const errnoNames = new Map(Object.entries(constants.errno).map(([name, number]) => [number, name]));

// The engine's statuses that are about the file itself, and the call that failed.
const FILE_STATUSES = { 'not-found': 'open', 'permission-denied': 'open', 'cannot-open': 'open', 'read-error': 'read' };

// A few system messages the engine's status does not say as well.
const SYSTEM_MESSAGES = {
  EISDIR: 'illegal operation on a directory',
  ENAMETOOLONG: 'name too long',
  ELOOP: 'too many symbolic links encountered',
  EMFILE: 'too many open files',
  ENFILE: 'file table overflow',
  EIO: 'i/o error',
};

function where(input) {
  return typeof input === 'string' ? `'${input}'` : 'the bytes given';
}

// The error for an engine result whose status is not 'ok'; `input` is what the caller passed.
function hashError(result, input) {
  const path = typeof input === 'string' ? input : undefined;
  const code = result.errno ? errnoNames.get(result.errno) : undefined;
  if (code && (FILE_STATUSES[result.status] || result.status === 'not-a-file')) {
    const syscall = FILE_STATUSES[result.status] || 'open';
    const message = SYSTEM_MESSAGES[code] || statusText(result.status);
    const error = new Error(`${code}: ${message}, ${syscall}${path === undefined ? '' : ` '${path}'`}`);
    return Object.assign(error, { errno: -result.errno, code, syscall, path });
  }
  // A picture the decoder gave but the caller's failOn refuses says what the decoder overlooked.
  const overlooked = result.refused && result.warnings.length > 0 ? ` (${result.warnings[0].message})` : '';
  const error = new Error(`cannot hash ${where(input)}: ${statusText(result.status)}${overlooked}`);
  Object.assign(error, { code: 'ERR_GLIMMARK_UNREADABLE', reason: result.status, path });
  if (result.refused) error.warnings = result.warnings;
  return error;
}

function invalidArgument(message, code = 'ERR_INVALID_ARG_TYPE') {
  const error = new TypeError(message);
  error.code = code;
  return error;
}

// What an aborted call rejects with, as Node's own functions do.
function abortError(signal) {
  const error = new Error('The operation was aborted', { cause: signal.reason });
  error.name = 'AbortError';
  error.code = 'ABORT_ERR';
  return error;
}

// The reason of a hashing error in a few words, for a tool's message about the file: the status's
// phrase for an image, the system's for a file.
function reasonText(error) {
  if (error.reason) return statusText(error.reason);
  if (error.syscall && error.code) return error.message.slice(error.code.length + 2).split(`, ${error.syscall}`)[0];
  return error.message;
}

module.exports = { abortError, hashError, invalidArgument, reasonText };
