// The version of what the engine computes. Bump it by hand with any change that could give
// a file another hash, format, size or status (a decoder fix, a new format, a limit moved):
// stored results carry it, so that a cache made by an older engine is not trusted.
#ifndef GLIMMARK_ENGINE_ENGINE_VERSION_H
#define GLIMMARK_ENGINE_ENGINE_VERSION_H

namespace glimmark {

constexpr int kEngineVersion = 1;

}  // namespace glimmark

#endif
