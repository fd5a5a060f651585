#include "Platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace murmory::platform::paths {
namespace fs = std::filesystem;

namespace {
// XDG says relative values are invalid and must be ignored.
std::optional<fs::path> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return fs::path(value);
}
}  // namespace

fs::path home() {
  if (auto h = absoluteEnv("HOME")) return *h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/tmp";
}

fs::path dataHome() { return absoluteEnv("XDG_DATA_HOME").value_or(home() / ".local" / "share"); }
fs::path configHome() { return absoluteEnv("XDG_CONFIG_HOME").value_or(home() / ".config"); }
fs::path cacheHome() { return absoluteEnv("XDG_CACHE_HOME").value_or(home() / ".cache"); }

fs::path runtimeDir() {
  return absoluteEnv("XDG_RUNTIME_DIR").value_or(fs::path("/run/user") / std::to_string(getuid()));
}

fs::path documentsDir() {
  // user-dirs.dirs holds lines like XDG_DOCUMENTS_DIR="$HOME/Documents".
  std::ifstream in(configHome() / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOCUMENTS_DIR=\"";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) != 0 || line.size() < key.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(key.size(), line.size() - key.size() - 1);
    if (value.rfind("$HOME", 0) == 0) return home() / fs::path(value.substr(5)).relative_path();
    if (!value.empty() && value[0] == '/') return value;
  }
  return home() / "Documents";
}

fs::path applicationSupport() { return dataHome() / std::string(kProductName); }
fs::path applicationConfig() { return configHome() / "murmory"; }

}  // namespace murmory::platform::paths
