#include "Intelligence/Connect/ConnectSettings.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Platform/Paths.h"

namespace murmory::ai {

namespace {

std::optional<std::filesystem::path> socketDirOverride() {
  const char* value = std::getenv(std::string(ConnectSettings::socketDirEnvironmentKey).c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

bool ConnectSettings::isEnabled(const platform::UserDefaults& defaults) {
  return defaults.boolean(std::string(enabledKey), false);
}

std::filesystem::path ConnectSettings::socketDirectory() {
  if (auto folder = socketDirOverride()) return *folder;
  return platform::paths::runtimeDir() / "murmory";
}

std::filesystem::path ConnectSettings::markerDirectory() {
  if (auto folder = socketDirOverride()) return *folder;
  return platform::paths::applicationSupport();
}

std::filesystem::path ConnectSettings::helperURL(const std::filesystem::path& applicationExecutable) {
  return applicationExecutable.parent_path() / helperFileName;
}

}  // namespace murmory::ai
