/** Decimal text of an unsigned 64-bit hash, "0" when the image could not be read. */
export type HashText = string;

/** Anything whose text is a hash: hash texts, and numbers or bigints for small values. */
export type HashLike = string | number | bigint;

export type HashCallback = (error: Error | undefined, hash: HashText) => void;

/** The hash text of the image at `path`, or "0" when it cannot be read as an image. */
export function imageHashSync(path: string): HashText;

/**
 * Hashes the image at `path` on libuv's worker pool. The callback gets (undefined, hash) or, on
 * failure, (Error "Error getting image hash", "0"). Throws when `callback` is not a function.
 */
export function imageHash(path: string, callback: HashCallback): void;

/** Another name for `imageHash`. */
export function imagehash(path: string, callback: HashCallback): void;

/** The number of differing bits of two hashes, 0 to 64. */
export function hammingDistance(a: HashLike, b: HashLike): number;

/** The hash as a number (0 on failure); loses the low bits of hashes above 2^53. */
export function oldHash(path: string): number;
