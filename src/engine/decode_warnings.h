// What a decoder had to overlook to give an image: data that end before the image does, data
// it repaired (a corrupt Huffman code, a bad checksum), or anything else its library warned of.
// The pHash functions hash whatever the decoder gives, as pHash did; the library API refuses by
// a level the caller picks.
#ifndef GLIMMARK_ENGINE_DECODE_WARNINGS_H
#define GLIMMARK_ENGINE_DECODE_WARNINGS_H

#include <cstddef>
#include <string>
#include <vector>

namespace glimmark {

// By severity: a refusal at one level refuses every level above it.
enum class Damage : unsigned char {
  None,
  Warning,    // the library warned of something that does not change the picture
  Error,      // the decoder repaired or skipped data that break the format's rules
  Truncated,  // the data end, or a part of them is missing, before the picture does
};

// "none", "warning", "error", "truncated".
const char* damageName(Damage damage);

struct DecodeWarning {
  Damage level;
  std::string message;  // the library's own words, or the decoder's
};

// The warnings of one decode: the worst level met, and the first few distinct messages.
class DecodeWarnings {
 public:
  static constexpr size_t kKeptMessages = 8;

  void add(Damage level, const char* message);
  Damage worst() const { return worst_; }
  const std::vector<DecodeWarning>& list() const { return list_; }
  bool empty() const { return worst_ == Damage::None; }

 private:
  Damage worst_ = Damage::None;
  std::vector<DecodeWarning> list_;
};

}  // namespace glimmark

#endif
