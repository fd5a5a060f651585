#include "Sonvelt/VideoExpiryOption.h"

#include <gtest/gtest.h>

#include "MediaTestSupport.h"

namespace murmory::sonvelt {
namespace {
using namespace std::chrono_literals;

TEST(VideoExpiryOptionTest, RawValuesNamesAndDays) {
  EXPECT_EQ(videoExpiryOptionFromRawValue(30), VideoExpiryOption::thirtyDays);
  EXPECT_FALSE(videoExpiryOptionFromRawValue(14).has_value());
  EXPECT_FALSE(videoExpiryOptionFromRawValue(-1).has_value());
  EXPECT_EQ(displayName(VideoExpiryOption::sevenDays), "7 days");
  EXPECT_EQ(displayName(VideoExpiryOption::never), "Never");
  EXPECT_EQ(days(VideoExpiryOption::ninetyDays), std::optional<int>(90));
  EXPECT_FALSE(days(VideoExpiryOption::never).has_value());
}

TEST(VideoExpiryOptionTest, ExpiresExactlySevenTimes86400SecondsLater) {
  const platform::Date recorded = platform::dateFromSecondsSince1970(1'700'000'000);
  EXPECT_FALSE(isExpired(VideoExpiryOption::sevenDays, recorded, recorded + 7 * 86400s - 1s));
  EXPECT_TRUE(isExpired(VideoExpiryOption::sevenDays, recorded, recorded + 7 * 86400s));
  EXPECT_FALSE(isExpired(VideoExpiryOption::never, platform::dateFromSecondsSince1970(0), recorded));
  EXPECT_FALSE(expirationDate(VideoExpiryOption::never, recorded).has_value());
}

TEST(VideoExpiryPreferencesTest, UnknownStoredValuesReadAsNever) {
  testing::TempFolder folder;
  platform::UserDefaults defaults(folder.path() / "settings.json");
  EXPECT_EQ(VideoExpiryPreferences::currentOption(defaults), VideoExpiryOption::never);
  VideoExpiryPreferences::setOption(VideoExpiryOption::thirtyDays, defaults);
  EXPECT_EQ(defaults.integer("videoExpiryDays"), 30);
  EXPECT_EQ(VideoExpiryPreferences::currentOption(defaults), VideoExpiryOption::thirtyDays);
  for (std::int64_t stored : {14, -1}) {
    defaults.setInteger("videoExpiryDays", stored);
    EXPECT_EQ(VideoExpiryPreferences::currentOption(defaults), VideoExpiryOption::never);
  }
  VideoExpiryPreferences::setOption(VideoExpiryOption::never, defaults);
  EXPECT_EQ(defaults.integer("videoExpiryDays", -5), 0);
}

}  // namespace
}  // namespace murmory::sonvelt
