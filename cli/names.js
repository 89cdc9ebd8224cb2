'use strict';

// File names as the system has them: bytes, which need not be UTF-8 and may hold any byte but '/'
// and NUL. The command keeps every name as a Buffer from the walk to the output, opens files by
// those bytes, and shows a name in one of two ways: exactly (--json, --print0), or escaped for a
// line of text, where a newline in a name must not start a line of its own.

const fs = require('node:fs');
const { TextDecoder } = require('node:util');

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

// The name as a string when its bytes are valid UTF-8, else null.
function nameText(name) {
  try {
    return strictUtf8.decode(name);
  } catch {
    return null;
  }
}

const hex = (byte) => `\\x${byte.toString(16).padStart(2, '0')}`;
const SHORT_ESCAPES = { 0x09: '\\t', 0x0a: '\\n', 0x0d: '\\r', 0x5c: '\\\\' };

// What a line of text must not hold as it is: control characters (C0, DEL and C1), the line and
// paragraph separators, which some readers take for the end of a line, and the bidirectional marks,
// embeddings, overrides and isolates, which make a terminal show a name other than it is.
const UNSHOWN = '\\x00-\\x1f\\x7f-\\x9f\\u061c\\u200e\\u200f\\u2028-\\u202e\\u2066-\\u2069';
const UNSHOWN_CHARACTER = new RegExp(`[${UNSHOWN}]`);
const NEEDS_ESCAPES = new RegExp(`[${UNSHOWN}\\\\]`);

// A name for a line of text: tab, newline, carriage return and backslash as \t \n \r \\, the other
// characters of UNSHOWN and bytes that are not UTF-8 as \xHH (each byte of the character), the rest
// as it is. unescapeName reverses it exactly. `text` is the name as nameText gives it, when known.
function shownName(name, text = nameText(typeof name === 'string' ? Buffer.from(name) : name)) {
  const bytes = typeof name === 'string' ? Buffer.from(name) : name;
  if (text !== null && !NEEDS_ESCAPES.test(text)) return text;
  let out = '';
  let i = 0;
  while (i < bytes.length) {
    const byte = bytes[i];
    const length = byte < 0x80 ? 1 : byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 0;
    const character = length > 0 && i + length <= bytes.length ? nameText(bytes.subarray(i, i + length)) : null;
    if (character === null) {
      out += hex(byte);
      i += 1;
      continue;
    }
    const code = character.codePointAt(0);
    if (SHORT_ESCAPES[code]) out += SHORT_ESCAPES[code];
    else if (UNSHOWN_CHARACTER.test(character)) for (const b of bytes.subarray(i, i + length)) out += hex(b);
    else out += character;
    i += length;
  }
  return out;
}

// The bytes of a name shown by shownName; throws a SyntaxError for a lone or unknown escape.
function unescapeName(text) {
  if (!text.includes('\\')) return Buffer.from(text);
  const parts = [];
  let plain = '';
  for (let i = 0; i < text.length; i++) {
    if (text[i] !== '\\') {
      plain += text[i];
      continue;
    }
    const next = text[i + 1];
    const short = { t: '\t', n: '\n', r: '\r', '\\': '\\' }[next];
    if (short !== undefined) {
      plain += short;
      i += 1;
    } else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(text.slice(i + 2, i + 4))) {
      parts.push(Buffer.from(plain), Buffer.from([Number.parseInt(text.slice(i + 2, i + 4), 16)]));
      plain = '';
      i += 3;
    } else {
      throw new SyntaxError(`unknown escape '\\${next ?? ''}' in a name`);
    }
  }
  parts.push(Buffer.from(plain));
  return Buffer.concat(parts);
}

// The fields that give a name exactly in JSON: the string itself when the name is UTF-8, else the
// escaped form and the bytes in base64.
function jsonName(name) {
  const text = nameText(name);
  return text !== null ? { path: text } : { path: shownName(name), pathBase64: name.toString('base64') };
}

// JSON text with DEL, the C1 controls (U+009B starts a command on some terminals), the line and
// paragraph separators and the bidirectional controls written as \u escapes, which JSON.stringify
// leaves as they are: parsed, it is the same. They can only be in its strings.
const JSON_UNSHOWN = new RegExp(`[${UNSHOWN.replace('\\x00-\\x1f', '')}]`, 'g');
const escapeJsonText = (text) => text.replace(JSON_UNSHOWN, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);

// The command line's arguments as bytes. Node decodes its arguments as UTF-8, so a name that is not
// is no longer the file's; Linux keeps the bytes in /proc/self/cmdline, of which the arguments are
// the last ones.
function argumentBytes(args) {
  const bytes = args.map((arg) => Buffer.from(arg));
  if (!args.some((arg) => arg.includes('\ufffd'))) return bytes;
  let raw;
  try {
    raw = fs.readFileSync('/proc/self/cmdline');
  } catch {
    return bytes;
  }
  const all = [];
  let start = 0;
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] === 0) {
      all.push(raw.subarray(start, i));
      start = i + 1;
    }
  }
  if (all.length < args.length) return bytes;
  const tail = all.slice(all.length - args.length);
  // Only where the bytes decode to the argument Node gave is the match certain.
  return tail.every((arg, i) => arg.toString() === args[i]) ? tail.map((arg) => Buffer.from(arg)) : bytes;
}

module.exports = { argumentBytes, escapeJsonText, jsonName, nameText, shownName, unescapeName };
