// Runs a fuzz target over saved inputs without libFuzzer, so that the corpus and every
// input that once failed can be replayed in any build. Arguments are files, or directories
// whose files are replayed in name order (dot files skipped). A fault aborts, as under the
// fuzzer; -rss_limit_mb=N, as libFuzzer spells it, also fails the run when an input takes
// the peak resident size past N MB.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool listFiles(const std::string& path, std::vector<std::string>& files) {
  if (!isDirectory(path)) {
    files.push_back(path);
    return true;
  }
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return false;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] == '.' || isDirectory(path + "/" + name)) continue;
    names.push_back(path + "/" + name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  files.insert(files.end(), names.begin(), names.end());
  return true;
}

}  // namespace

long peakRssMb() {
  struct rusage usage;
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss / 1024 : 0;
}

int main(int argc, char** argv) {
  std::vector<std::string> files;
  long rssLimitMb = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "-rss_limit_mb=", 14) == 0) {
      rssLimitMb = std::atol(argv[i] + 14);
      continue;
    }
    if (!listFiles(argv[i], files)) {
      std::fprintf(stderr, "cannot list %s\n", argv[i]);
      return 2;
    }
  }
  for (const std::string& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    if (rssLimitMb > 0 && peakRssMb() > rssLimitMb) {
      std::fprintf(stderr, "%s took the peak resident size to %ld MB (limit %ld MB)\n", file.c_str(), peakRssMb(),
                   rssLimitMb);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", files.size());
  return files.empty() ? 1 : 0;
}
