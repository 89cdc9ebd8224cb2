import type { HashLike, HashText } from './index.js';

export type { HashLike, HashText } from './index.js';

/** Rejection reason of `imageHash`: message "Error getting image hash", and the path that failed. */
export interface ImageHashError extends Error {
  path: string;
}

/** The hash text of the image at `path`; rejects with an `ImageHashError` when it cannot be read. */
export function imageHash(path: string): Promise<HashText>;

/** The number of differing bits of two hashes, 0 to 64. */
export function hammingDistance(a: HashLike, b: HashLike): number;
