#pragma once
// The permission bits of a file or folder (a link is followed), as a test compares them with 0600
// or 0700; 0 when nothing is there.
#include <sys/stat.h>

#include <filesystem>

namespace murmory::testing {

inline unsigned modeOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace murmory::testing
