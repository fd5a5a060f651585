#pragma once
// The period a chat question names ("last week", "the past 10 days", "in March 2025"), where the
// phrase stands in the question, and the one date formatter of the chat prompts. Recognition is
// narrow and English-only: six fixed phrases, two forms of a recent span and two month forms, matched
// case-insensitively on word boundaries. Every date computation runs on the calendar the caller
// passes (a Gregorian one, with the user's time zone, locale and week rules).
//
// Pure functions over constant tables; safe from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Calendar.h"

namespace murmory::ai {

struct ChatDateRange {
  platform::Date start;  // the first instant of the period
  platform::Date end;    // the first instant after it
  bool operator==(const ChatDateRange&) const = default;

  // The half-open span of UTF-8 bytes a phrase covers in its question.
  struct Span {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
  };
  struct Match;

  // The first date phrase of the question (the one that begins earliest; at one position the earlier
  // pattern wins), when its period can be computed and begins no later than `now`.
  static std::optional<Match> match(std::string_view question, platform::Date now, const platform::Calendar& calendar);

  // "3 March 2025" for one day, "1 March 2025 to 31 March 2025" for a longer period.
  std::string label(const platform::Calendar& calendar) const;
};

struct ChatDateRange::Match {
  ChatDateRange range;
  // The whole phrase, with the preposition the pattern takes in and a possessive 's: what the caller
  // removes from the question.
  Span phrase;
  bool operator==(const Match&) const = default;
};

namespace ChatDateContext {

// `date` written with an LDML pattern, English names and ASCII digits ("en_US_POSIX"), in the
// calendar's time zone.
std::string format(std::string_view pattern, platform::Date date, const platform::Calendar& calendar);
// "Showing <read> of <inPeriod> recordings from that period.", when at least one but not all of the
// period's recordings are read; none otherwise.
std::optional<std::string> coverageLine(long long read, long long inPeriod);

// The patterns of the chat prompts.
inline constexpr std::string_view labelPattern = "d MMMM yyyy";
inline constexpr std::string_view todayPattern = "EEEE, d MMMM yyyy";
inline constexpr std::string_view recordingDayPattern = "EEE d MMM yyyy";

}  // namespace ChatDateContext

}  // namespace murmory::ai
