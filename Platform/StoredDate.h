#pragma once
// Reading a date stored as seconds since 1970 (database columns, sidecar files): the one rule.
#include <optional>

#include "Platform/TimeUtil.h"

namespace murmory::platform {

// The clock counts nanoseconds in 64 bits, about 292 years either side of 1970; stored dates
// beyond this many seconds from 1970 are out of its range.
inline constexpr double kMaxStoredDateSeconds = 9.0e9;

// The date `seconds` after 1970, to the microsecond (a date written out reads back the same), or
// absent when the value is not finite or out of the clock's range. Never clamped: a far-off value
// is damage, not a date. A field that cannot be absent decides for itself what absent means.
std::optional<Date> dateFromStoredSeconds(double seconds);
std::optional<Date> dateFromStoredSeconds(std::optional<double> seconds);

}  // namespace murmory::platform
