#pragma once
// Calendar arithmetic and date formatting on ICU: the stand-in for the platform's calendar and date
// formatter. A Calendar is a Gregorian calendar of one time zone and locale, with the week rules of
// that locale unless set otherwise. It is a plain value; its operations are pure and safe from any
// thread. Operations that ICU cannot carry out (a date outside its range) give nothing.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "Platform/TimeUtil.h"

namespace murmory::platform {

class Calendar {
 public:
  enum class Unit { day, week, month };

  struct Settings {
    std::string timeZone;  // an Olson id ("Europe/Berlin"); empty: the machine's zone
    std::string locale;    // an ICU locale id ("de_DE"); empty: "en_US_POSIX"
    int firstWeekday = 0;  // 1 Sunday ... 7 Saturday; 0: the locale's
    int minimumDaysInFirstWeek = 0;  // 1 ... 7; 0: the locale's
  };

  // The application's calendar: the machine's time zone (TZ when set) and the locale of LC_TIME
  // (LC_ALL, LC_TIME, then LANG; "C" and "POSIX" mean "en_US_POSIX").
  static Calendar current();
  explicit Calendar(Settings settings);

  const std::string& timeZone() const { return timeZone_; }
  const std::string& locale() const { return locale_; }
  int firstWeekday() const { return firstWeekday_; }
  int minimumDaysInFirstWeek() const { return minimumDaysInFirstWeek_; }

  // The first instant of the day holding `date` (midnight, or the first instant after it on a day
  // whose midnight the time zone skips).
  std::optional<Date> startOfDay(Date date) const;
  // `amount` days, weeks or months later (earlier when negative), keeping the time of day; a day the
  // target month lacks becomes its last day.
  std::optional<Date> adding(Unit unit, int amount, Date date) const;
  // The whole day, week (from the first weekday) or month that holds `date`: its first instant and
  // the first instant after it.
  std::optional<std::pair<Date, Date>> interval(Unit unit, Date date) const;
  // The year and month (1 ... 12) of `date`.
  std::optional<std::pair<int, int>> yearAndMonth(Date date) const;
  // The first instant of that day.
  std::optional<Date> date(int year, int month, int day) const;
  // `date` written with an LDML pattern ("EEEE, d MMMM yyyy") in this calendar's zone, with the
  // names and digits of `locale`.
  std::string format(std::string_view pattern, Date date, std::string_view locale = "en_US_POSIX") const;

 private:
  std::string timeZone_;
  std::string locale_;
  int firstWeekday_ = 1;
  int minimumDaysInFirstWeek_ = 1;
};

}  // namespace murmory::platform
