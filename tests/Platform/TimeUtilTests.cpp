#include "Platform/TimeUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace murmory::platform;
namespace chr = std::chrono;

namespace {

Date atMilliseconds(std::int64_t ms) { return Date{chr::milliseconds{ms}}; }
Date atMicroseconds(std::int64_t us) { return Date{chr::microseconds{us}}; }

}  // namespace

// MARK: Dates as text

TEST(TimeUtil, DatabaseDateFormat) {
  struct Case {
    Date date;
    const char* text;
  };
  const Case cases[] = {
      {atMilliseconds(0), "1970-01-01T00:00:00.000"},
      {atMicroseconds(1'781'720'763'123'456), "2026-06-17T18:26:03.123"},  // truncated, not rounded
      {atMicroseconds(1'781'720'763'999'999), "2026-06-17T18:26:03.999"},
      {atMilliseconds(-500), "1969-12-31T23:59:59.500"},
      {atMilliseconds(951'782'400'000), "2000-02-29T00:00:00.000"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDatabaseDate(c.date), c.text);
}

TEST(TimeUtil, DatabaseDateRoundTripsAtMillisecondPrecision) {
  for (std::int64_t ms : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::int64_t{1'797'531'963'123},
                          std::int64_t{4'102'444'799'999}, std::int64_t{-2'208'988'800'000}}) {
    Date date = atMilliseconds(ms) + chr::microseconds{789};
    auto parsed = parseDatabaseDate(formatDatabaseDate(date));
    ASSERT_TRUE(parsed) << ms;
    EXPECT_EQ(*parsed, atMilliseconds(ms)) << formatDatabaseDate(date);
  }
}

TEST(TimeUtil, DatabaseDateParsing) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> milliseconds;
  };
  const Case cases[] = {
      {"2026-12-17T18:26:03.123", 1'797'531'963'123},
      {"2026-12-17T18:26:03", 1'797'531'963'000},
      {"2026-12-17T18:26:03.5", 1'797'531'963'500},
      {"2000-02-29T00:00:00.000", 951'782'400'000},
      // malformed
      {"", std::nullopt},
      {"2026-12-17", std::nullopt},
      {"2026-12-17 18:26:03.123", std::nullopt},
      {"2026-12-17T18:26:03.123Z", std::nullopt},
      {"2026-12-17T18:26:03.", std::nullopt},
      {"2026-12-17T18:26:03.12a", std::nullopt},
      {" 2026-12-17T18:26:03", std::nullopt},
      {"2026-1-17T18:26:03", std::nullopt},
      {"+026-12-17T18:26:03", std::nullopt},
      {"2026-13-01T00:00:00", std::nullopt},
      {"2026-00-01T00:00:00", std::nullopt},
      {"2023-02-29T00:00:00", std::nullopt},
      {"2026-04-31T00:00:00", std::nullopt},
      {"2026-12-17T24:00:00", std::nullopt},
      {"2026-12-17T18:60:00", std::nullopt},
      {"2026-12-17T18:26:60", std::nullopt},
      {"2026-12-17T18:-1:00", std::nullopt},
      {"\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-12-17T18:26:03", std::nullopt},  // full-width digits
  };
  for (const auto& c : cases) {
    auto parsed = parseDatabaseDate(c.text);
    if (c.milliseconds) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, atMilliseconds(*c.milliseconds)) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
  // Digits beyond milliseconds are kept, up to nanoseconds.
  EXPECT_EQ(parseDatabaseDate("2026-12-17T18:26:03.123456"), atMicroseconds(1'797'531'963'123'456));
}

TEST(TimeUtil, ISO8601FormsAndOffsets) {
  Date date = atMicroseconds(1'797'531'963'123'456);
  EXPECT_EQ(formatISO8601(date), "2026-12-17T18:26:03Z");
  EXPECT_EQ(formatISO8601Fractional(date), "2026-12-17T18:26:03.123Z");
  EXPECT_EQ(formatISO8601ForFileName(date), "2026-12-17T18-26-03Z");

  struct Case {
    const char* text;
    std::optional<std::int64_t> milliseconds;
  };
  const Case cases[] = {
      {"2026-12-17T18:26:03Z", 1'797'531'963'000},
      {"2026-12-17T18:26:03.123Z", 1'797'531'963'123},
      {"2026-12-17T19:26:03+01:00", 1'797'531'963'000},
      {"2026-12-17T19:26:03+0100", 1'797'531'963'000},
      {"2026-12-17T13:26:03-05", 1'797'531'963'000},
      {"2026-12-17T23:56:03.123+05:30", 1'797'531'963'123},
      {"2026-12-17T18:26:03", std::nullopt},
      {"2026-12-17T18:26:03Z ", std::nullopt},
      {"2026-12-17T18:26:03+1:00", std::nullopt},
      {"2026-12-17T18:26:03+24:00", std::nullopt},
      {"2026-12-17T18:26:03+01:", std::nullopt},
      {"2026-12-17T18-26-03Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parseISO8601(c.text);
    if (c.milliseconds) {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(*parsed, atMilliseconds(*c.milliseconds)) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(TimeUtil, SecondsSince1970ClampsOutsideValues) {
  EXPECT_DOUBLE_EQ(secondsSince1970(atMilliseconds(1500)), 1.5);
  EXPECT_EQ(dateFromSecondsSince1970(1.5), atMilliseconds(1500));
  EXPECT_EQ(dateFromSecondsSince1970(std::nan("")), Date{});
  EXPECT_GT(dateFromSecondsSince1970(INFINITY), dateFromSecondsSince1970(4e9));
  EXPECT_LT(dateFromSecondsSince1970(-1e300), Date{});
}

TEST(TimeUtil, MonotonicClocksAgree) {
  auto before = hostTimeNanoseconds();
  double uptime = uptimeSeconds();
  auto after = hostTimeNanoseconds();
  EXPECT_LE(before, after);
  EXPECT_GE(uptime, double(before) / 1e9 - 1e-6);
  EXPECT_LE(uptime, double(after) / 1e9 + 1e-6);
}

// MARK: MediaTime

TEST(MediaTime, ArithmeticIsExactAcrossTimescales) {
  struct Case {
    MediaTime a, b, sum, difference;
  };
  const Case cases[] = {
      {{1, 3}, {1, 2}, {5, 6}, {-1, 6}},
      {{1, 600}, {1, 44100}, {149, 88200}, {145, 88200}},
      {{3003, 90000}, {1, 30}, {6003, 90000}, {3, 90000}},
      {{48000, 48000}, {-1, 1}, {0, 48000}, {96000, 48000}},
      {{std::numeric_limits<std::int64_t>::max() - 1, 1}, {1, 1}, {std::numeric_limits<std::int64_t>::max(), 1}, {std::numeric_limits<std::int64_t>::max() - 2, 1}},
  };
  for (const auto& c : cases) {
    MediaTime sum = c.a + c.b, difference = c.a - c.b;
    EXPECT_EQ(sum.value, c.sum.value) << c.a.value << "/" << c.a.timescale << " + " << c.b.value << "/" << c.b.timescale;
    EXPECT_EQ(sum.timescale, c.sum.timescale);
    EXPECT_EQ(difference.value, c.difference.value);
    EXPECT_EQ(difference.timescale, c.difference.timescale);
  }

  // Thirty frames of 1/30 s are exactly one second, with no drift.
  MediaTime total = MediaTime::zero();
  for (int i = 0; i < 30 * 3600; ++i) total = total + MediaTime{1, 30};
  EXPECT_EQ(total, (MediaTime{3600, 1}));
  EXPECT_EQ((MediaTime{1001, 30000}) + (MediaTime{1001, 30000}) - (MediaTime{2002, 30000}), MediaTime::zero());
}

TEST(MediaTime, OverflowAndInvalidPoison) {
  const MediaTime invalid = MediaTime::invalid();
  const MediaTime big{std::numeric_limits<std::int64_t>::max(), 1};
  for (MediaTime result : {invalid + MediaTime{1, 1}, MediaTime{1, 1} - invalid, big + MediaTime{1, 1},
                           big.convertScale(2), MediaTime{1, 1}.convertScale(0), MediaTime::fromSeconds(1e30, 1000),
                           MediaTime::fromSeconds(std::nan(""), 1000), MediaTime::fromSeconds(1, 0)}) {
    EXPECT_FALSE(result.isValid());
  }
  EXPECT_TRUE(std::isnan(invalid.seconds()));
  // The common timescale of two large coprime ones does not fit: the finer one is used, rounded.
  MediaTime mixed = MediaTime{1, 2'000'000'011} + MediaTime{1, 1'999'999'973};
  EXPECT_EQ(mixed.timescale, 2'000'000'011);
  EXPECT_EQ(mixed.value, 2);
}

TEST(MediaTime, ComparisonIsExactAndInvalidSortsFirst) {
  struct Case {
    MediaTime a, b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {{1, 2}, {22050, 44100}, std::strong_ordering::equal},
      {{1, 3}, {333333333, 1000000000}, std::strong_ordering::greater},
      {{-1, 3}, {0, 1}, std::strong_ordering::less},
      {{std::numeric_limits<std::int64_t>::max(), 1000000000}, {std::numeric_limits<std::int64_t>::max() - 1, 999999999}, std::strong_ordering::less},
      {MediaTime::invalid(), {std::numeric_limits<std::int64_t>::min(), 1}, std::strong_ordering::less},
      {MediaTime::invalid(), MediaTime::invalid(), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE((c.a <=> c.b) == c.order) << c.a.value << "/" << c.a.timescale << " vs " << c.b.value << "/" << c.b.timescale;
    EXPECT_TRUE((c.b <=> c.a) == (0 <=> (c.a <=> c.b))) << "antisymmetric";
    EXPECT_EQ(c.a == c.b, c.order == std::strong_ordering::equal);
  }
}

TEST(MediaTime, ConversionRoundsToNearest) {
  struct Case {
    MediaTime from;
    std::int32_t timescale;
    std::int64_t value;
  };
  const Case cases[] = {
      {{1, 3}, 2, 1}, {{-1, 3}, 2, -1}, {{1, 4}, 2, 1}, {{-1, 4}, 2, -1}, {{1, 5}, 2, 0},
      {{44100, 44100}, 600, 600}, {{1001, 30000}, 90000, 3003}, {{7, 1}, 7, 49},
  };
  for (const auto& c : cases) {
    auto converted = c.from.convertScale(c.timescale);
    EXPECT_EQ(converted.value, c.value) << c.from.value << "/" << c.from.timescale << " -> " << c.timescale;
    EXPECT_EQ(converted.timescale, c.timescale);
  }
  EXPECT_EQ(MediaTime::fromSeconds(1.5, 600).value, 900);
  EXPECT_EQ(MediaTime::fromSeconds(-0.0004, 1000).value, 0);
  EXPECT_DOUBLE_EQ((MediaTime{3, 4}).seconds(), 0.75);
}

TEST(TimeUtil, SecondsSince1970KeepsTheMillisecondThroughDatabaseText) {
  for (const char* text : {"2023-11-14T22:13:20.125", "2023-11-14T22:13:20.123", "2026-12-17T18:26:03.999",
                           "1969-12-31T23:59:59.001"}) {
    SCOPED_TRACE(text);
    const auto date = parseDatabaseDate(text);
    ASSERT_TRUE(date.has_value());
    EXPECT_EQ(formatDatabaseDate(dateFromSecondsSince1970(secondsSince1970(*date))), text);
  }
}
