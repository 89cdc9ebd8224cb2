// From a path to the hash text of the image there, and from a hash text back to a number.
// Plain C++ with no Node types, so it runs on the script thread and on pool threads alike.
#ifndef GLIMMARK_HASH_SERVICE_H
#define GLIMMARK_HASH_SERVICE_H

#include <sstream>
#include <string>

// The decimal text of the image's 64-bit hash; "0" when the file cannot be opened, cannot
// be read as an image, or hashing fails in any other way. The file is opened once, and only
// if it is a regular file: never a FIFO or a device, and nothing blocks. Never throws.
std::string getHash(const char* path);

// One number of type T read from the start of the text the way a formatted stream reads it
// (leading white space skipped, a sign accepted, digits up to the first non-digit); 0 when
// there is none or it does not fit in T.
template <typename T>
T StringToNumber(const std::string& text) {
  std::istringstream in(text);
  T value{};
  if (!(in >> value)) return T{};
  return value;
}

#endif
