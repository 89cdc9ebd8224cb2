// The hash text parser, against the C library's reading of a decimal number: white space
// skipped, an optional sign, digits up to the first other character, a minus negating in
// unsigned arithmetic, and 0 for no digits or a value past 2^64 - 1.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "addon/hash_service.h"

namespace {

unsigned long long referenceValue(const std::string& text) {
  const char* start = text.c_str();  // stops at the first NUL, as the stream does
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(start, &end, 10);
  if (end == start || errno == ERANGE) return 0;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const unsigned long long value = StringToNumber<unsigned long long>(text);
  if (value != referenceValue(text)) std::abort();
  // The text a hash is written as reads back as the same hash.
  if (StringToNumber<unsigned long long>(std::to_string(value)) != value) std::abort();
  return 0;
}
