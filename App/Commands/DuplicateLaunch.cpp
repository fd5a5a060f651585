#include "App/Commands/DuplicateLaunch.h"

#include <cstdio>
#include <string_view>

#include "Platform/Logger.h"

namespace murmory::app {

namespace fs = std::filesystem;

std::optional<std::string> DuplicateLaunchDecision::warning(const std::optional<fs::path>& thisCopy,
                                                            const std::optional<fs::path>& otherCopy) {
  if (!thisCopy || !otherCopy) return std::nullopt;
  std::error_code error;
  if (fs::equivalent(*thisCopy, *otherCopy, error) || *thisCopy == *otherCopy) return std::nullopt;
  return "Another copy of Murmory is running, from " + otherCopy->string() + "; this one hands over to it.";
}

std::optional<fs::path> executableOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::error_code error;
  auto path = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  // A program replaced on disk while it runs (a rebuild, an upgrade) is still the one at that
  // place; the kernel marks its old file " (deleted)".
  static constexpr std::string_view replaced = " (deleted)";
  if (std::string text = path.string(); text.ends_with(replaced)) {
    text.resize(text.size() - replaced.size());
    return fs::path(text);
  }
  return path;
}

void warnBeforeHandingOver(const std::optional<fs::path>& thisCopy, pid_t running) {
  static const platform::Logger log("App");
  if (auto warning = DuplicateLaunchDecision::warning(thisCopy, executableOf(running))) {
    log.notice("{}", *warning);
    std::fprintf(stderr, "%s\n", warning->c_str());
  }
}

}  // namespace murmory::app
