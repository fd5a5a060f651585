#pragma once
// Dates as the database and file names write them, the clocks the capture code reads, and a media
// time with exact rational arithmetic.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murmory::platform {

using Date = std::chrono::system_clock::time_point;

// "yyyy-MM-dd'T'HH:mm:ss.SSS" in UTC, milliseconds truncated.
std::string formatDatabaseDate(Date date);
// Reads the form above (also without the fraction); nullopt when malformed.
std::optional<Date> parseDatabaseDate(std::string_view text);

// ISO 8601 in UTC with a Z: "2026-12-17T18:26:03Z".
std::string formatISO8601(Date date);
// The same with fractional seconds: "2026-12-17T18:26:03.123Z".
std::string formatISO8601Fractional(Date date);
// Reads ISO 8601 with Z or a numeric offset, with or without fraction; nullopt when malformed.
std::optional<Date> parseISO8601(std::string_view text);
// ISO 8601 with every ':' written as '-': "2026-12-17T18-26-03Z" (for file names).
std::string formatISO8601ForFileName(Date date);

// The date in the medium ("Dec 18, 2026") and the time in the short style ("1:05 PM") of `locale`
// (ICU's default, from the environment, when empty), in `timeZone` (the system's when empty).
std::string formatMediumDateShortTime(Date date, const std::string& locale = {}, const std::string& timeZone = {});

// Seconds since 1970 as a double, and back.
double secondsSince1970(Date date);
Date dateFromSecondsSince1970(double seconds);

// Seconds of the system uptime clock (CLOCK_MONOTONIC): never jumps with the wall clock.
double uptimeSeconds();
// Seconds held in settings or computed from them as a wait: clamped to [0 s, 1 day] before any
// conversion, so a negative, NaN, infinite or huge value never reaches a timer.
std::chrono::nanoseconds waitFromSeconds(double seconds);

// Host clock in nanoseconds (CLOCK_MONOTONIC), the clock media timestamps are expressed in.
std::int64_t hostTimeNanoseconds();

// A rational media time value/timescale. Arithmetic is exact (common timescale, 128-bit
// intermediates); an invalid time compares below every valid one and poisons arithmetic.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // 0 means invalid

  static MediaTime invalid() { return {}; }
  static MediaTime zero() { return {0, 1}; }
  static MediaTime fromSeconds(double seconds, std::int32_t timescale);
  bool isValid() const { return timescale > 0; }
  double seconds() const;  // NaN for an invalid time
  // Same instant in another timescale, rounded to nearest.
  MediaTime convertScale(std::int32_t newTimescale) const;

  friend MediaTime operator+(MediaTime a, MediaTime b);
  friend MediaTime operator-(MediaTime a, MediaTime b);
  friend bool operator==(MediaTime a, MediaTime b);
  friend std::strong_ordering operator<=>(MediaTime a, MediaTime b);
};

}  // namespace murmory::platform
