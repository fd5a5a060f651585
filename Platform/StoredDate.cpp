#include "Platform/StoredDate.h"

#include <cmath>

namespace murmory::platform {

std::optional<Date> dateFromStoredSeconds(double seconds) {
  if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxStoredDateSeconds) return std::nullopt;
  return dateFromSecondsSince1970(seconds);
}

std::optional<Date> dateFromStoredSeconds(std::optional<double> seconds) {
  if (!seconds) return std::nullopt;
  return dateFromStoredSeconds(*seconds);
}

}  // namespace murmory::platform
