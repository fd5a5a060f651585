#pragma once
// The capture library's developer log: one debug-level line in the shared "Sonvelt" category.
// Callers begin their lines with their component's tag ("[Sonvelt] ", "[MicCapture] ").
//
// The one-argument form writes its message public as it stands, so it takes a literal only.
// A line that names a window title, a device name or anything else the user typed passes it as
// an argument of the formatted form, where, as in every log line, text shows as "<private>"
// and numbers are shown:
//   fileDebugLog("Starting screen recording for window ID {}: '{}'", windowId, title);
#include <string_view>

#include "Platform/Logger.h"

namespace murmory::sonvelt {

void fileDebugLog(platform::LogLiteral message);

const platform::Logger& fileDebugLogger();

template <class First, class... Rest>
void fileDebugLog(std::string_view format, const First& first, const Rest&... rest) {
  fileDebugLogger().debug(format, first, rest...);
}

}  // namespace murmory::sonvelt
