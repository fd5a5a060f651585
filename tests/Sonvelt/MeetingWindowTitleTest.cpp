#include <gtest/gtest.h>

#include "Sonvelt/MeetingWindowTitle.h"

using namespace murmory::sonvelt;

namespace {

TEST(MeetingWindowTitleTest, MeetingFindsTheServiceByPriorityThenListOrder) {
  using M = MeetingWindowTitle::Match;
  EXPECT_EQ(MeetingWindowTitle::meeting({"Zoom Meeting"}), (M{"Zoom", "Zoom Meeting"}));
  EXPECT_EQ(MeetingWindowTitle::meeting({"Meet \u2013 abc-defg-hij"}), (M{"Google Meet", "Meet \u2013 abc-defg-hij"}));
  EXPECT_EQ(MeetingWindowTitle::meeting({"Huddle with Ana", "Zoom Meeting"}), (M{"Zoom", "Zoom Meeting"}));
  EXPECT_EQ(MeetingWindowTitle::meeting({"General", "Project \u2013 Microsoft Teams"}),
            (M{"Microsoft Teams", "Project \u2013 Microsoft Teams"}));
  EXPECT_EQ(MeetingWindowTitle::meeting({"abc - meet.google.com"}), (M{"Google Meet", "abc - meet.google.com"}));
  EXPECT_FALSE(MeetingWindowTitle::meeting({"Inbox", "Settings"}));
  EXPECT_FALSE(MeetingWindowTitle::meeting({}));
  EXPECT_FALSE(MeetingWindowTitle::meeting({"Slack | general"}));
}

TEST(MeetingWindowTitleTest, CleanedStripsTrailingDecorationOnly) {
  struct Case {
    std::string title;
    std::optional<std::string> app;
    std::string expected;
  };
  const Case cases[] = {
      {"Meet - abc-defg-hij - Google Chrome", "Google Chrome", "Meet - abc-defg-hij"},
      {"Weekly Sync - Camera and microphone recording - Google Chrome \U0001F50A", std::nullopt, "Weekly Sync"},
      {"A \u2014 B - Safari - Firefox", std::nullopt, "A \u2014 B"},
      {"Design review - Acme Chat", "Acme Chat", "Design review"},
      {"Design review - Acme Chat", std::nullopt, "Design review - Acme Chat"},
      {"Google Chrome", std::nullopt, "Google Chrome"},
      {"Standup -Firefox", std::nullopt, "Standup -Firefox"},
      {"   ", std::nullopt, "   "},
      {"\U0001F507", std::nullopt, "\U0001F507"},
      {"Review - Microsoft\u200b Edge", std::nullopt, "Review"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MeetingWindowTitle::cleaned(c.title, c.app), c.expected) << c.title;
}

}  // namespace
