import type { HashLike, HashText } from './index.js';

export type { HashLike, HashText } from './index.js';

/** An image: a path (a string, relative to the working directory, or a `file:` URL), or its bytes. */
export type ImageInput = string | URL | ArrayBufferView | ArrayBuffer | SharedArrayBuffer;

/** A hash in any of its forms: a decimal hash text, `'0x'` and 16 hex digits, or a bigint (unsigned, or signed). */
export type AnyHash = HashText | bigint;

/** The engine's reason for an image it could not read. */
export type UnreadableReason =
  | 'not-an-image'
  | 'truncated'
  | 'corrupt'
  | 'too-large'
  | 'over-budget'
  | 'unsupported'
  | 'not-a-file';

/**
 * Why an image could not be hashed. A file that cannot be opened or read has the system's code
 * (`ENOENT`, `EACCES`, `EISDIR`, ...) with `errno` and `syscall`, as fs gives them; an image that
 * cannot be read has the code `ERR_GLIMMARK_UNREADABLE` and a `reason`.
 */
export interface HashError extends Error {
  code: string;
  reason?: UnreadableReason;
  /** For an image refused by `failOn`: what the decoder overlooked. */
  warnings?: DecodeWarning[];
  errno?: number;
  syscall?: 'open' | 'read';
  /** The path, when the image was given by one. */
  path?: string;
}

/** @deprecated the name of the rejection before it carried a code; it is a `HashError`. */
export type ImageHashError = HashError;

/**
 * What a decoder may overlook and the image still be hashed: `'truncated'` (the default) refuses data
 * that end early or are missing, `'error'` also data the decoder had to repair, `'warning'` any decoder
 * warning, `'none'` nothing (the picture as the decoder gives it: pHash's value, as the main module's).
 */
export type FailOn = 'none' | 'truncated' | 'error' | 'warning';

/** Something the decoder overlooked to give the picture, at its level, in the decoder's words. */
export interface DecodeWarning {
  level: 'warning' | 'error' | 'truncated';
  message: string;
}

export interface HashOptions {
  /** Takes the hash out of line while it waits; a hash already running is answered with an AbortError at once. */
  signal?: AbortSignal;
  /** Refuses, with reason `'truncated'` or `'corrupt'`, an image decoded with damage at this level or above. */
  failOn?: FailOn;
  /** Hash the picture as its EXIF orientation (or TIFF Orientation tag) says it is shown, not as stored. */
  orientation?: boolean;
}

/** The eight ways a picture can be mirrored or turned; the EXIF Orientation values 1 to 8 map onto them. */
export type OrientationName =
  | 'identity'
  | 'flop'
  | 'flip'
  | 'rotate90'
  | 'rotate180'
  | 'rotate270'
  | 'transpose'
  | 'transverse';

/** The hash of each orientation, and the file's own orientation tag (1 when it has none). */
export type ImageHashes = Record<OrientationName, HashText> & { orientation: number };

export interface ImageDetails {
  hash: HashText;
  /** The format the first bytes named: one of `formats`. */
  format: string;
  /** The size as stored. */
  width: number;
  height: number;
  /** With `orientation: true`: the file's orientation tag, 1 to 8 (1 when it has none). */
  orientation?: number;
  /** What the decoder overlooked to give the picture (empty for a sound file); the first few, each once. */
  warnings: DecodeWarning[];
}

export interface BatchOptions extends HashOptions {
  /** Each result also carries `hashes`, the eight orientations' hashes, and `orientation`. */
  hashes?: boolean;
  /** Hands at most this many of the batch to the pool at once (four times its threads unless set); no more than `getConcurrency()` run. */
  concurrency?: number;
  /** Results in input order (the default), or as they are done. */
  ordered?: boolean;
  /** Called with each result as soon as it is done, whatever the order of yielding. */
  onSettled?: (result: BatchResult) => void;
}

export type BatchResult =
  | ({ index: number; input: unknown; error?: undefined; hashes?: Record<OrientationName, HashText> } & ImageDetails)
  | { index: number; input: unknown; error: Error; hash?: undefined };

/** The hash text of an image; a flat picture's hash is `'0'`. Rejects with a `HashError`. */
export function imageHash(input: ImageInput, options?: HashOptions): Promise<HashText>;

/** The hash with the image's format and size. */
export function imageDetails(input: ImageInput, options?: HashOptions): Promise<ImageDetails>;

/** The hashes of all eight orientations from one decode, each as the engine hashes a file so transformed. */
export function imageHashes(input: ImageInput, options?: { signal?: AbortSignal; failOn?: FailOn }): Promise<ImageHashes>;

/** Hashes many images, a few at a time, yielding one result per input; a bad image is a result, not a throw. */
export function hashEach(
  inputs: Iterable<ImageInput> | AsyncIterable<ImageInput>,
  options?: BatchOptions,
): AsyncGenerator<BatchResult, void, undefined>;

/** The hash of image bytes, on the calling thread. Throws a `HashError`. */
export function hashBytesSync(bytes: ArrayBufferView | ArrayBuffer | SharedArrayBuffer, options?: { failOn?: FailOn }): HashText;

/** The threads of the library's own pool, for the whole process: how many hashes run at once; `null` restores the default, the cores the process may use. */
export function setConcurrency(limit: number | null): void;
export function getConcurrency(): number;

/**
 * What the decodes in flight in the process may hold together of whole-image memory (256 MiB unless
 * set): a decode that would pass it waits, in turn, for others to finish; one that alone needs more runs
 * alone. `Infinity` lifts the bound.
 */
export function setMemoryLimit(bytes: number): void;
export function getMemoryLimit(): number;

/** The formats the engine reads, by the names `imageDetails` gives. */
export const formats: readonly string[];

/**
 * The number of differing bits (0 to 64) of two hashes in any form, or in the signed decimal text of a
 * bigint column (`'-1'` is 2^64 - 1); a TypeError or RangeError for anything else.
 */
export function distance(a: AnyHash | SignedText, b: AnyHash | SignedText): number;

/** The lenient distance of the main module: a text that is not a hash counts as 0. */
export function hammingDistance(a: HashLike, b: HashLike): number;

/** 16 lowercase hex digits, zero-padded. */
export function toHex(hash: AnyHash): string;
/** From 16 hex digits (with or without `'0x'`) to the hash text. */
export function fromHex(hex: string): HashText;
/** The hash as an unsigned bigint, 0 to 2^64 - 1. */
export function toBigInt(hash: AnyHash): bigint;
export function fromBigInt(value: bigint): HashText;
/** The same 64 bits as a signed bigint, -2^63 to 2^63 - 1: what a BIGINT or SQLite INTEGER column stores. */
export function toSigned(hash: AnyHash): bigint;
/**
 * The signed 64-bit value as its decimal text, -2^63 to 2^63 - 1: what node-postgres gives for a
 * `bigint` column. Canonical only: no plus, blank, leading zero or `'-0'`.
 */
export type SignedText = string;
/**
 * From a signed (or unsigned) 64-bit value, or its signed decimal text, to the hash text; numbers only
 * when they are exact.
 */
export function fromSigned(value: bigint | number | SignedText): HashText;
