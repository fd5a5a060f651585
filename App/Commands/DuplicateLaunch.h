#pragma once
// A second launch hands over to the running copy. When that copy runs from another place (another
// install or build), the user is told where it is first, as the duplicate-launch alert would.
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace murmory::app {

struct DuplicateLaunchDecision {
  // The warning to give before handing over, or none when both copies are the same program or a
  // location is not known.
  static std::optional<std::string> warning(const std::optional<std::filesystem::path>& thisCopy,
                                            const std::optional<std::filesystem::path>& otherCopy);
};

// The executable of a process of this user; none when it cannot be told.
std::optional<std::filesystem::path> executableOf(pid_t pid);

// Tells the user (stderr) and the log of the warning, if any, before handing over from
// `thisCopy` to the running copy `running`.
void warnBeforeHandingOver(const std::optional<std::filesystem::path>& thisCopy, pid_t running);

}  // namespace murmory::app
