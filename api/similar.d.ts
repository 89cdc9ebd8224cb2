import type { AnyHash, OrientationName } from './promises.js';

export interface Match<Id> {
  id: Id;
  hash: string;
  distance: number;
}

export interface NearPair<Id> {
  a: Id;
  b: Id;
  distance: number;
}

export interface FlatOptions {
  /**
   * Flat hashes (0: an image of one colour, or flat along one axis) are near one another and
   * nothing else, and left out unless this is true.
   */
  includeFlat?: boolean;
}

/**
 * Hashes filed under ids of the caller's choosing, searched without comparing every pair. Adding
 * and removing change it in place: a query never rebuilds it.
 */
export class HashIndex<Id = unknown> {
  readonly size: number;
  /** Files an entry; an id added more than once is that many entries. */
  add(id: Id, hash: AnyHash): this;
  /** Takes out the entries of `id` (only those of `hash` when it is given); the number taken out. */
  remove(id: Id, hash?: AnyHash): number;
  /** Every entry within `maxDistance` bits (0 to 64) of `hash`, nearest first, then in the order added. */
  query(hash: AnyHash, maxDistance: number, options?: FlatOptions): Match<Id>[];
  /** Every pair of entries at most `maxDistance` bits apart, each once, `a` added before `b`. */
  pairs(maxDistance: number, options?: FlatOptions): NearPair<Id>[];
}

export interface Group<T> {
  /** The images, each with its distance from the group's first. */
  images: (T & { distance: number })[];
  /** The near pairs found, as indexes into `images`, with their distances. */
  pairs: [number, number, number][];
}

/**
 * Groups of near-duplicates (chains of images at most `maxDistance` bits apart), largest first. Flat
 * images are left out, or with `includeFlat` make one group of their own.
 */
export function groupNearDuplicates<T extends { hash: string }>(images: readonly T[], maxDistance: number, options?: FlatOptions): Group<T>[];

export interface GroupOptions<T> extends FlatOptions {
  /**
   * 'representative' (the default): every image of a group is within the distance of its
   * representative. 'single': a group is every image linked to it by steps of at most the distance.
   */
  linkage?: 'representative' | 'single';
  /** Orders the images for the choice of representative, as a sort comparison: the first is kept. */
  prefer?: (a: T, b: T) => number;
  /**
   * A mirrored or turned copy counts as near too: every image then has `hashes` (imageHashes'
   * eight), and each member of a group says by which transform of the representative it is near.
   */
  rotations?: boolean;
}

export interface RepresentativeGroup<T> {
  /** The image to keep: the first of the group in the `prefer` order. The same object as `images[0]`. */
  representative: T & { distance: 0 };
  /** The representative, then the others by their distance from it (with `transform` under rotations). */
  images: (T & { distance: number; transform?: OrientationName })[];
}

/**
 * Groups of near-duplicates around representatives, largest first; time and memory grow with the
 * number of images however large a group is.
 */
export function groupWithRepresentatives<T extends { hash: AnyHash }>(
  images: readonly T[],
  maxDistance: number,
  options?: GroupOptions<T>,
): RepresentativeGroup<T>[];
