#include "decode_warnings.h"

namespace glimmark {

const char* damageName(Damage damage) {
  switch (damage) {
    case Damage::None: return "none";
    case Damage::Warning: return "warning";
    case Damage::Error: return "error";
    case Damage::Truncated: return "truncated";
  }
  return "none";
}

void DecodeWarnings::add(Damage level, const char* message) {
  if (level == Damage::None) return;
  if (level > worst_) worst_ = level;
  const std::string text = message != nullptr ? message : "";
  for (const DecodeWarning& kept : list_) {
    if (kept.level == level && kept.message == text) return;
  }
  // A file can make its decoder warn once a block; the first few say what is wrong.
  if (list_.size() < kKeptMessages) list_.push_back({level, text});
}

}  // namespace glimmark
