import type { AnyHash } from './promises.js';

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

/** Hashes filed under ids of the caller's choosing, searched without comparing every pair. */
export class HashIndex<Id = unknown> {
  readonly size: number;
  add(id: Id, hash: AnyHash): this;
  /** Every entry within `maxDistance` bits (0 to 64) of `hash`, nearest first. */
  query(hash: AnyHash, maxDistance: number): Match<Id>[];
  /** Every pair of entries at most `maxDistance` bits apart, each once, `a` added before `b`. */
  pairs(maxDistance: number): NearPair<Id>[];
}

export interface Group<T> {
  /** The images, each with its distance from the group's first. */
  images: (T & { distance: number })[];
  /** The near pairs found, as indexes into `images`, with their distances. */
  pairs: [number, number, number][];
}

/** Groups of near-duplicates (chains of images at most `maxDistance` bits apart), largest first. */
export function groupNearDuplicates<T extends { hash: string }>(images: readonly T[], maxDistance: number): Group<T>[];
