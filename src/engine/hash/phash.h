// The two image functions of pHash 0.9.6 that Glimmark needs, with pHash's contract.
#ifndef GLIMMARK_ENGINE_PHASH_H
#define GLIMMARK_ENGINE_PHASH_H

typedef unsigned long long ulong64;

// In the engine's namespace, which is all the engine library exports: a process that also holds
// pHash itself, or anything else of these names, cannot have its functions called for these.
namespace glimmark {

// Writes the 64-bit DCT hash of the image file and returns 0; returns -1 and leaves
// `hash` untouched when the file cannot be read as an image. Never throws.
int ph_dct_imagehash(const char* file, ulong64& hash);

// Number of bit positions in which the two hashes differ (0 to 64).
int ph_hamming_distance(ulong64 hasha, ulong64 hashb);

}  // namespace glimmark

// pHash's own names, as its callers write them.
using glimmark::ph_dct_imagehash;
using glimmark::ph_hamming_distance;

#endif
