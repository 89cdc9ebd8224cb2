import type { AnyHash, BatchResult, FailOn, ImageInput } from './promises.js';

/** What an entry carries besides its key and hash: any JSON-serialisable values. */
export type Details = Record<string, unknown>;

/** An entry to store: its key (a path, an id), its hash in any form, and details kept beside it. */
export type CatalogueEntry = { key: string; hash: AnyHash; distance?: never } & Details;

/** A stored entry: the hash as its decimal hash text. */
export type StoredEntry = { key: string; hash: string } & Details;

/** A stored entry found near a hash, at `distance` bits from it. */
export type NearEntry = StoredEntry & { distance: number };

export interface NearOptions {
  /** How many bits apart an entry may be, 0 to 64 (6 unless set). */
  within?: number;
  /** At most this many entries, the nearest. */
  limit?: number;
  /** Flat pictures (hash 0) are kept apart and returned only with this. */
  includeFlat?: boolean;
}

export interface NearFileOptions extends NearOptions {
  /** Search the hashes of all eight orientations of the image, from one decode. */
  rotations?: boolean;
  failOn?: FailOn;
  signal?: AbortSignal;
}

export interface AddFilesOptions {
  failOn?: FailOn;
  signal?: AbortSignal;
  concurrency?: number;
  orientation?: boolean;
  /** Called with each file's hashing result as it is done. */
  onResult?: (result: BatchResult) => void;
}

export interface AddFilesResult {
  added: number;
  failed: { key: string; error: Error }[];
}

export interface CatalogueGroup {
  /** The first entry (in key order), then the others by their distance from it. */
  entries: NearEntry[];
}

export class Catalogue {
  private constructor();
  readonly location: string;
  /** The widths in bits of the chunks the hashes are indexed by. */
  readonly layout: number[];
  /** Adds or replaces by key; resolves to how many entries were written. */
  add(entries: Iterable<CatalogueEntry> | AsyncIterable<CatalogueEntry>): Promise<number>;
  addFiles(paths: Iterable<string> | AsyncIterable<string>, options?: AddFilesOptions): Promise<AddFilesResult>;
  /** Resolves to how many of the keys were stored. */
  remove(keys: string | Iterable<string> | AsyncIterable<string>): Promise<number>;
  get(key: string): Promise<StoredEntry | undefined>;
  size(): Promise<number>;
  /** Entries within `within` bits, by distance then key. */
  near(hash: AnyHash, options?: NearOptions): Promise<NearEntry[]>;
  nearFile(input: ImageInput, options?: NearFileOptions): Promise<NearEntry[]>;
  /** The near-duplicate groups of the whole catalogue, one at a time. */
  groups(options?: { within?: number }): AsyncGenerator<CatalogueGroup, void, undefined>;
  close(): Promise<void>;
}

export interface OpenOptions {
  /** Make the catalogue when there is none at the location. */
  create?: boolean;
  /** PostgreSQL: how many connections the catalogue keeps at most, to each server (8 unless set). */
  connections?: number;
  /** PostgreSQL: URLs of read replicas of the server, which answer the queries in turn; writes go to the location. */
  replicas?: string[];
  /**
   * PostgreSQL: URLs of further servers that hold shares of the chunk tables, always in the same
   * order (the location is the first server and keeps the entries).
   */
  shards?: string[];
}

/** Opens a catalogue: an SQLite file at a path, or a `postgres://` URL. */
export function openCatalogue(location: string, options?: OpenOptions): Promise<Catalogue>;

/** The schema version this Glimmark writes and reads; a newer one is refused. */
export const SCHEMA_VERSION: number;
