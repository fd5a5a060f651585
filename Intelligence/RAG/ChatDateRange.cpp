#include "Intelligence/RAG/ChatDateRange.h"

#include <charconv>
#include <functional>
#include <map>
#include <vector>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

using platform::Calendar;
using platform::Date;
using platform::IcuRegex;
using Unit = platform::Calendar::Unit;

namespace {

IcuRegex::Options caseInsensitive() {
  IcuRegex::Options options;
  options.caseInsensitive = true;
  return options;
}

using Rule = std::function<std::optional<ChatDateRange>(Date today, Date now, const Calendar&)>;

struct Phrase {
  std::unique_ptr<IcuRegex> expression;
  Rule range;
};

// Whole days end at the midnight that begins the next day: a day that began late (its midnight
// skipped) would otherwise carry its late start into the next day's end.
std::optional<Date> dayStart(std::optional<Date> date, const Calendar& calendar) {
  return date ? calendar.startOfDay(*date) : std::nullopt;
}

std::optional<ChatDateRange> days(Date from, int count, Date today, const Calendar& calendar) {
  auto start = dayStart(calendar.adding(Unit::day, -count, from), calendar);
  auto end = dayStart(calendar.adding(Unit::day, 1, today), calendar);
  if (!start || !end) return std::nullopt;
  return ChatDateRange{*start, *end};
}

std::optional<ChatDateRange> whole(Unit unit, std::optional<Date> date, const Calendar& calendar) {
  if (!date) return std::nullopt;
  auto span = calendar.interval(unit, *date);
  if (!span) return std::nullopt;
  return ChatDateRange{span->first, span->second};
}

const std::vector<Phrase>& fixedPhrases() {
  static const std::vector<Phrase> table = [] {
    std::vector<Phrase> t;
    auto add = [&](const char* pattern, Rule rule) {
      t.push_back({std::make_unique<IcuRegex>(pattern, caseInsensitive()), std::move(rule)});
    };
    add(R"(\btoday(?:['’]s)?\b)", [](Date today, Date, const Calendar& c) { return days(today, 0, today, c); });
    add(R"(\byesterday(?:['’]s)?\b)", [](Date today, Date, const Calendar& c) -> std::optional<ChatDateRange> {
      auto start = dayStart(c.adding(Unit::day, -1, today), c);
      if (!start) return std::nullopt;
      auto end = dayStart(c.adding(Unit::day, 1, *start), c);
      if (!end) return std::nullopt;
      return ChatDateRange{*start, *end};
    });
    add(R"(\bthis\s+week\b)", [](Date, Date now, const Calendar& c) { return whole(Unit::week, now, c); });
    add(R"(\blast\s+week\b(?!\s+of\b))",
        [](Date, Date now, const Calendar& c) { return whole(Unit::week, c.adding(Unit::week, -1, now), c); });
    add(R"(\bthis\s+month\b)", [](Date, Date now, const Calendar& c) { return whole(Unit::month, now, c); });
    add(R"(\blast\s+month\b(?!\s+of\b))",
        [](Date, Date now, const Calendar& c) { return whole(Unit::month, c.adding(Unit::month, -1, now), c); });
    return t;
  }();
  return table;
}

constexpr const char* monthWords =
    "january|february|march|april|may|june|july|august|september|october|november|december|"
    "jan|feb|mar|apr|jun|jul|aug|sept|sep|oct|nov|dec";

const IcuRegex& rollingExpression() {
  static const IcuRegex e(
      R"(\b(?:(?:in|over|during|within|for)\s+)?(?:the\s+(?:last|past)|this\s+past|past)\s+(week|month)\b(?!\s+of\b))",
      caseInsensitive());
  return e;
}

const IcuRegex& trailingExpression() {
  static const IcuRegex e(R"(\b(?:(?:in|over|during|within|for)\s+)?(?:the\s+)?(?:last|past)\s+(\d{1,3})\s+(days?|weeks?)\b)",
                          caseInsensitive());
  return e;
}

const IcuRegex& monthWithLeadExpression() {
  static const IcuRegex e(std::string(R"(\b(?:in|during)\s+()") + monthWords + R"()\b\.?(?:\s+((?:19|20)\d{2})\b)?)",
                          caseInsensitive());
  return e;
}

const IcuRegex& monthWithYearExpression() {
  static const IcuRegex e(std::string(R"(\b()") + monthWords + R"()\b\.?\s+((?:19|20)\d{2})\b)", caseInsensitive());
  return e;
}

const std::map<std::string, int>& months() {
  static const std::map<std::string, int> table{
      {"january", 1}, {"jan", 1},  {"february", 2}, {"feb", 2},  {"march", 3},     {"mar", 3},  {"april", 4},
      {"apr", 4},     {"may", 5},  {"june", 6},     {"jun", 6},  {"july", 7},      {"jul", 7},  {"august", 8},
      {"aug", 8},     {"september", 9}, {"sept", 9}, {"sep", 9}, {"october", 10},  {"oct", 10}, {"november", 11},
      {"nov", 11},    {"december", 12}, {"dec", 12}};
  return table;
}

std::optional<long> decimal(std::string_view text) {
  long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view groupText(std::string_view text, const IcuRegex::Match& m, std::size_t group) {
  if (group == 0 || group > m.groups.size() || !m.groups[group - 1]) return {};
  const auto& span = *m.groups[group - 1];
  return text.substr(span.begin, span.end - span.begin);
}

}  // namespace

std::optional<ChatDateRange::Match> ChatDateRange::match(std::string_view question, Date now, const Calendar& calendar) {
  const auto today = calendar.startOfDay(now);
  std::optional<Match> best;
  auto consider = [&](const IcuRegex::Match& m, std::optional<ChatDateRange> range) {
    if (!range || range->start > now) return false;
    if (!best || m.whole.begin < best->phrase.begin) best = Match{*range, {m.whole.begin, m.whole.end}};
    return true;
  };
  // Each expression offers its first match that yields a period; later matches are not looked at.
  auto firstOf = [&](const IcuRegex& expression, const std::function<std::optional<ChatDateRange>(const IcuRegex::Match&)>& rule) {
    for (const auto& m : expression.findAll(question))
      if (consider(m, rule(m))) return;
  };
  if (today) {
    for (const auto& phrase : fixedPhrases())
      firstOf(*phrase.expression, [&](const IcuRegex::Match&) { return phrase.range(*today, now, calendar); });
    firstOf(rollingExpression(), [&](const IcuRegex::Match& m) -> std::optional<ChatDateRange> {
      const auto unit = platform::unicode::lowercased(groupText(question, m, 1));
      return days(*today, unit == "week" ? 7 : 30, *today, calendar);
    });
    firstOf(trailingExpression(), [&](const IcuRegex::Match& m) -> std::optional<ChatDateRange> {
      const auto count = decimal(groupText(question, m, 1));
      const bool weeks = platform::unicode::lowercased(groupText(question, m, 2)).starts_with("week");
      if (!count || *count < 1 || *count > (weeks ? 52 : 366)) return std::nullopt;
      return days(*today, static_cast<int>(weeks ? 7 * *count : *count), *today, calendar);
    });
  }
  auto monthRule = [&](const IcuRegex::Match& m) -> std::optional<ChatDateRange> {
    const auto word = months().find(platform::unicode::lowercased(groupText(question, m, 1)));
    if (word == months().end()) return std::nullopt;
    const auto current = calendar.yearAndMonth(now);
    if (!current) return std::nullopt;
    std::optional<long> year = decimal(groupText(question, m, 2));
    if (!year) year = word->second <= current->second ? current->first : current->first - 1;
    return whole(Unit::month, calendar.date(static_cast<int>(*year), word->second, 1), calendar);
  };
  firstOf(monthWithLeadExpression(), monthRule);
  firstOf(monthWithYearExpression(), monthRule);
  return best;
}

std::string ChatDateRange::label(const Calendar& calendar) const {
  std::string text = ChatDateContext::format(ChatDateContext::labelPattern, start, calendar);
  const auto lastDay = calendar.adding(Unit::day, -1, end);
  if (!lastDay) return text;
  const auto lastStart = calendar.startOfDay(*lastDay);
  const auto firstStart = calendar.startOfDay(start);
  if (lastStart && firstStart && *lastStart > *firstStart) {
    text += " to " + ChatDateContext::format(ChatDateContext::labelPattern, *lastDay, calendar);
  }
  return text;
}

namespace ChatDateContext {

std::string format(std::string_view pattern, Date date, const Calendar& calendar) {
  return calendar.format(pattern, date, "en_US_POSIX");
}

std::optional<std::string> coverageLine(long long read, long long inPeriod) {
  if (read < 1 || read >= inPeriod) return std::nullopt;
  return "Showing " + std::to_string(read) + " of " + std::to_string(inPeriod) + " recordings from that period.";
}

}  // namespace ChatDateContext

}  // namespace murmory::ai
