#include "Sonvelt/RecordingFileName.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace murmory::sonvelt {

std::string RecordingFileName::make(std::string_view baseName, platform::Date date) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(date));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}_{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", baseName, utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

bool RecordingFileName::isCaptureDefault(std::string_view name) {
  // "_dddd-dd-ddTdd-dd-ddZ" at the very end; ASCII digits only, as \d of the pattern matches them
  // for these names.
  static constexpr std::string_view shape = "_dddd-dd-ddTdd-dd-ddZ";
  if (name.size() < shape.size()) return false;
  const std::string_view tail = name.substr(name.size() - shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = tail[i];
    if (shape[i] == 'd') {
      if (c < '0' || c > '9') return false;
    } else if (c != shape[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace murmory::sonvelt
