#include "Platform/TimeUtil.h"

#include <fmt/format.h>
#include <time.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

namespace murmory::platform {
namespace chr = std::chrono;

namespace {

struct Fields {
  int year, month, day, hour, minute, second;
  std::int64_t nanoseconds;  // of the second, 0...999'999'999
};

Fields fieldsOf(Date date) {
  auto ns = chr::floor<chr::nanoseconds>(date.time_since_epoch());
  auto days = chr::floor<chr::days>(ns);
  chr::year_month_day ymd{chr::sys_days{days}};
  auto inDay = ns - days;
  auto h = chr::floor<chr::hours>(inDay);
  auto m = chr::floor<chr::minutes>(inDay - h);
  auto s = chr::floor<chr::seconds>(inDay - h - m);
  auto sub = inDay - h - m - s;
  return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(h.count()), int(m.count()),
          int(s.count()), sub.count()};
}

std::string formatDateTime(const Fields& f) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

// Reads exactly `width` ASCII digits; from_chars alone would accept a sign or fewer digits.
bool readDigits(std::string_view& text, std::size_t width, int& out) {
  if (text.size() < width) return false;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + width, out);
  if (ec != std::errc() || end != text.data() + width) return false;
  text.remove_prefix(width);
  return true;
}

bool readChar(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

// "yyyy-MM-ddTHH:mm:ss" with an optional fraction of 1...9 digits.
std::optional<Date> readDateTime(std::string_view& text) {
  Fields f{};
  if (!readDigits(text, 4, f.year) || !readChar(text, '-') || !readDigits(text, 2, f.month) || !readChar(text, '-') ||
      !readDigits(text, 2, f.day) || !readChar(text, 'T') || !readDigits(text, 2, f.hour) || !readChar(text, ':') ||
      !readDigits(text, 2, f.minute) || !readChar(text, ':') || !readDigits(text, 2, f.second)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year{f.year}, chr::month{unsigned(f.month)}, chr::day{unsigned(f.day)}};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  std::int64_t nanoseconds = 0;
  if (readChar(text, '.')) {
    std::size_t digits = 0;
    while (!text.empty() && text.front() >= '0' && text.front() <= '9') {
      if (digits < 9) nanoseconds = nanoseconds * 10 + (text.front() - '0');
      ++digits;
      text.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }
  auto time = chr::sys_days{ymd} + chr::hours{f.hour} + chr::minutes{f.minute} + chr::seconds{f.second} +
              chr::nanoseconds{nanoseconds};
  return chr::time_point_cast<Date::duration>(time);
}

std::int64_t monotonicNanoseconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

using Wide = __int128;

constexpr Wide kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr Wide kInt64Min = std::numeric_limits<std::int64_t>::min();

// Nearest integer to numerator/denominator (denominator > 0), halves away from zero.
Wide divideRounded(Wide numerator, Wide denominator) {
  Wide quotient = numerator / denominator;
  Wide remainder = numerator % denominator;
  if (remainder < 0) remainder = -remainder;
  if (remainder * 2 >= denominator) quotient += numerator < 0 ? -1 : 1;
  return quotient;
}

MediaTime fromWide(Wide value, std::int32_t timescale) {
  if (value > kInt64Max || value < kInt64Min) return MediaTime::invalid();
  return {static_cast<std::int64_t>(value), timescale};
}

// Adds or subtracts in a timescale that holds both operands exactly. When that timescale does not
// fit in 32 bits, the finer of the two is used and the other operand is rounded to it.
MediaTime combine(MediaTime a, MediaTime b, int sign) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  std::int64_t common = std::lcm<std::int64_t, std::int64_t>(a.timescale, b.timescale);
  if (common > std::numeric_limits<std::int32_t>::max()) common = std::max(a.timescale, b.timescale);
  Wide av = divideRounded(Wide(a.value) * common, a.timescale);
  Wide bv = divideRounded(Wide(b.value) * common, b.timescale);
  return fromWide(av + sign * bv, static_cast<std::int32_t>(common));
}

}  // namespace

// MARK: Dates as text

std::string formatDatabaseDate(Date date) {
  Fields f = fieldsOf(date);
  return fmt::format("{}.{:03}", formatDateTime(f), f.nanoseconds / 1'000'000);
}

std::optional<Date> parseDatabaseDate(std::string_view text) {
  auto date = readDateTime(text);
  if (!date || !text.empty()) return std::nullopt;
  return date;
}

std::string formatISO8601(Date date) { return formatDateTime(fieldsOf(date)) + "Z"; }

std::string formatISO8601Fractional(Date date) {
  Fields f = fieldsOf(date);
  return fmt::format("{}.{:03}Z", formatDateTime(f), f.nanoseconds / 1'000'000);
}

std::optional<Date> parseISO8601(std::string_view text) {
  auto date = readDateTime(text);
  if (!date) return std::nullopt;
  if (readChar(text, 'Z')) return text.empty() ? date : std::nullopt;
  // A numeric offset: +HH:MM, +HHMM or +HH (local time = UTC + offset).
  int sign = 0;
  if (readChar(text, '+')) {
    sign = 1;
  } else if (readChar(text, '-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  int hours = 0, minutes = 0;
  if (!readDigits(text, 2, hours)) return std::nullopt;
  if (!text.empty()) {
    readChar(text, ':');
    if (!readDigits(text, 2, minutes) || !text.empty()) return std::nullopt;
  }
  if (hours > 23 || minutes > 59) return std::nullopt;
  return *date - chr::minutes{sign * (hours * 60 + minutes)};
}

std::string formatISO8601ForFileName(Date date) {
  std::string text = formatISO8601(date);
  for (char& c : text) {
    if (c == ':') c = '-';
  }
  return text;
}

double secondsSince1970(Date date) { return chr::duration<double>(date.time_since_epoch()).count(); }

Date dateFromSecondsSince1970(double seconds) {
  // The clock counts nanoseconds in 64 bits (about ±292 years); outside values are clamped.
  constexpr double limit = 9.0e9;
  if (!std::isfinite(seconds)) seconds = std::isnan(seconds) ? 0 : (seconds > 0 ? limit : -limit);
  seconds = std::clamp(seconds, -limit, limit);
  // A double near today's dates resolves only a few tenths of a microsecond, so the whole seconds
  // and the fraction are converted apart and the fraction rounded to the microsecond: a date that
  // went out as text with milliseconds comes back to the same millisecond.
  const double whole = std::floor(seconds);
  const auto micros = static_cast<std::int64_t>(std::llround((seconds - whole) * 1e6));
  return Date{chr::duration_cast<Date::duration>(chr::seconds(static_cast<std::int64_t>(whole)) +
                                                 chr::microseconds(micros))};
}

// MARK: Clocks

double uptimeSeconds() { return double(monotonicNanoseconds()) / 1e9; }

std::int64_t hostTimeNanoseconds() { return monotonicNanoseconds(); }

// MARK: MediaTime

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return invalid();
  long double value = std::round(static_cast<long double>(seconds) * timescale);
  // Compared as long double: the int64 bounds are exact there, not in double.
  if (value >= 9223372036854775807.0L || value < -9223372036854775808.0L) return invalid();
  return {static_cast<std::int64_t>(value), timescale};
}

double MediaTime::seconds() const {
  if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(static_cast<long double>(value) / timescale);
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const {
  if (!isValid() || newTimescale <= 0) return invalid();
  if (newTimescale == timescale) return *this;
  return fromWide(divideRounded(Wide(value) * newTimescale, timescale), newTimescale);
}

MediaTime operator+(MediaTime a, MediaTime b) { return combine(a, b, 1); }

MediaTime operator-(MediaTime a, MediaTime b) { return combine(a, b, -1); }

bool operator==(MediaTime a, MediaTime b) { return (a <=> b) == 0; }

std::strong_ordering operator<=>(MediaTime a, MediaTime b) {
  if (!a.isValid() || !b.isValid()) return a.isValid() <=> b.isValid();
  // Cross-multiplied in 128 bits: exact for every pair of timescales.
  return Wide(a.value) * b.timescale <=> Wide(b.value) * a.timescale;
}

std::string formatMediumDateShortTime(Date date, const std::string& locale, const std::string& timeZone) {
  UErrorCode status = U_ZERO_ERROR;
  std::u16string zone;
  if (!timeZone.empty()) {
    zone.resize(timeZone.size());
    u_charsToUChars(timeZone.c_str(), zone.data(), static_cast<int32_t>(timeZone.size()));
  }
  UDateFormat* format = udat_open(UDAT_SHORT, UDAT_MEDIUM, locale.empty() ? nullptr : locale.c_str(),
                                  zone.empty() ? nullptr : zone.data(), zone.empty() ? -1 : static_cast<int32_t>(zone.size()),
                                  nullptr, -1, &status);
  if (U_FAILURE(status)) return formatISO8601(date);
  const UDate millis = static_cast<UDate>(std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count());
  std::u16string text(64, u'\0');
  int32_t length = udat_format(format, millis, text.data(), static_cast<int32_t>(text.size()), nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    text.resize(static_cast<std::size_t>(length) + 1);
    length = udat_format(format, millis, text.data(), static_cast<int32_t>(text.size()), nullptr, &status);
  }
  udat_close(format);
  if (U_FAILURE(status)) return formatISO8601(date);
  std::string utf8(static_cast<std::size_t>(length) * 3 + 1, '\0');
  int32_t written = 0;
  u_strToUTF8(utf8.data(), static_cast<int32_t>(utf8.size()), &written, text.data(), length, &status);
  if (U_FAILURE(status)) return formatISO8601(date);
  utf8.resize(static_cast<std::size_t>(written));
  return utf8;
}

std::chrono::nanoseconds waitFromSeconds(double seconds) {
  if (std::isnan(seconds) || seconds < 0) seconds = 0;
  seconds = std::min(seconds, 86400.0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

}  // namespace murmory::platform
