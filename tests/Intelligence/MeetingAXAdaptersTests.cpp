// The choice of the adapter for a platform and the running app's bundle identifier.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/Accessibility/MeetChromeAXAdapter.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXAdapter.h"
#include "tests/support/AXFixtureSupport.h"

namespace murmory::ai {
namespace {

enum class Made { none, zoom, teams, meetChromium, meetSafari };

Made madeFor(MeetingPlatform platform, std::optional<std::string> bundleID,
             const std::optional<MeetingAXSelectors>& selectors) {
  auto adapter = MeetingAXAdapters::make(platform, bundleID, selectors, MeetingRosterConfiguration::standard);
  if (!adapter) return Made::none;
  EXPECT_EQ(adapter->platform(), platform);
  if (auto meet = std::dynamic_pointer_cast<MeetChromeAXAdapter>(adapter))
    return meet->browser() == MeetChromeAXAdapter::Browser::chromium ? Made::meetChromium : Made::meetSafari;
  return platform == MeetingPlatform::zoom ? Made::zoom : Made::teams;
}

TEST(MeetingAXAdaptersTest, TheAdapterFollowsPlatformAndBundleIdentifier) {
  const auto selectors = murmory::testing::testSelectors();
  struct Case {
    MeetingPlatform platform;
    std::optional<std::string> bundleID;
    Made made;
  };
  const Case cases[] = {
      {MeetingPlatform::zoom, "us.zoom.xos", Made::zoom},
      {MeetingPlatform::zoom, "US.ZOOM.xos", Made::none},  // prefixes compare exactly
      {MeetingPlatform::zoom, std::nullopt, Made::zoom},
      {MeetingPlatform::zoom, "com.microsoft.teams2", Made::none},
      {MeetingPlatform::teams, "COM.MICROSOFT.TEAMS2", Made::teams},  // identifiers compare blind to case
      {MeetingPlatform::teams, std::nullopt, Made::teams},
      {MeetingPlatform::teams, "us.zoom.xos", Made::none},
      {MeetingPlatform::meet, std::nullopt, Made::none},
      {MeetingPlatform::meet, "ORG.chromium.chromium", Made::meetChromium},
      {MeetingPlatform::meet, "com.apple.Safari", Made::meetChromium},  // in both lists: Chromium first
      {MeetingPlatform::meet, "org.mozilla.firefox", Made::none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(madeFor(c.platform, c.bundleID, selectors), c.made) << rawValue(c.platform) << " " << c.bundleID.value_or("-");
    EXPECT_EQ(madeFor(c.platform, c.bundleID, std::nullopt), Made::none) << "no table, no adapter";
  }
  auto safariOnly = selectors;
  safariOnly.meet.chromiumBundleIDs = {"org.chromium.Chromium"};
  EXPECT_EQ(madeFor(MeetingPlatform::meet, "com.apple.safari", safariOnly), Made::meetSafari);
}

}  // namespace
}  // namespace murmory::ai
