#include "Platform/Calendar.h"

#include <unicode/calendar.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <memory>

namespace murmory::platform {

namespace {

UDate toUDate(Date date) {
  return std::chrono::duration<double, std::milli>(date.time_since_epoch()).count();
}

Date fromUDate(UDate value) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double, std::milli>(value)));
}

// "de_DE.UTF-8@euro" -> "de_DE"; the C locale and no locale -> "en_US_POSIX".
std::string localeFromEnvironment() {
  for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    std::string id(value);
    id = id.substr(0, id.find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
  }
  return "en_US_POSIX";
}

// A fresh Gregorian calendar with the settings; none when ICU refuses them.
std::unique_ptr<icu::GregorianCalendar> make(const std::string& zone, const std::string& locale, int firstWeekday,
                                             int minimumDays) {
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone* timeZone = zone.empty() ? icu::TimeZone::detectHostTimeZone()
                                         : icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone));
  auto calendar = std::make_unique<icu::GregorianCalendar>(timeZone, icu::Locale(locale.c_str()), status);
  if (U_FAILURE(status)) return nullptr;
  if (firstWeekday >= 1 && firstWeekday <= 7) calendar->setFirstDayOfWeek(static_cast<UCalendarDaysOfWeek>(firstWeekday));
  if (minimumDays >= 1 && minimumDays <= 7) calendar->setMinimalDaysInFirstWeek(static_cast<uint8_t>(minimumDays));
  // A midnight the zone skips is read as the first instant after the jump, as the platform does.
  calendar->setSkippedWallTimeOption(UCAL_WALLTIME_NEXT_VALID);
  return calendar;
}

}  // namespace

Calendar Calendar::current() {
  Settings settings;
  settings.locale = localeFromEnvironment();
  return Calendar(std::move(settings));
}

Calendar::Calendar(Settings settings) {
  locale_ = settings.locale.empty() ? "en_US_POSIX" : settings.locale;
  auto calendar = make(settings.timeZone, locale_, settings.firstWeekday, settings.minimumDaysInFirstWeek);
  if (calendar) {
    icu::UnicodeString id;
    calendar->getTimeZone().getID(id);
    id.toUTF8String(timeZone_);
    firstWeekday_ = calendar->getFirstDayOfWeek();
    minimumDaysInFirstWeek_ = calendar->getMinimalDaysInFirstWeek();
  } else {
    timeZone_ = settings.timeZone.empty() ? "UTC" : settings.timeZone;
  }
}

std::optional<Date> Calendar::startOfDay(Date date) const {
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(date), status);
  const int year = c->get(UCAL_EXTENDED_YEAR, status), month = c->get(UCAL_MONTH, status),
            day = c->get(UCAL_DATE, status);
  if (U_FAILURE(status)) return std::nullopt;
  c->clear();
  c->set(UCAL_EXTENDED_YEAR, year);
  c->set(UCAL_MONTH, month);
  c->set(UCAL_DATE, day);
  c->set(UCAL_HOUR_OF_DAY, 0);
  const UDate start = c->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(start);
}

std::optional<Date> Calendar::adding(Unit unit, int amount, Date date) const {
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(date), status);
  const auto field = unit == Unit::day ? UCAL_DATE : unit == Unit::week ? UCAL_WEEK_OF_YEAR : UCAL_MONTH;
  c->add(field, amount, status);
  const UDate moved = c->getTime(status);
  if (U_FAILURE(status)) return std::nullopt;
  return fromUDate(moved);
}

std::optional<std::pair<Date, Date>> Calendar::interval(Unit unit, Date date) const {
  auto day = startOfDay(date);
  if (!day) return std::nullopt;
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(*day), status);
  if (unit == Unit::week) {
    const int back = (c->get(UCAL_DAY_OF_WEEK, status) - firstWeekday_ + 7) % 7;
    c->add(UCAL_DATE, -back, status);
  } else if (unit == Unit::month) {
    c->set(UCAL_DATE, 1);
  }
  if (U_FAILURE(status)) return std::nullopt;
  auto first = startOfDay(fromUDate(c->getTime(status)));
  if (U_FAILURE(status) || !first) return std::nullopt;
  const int count = unit == Unit::week ? 7 : 1;
  auto next = adding(unit == Unit::month ? Unit::month : Unit::day, count, *first);
  if (!next) return std::nullopt;
  auto end = startOfDay(*next);
  if (!end) return std::nullopt;
  return std::make_pair(*first, *end);
}

std::optional<std::pair<int, int>> Calendar::yearAndMonth(Date date) const {
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  c->setTime(toUDate(date), status);
  const int year = c->get(UCAL_EXTENDED_YEAR, status), month = c->get(UCAL_MONTH, status);
  if (U_FAILURE(status)) return std::nullopt;
  return std::make_pair(year, month + 1);
}

std::optional<Date> Calendar::date(int year, int month, int day) const {
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return std::nullopt;
  c->clear();
  c->set(UCAL_EXTENDED_YEAR, year);
  c->set(UCAL_MONTH, month - 1);
  c->set(UCAL_DATE, day);
  c->set(UCAL_HOUR_OF_DAY, 0);
  UErrorCode status = U_ZERO_ERROR;
  const UDate value = c->getTime(status);
  // A day the month lacks would roll over into the next month.
  if (U_FAILURE(status) || c->get(UCAL_DATE, status) != day || c->get(UCAL_MONTH, status) != month - 1) return std::nullopt;
  return fromUDate(value);
}

std::string Calendar::format(std::string_view pattern, Date date, std::string_view locale) const {
  auto c = make(timeZone_, locale_, firstWeekday_, minimumDaysInFirstWeek_);
  if (!c) return {};
  UErrorCode status = U_ZERO_ERROR;
  icu::SimpleDateFormat formatter(icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))),
                                  icu::Locale(std::string(locale).c_str()), status);
  if (U_FAILURE(status)) return {};
  formatter.adoptCalendar(c.release());
  icu::UnicodeString out;
  formatter.format(toUDate(date), out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

}  // namespace murmory::platform
