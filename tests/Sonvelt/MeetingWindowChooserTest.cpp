#include <gtest/gtest.h>

#include "Sonvelt/MeetingWindowChooser.h"

using namespace murmory::sonvelt;
using W = MeetingWindowChooser::Window;
using C = MeetingWindowChooser::Confidence;

namespace {

W window(std::uint32_t id, std::optional<std::string> title, double w = 800, double h = 600,
         std::optional<std::string> app = std::nullopt) {
  return W{id, std::move(title), w, h, std::move(app)};
}

TEST(MeetingWindowChooserTest, CandidatesNeedSizeAndNoExcludedWord) {
  struct Case {
    W window;
    bool kept;
  };
  const Case cases[] = {
      {window(1, "Call", 100, 600), false},
      {window(2, "Call", 600, 100), false},
      {window(3, "Call", 101, 101), true},
      {window(4, "Settings"), false},
      {window(5, "Downloads \u2014 Browser"), false},
      {window(6, "Acme is asking to use your camera"), false},
      {window(7, "Home - Acme"), false},
      {window(8, std::nullopt), true},
      {window(9, ""), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeetingWindowChooser::candidates({c.window}).size(), c.kept ? 1u : 0u) << c.window.id;
  }
}

TEST(MeetingWindowChooserTest, ConfidenceFollowsTheProfileOfTheApp) {
  struct Case {
    std::optional<std::string> title;
    std::optional<std::string> app;
    const char* bundle;
    C expected;
  };
  const Case cases[] = {
      {"Acme Meeting", "Acme Video", "com.acme", C::meeting},
      {"Slack | general | Acme", "Slack", "com.tinyspeck.slackmacgap", C::fallback},
      {"Huddle: design", "Slack", "com.tinyspeck.slackmacgap", C::meeting},
      {"Meet - abc-defg-hij", "Browser", "com.google.Chrome", C::likely},
      {std::nullopt, std::nullopt, "com.acme", C::fallback},
      {"Chat | Microsoft Teams", "Microsoft Teams", "com.microsoft.teams2", C::fallback},
      {"Calls | Microsoft Teams", "Microsoft Teams", "com.microsoft.teams2", C::fallback},
      {"Weekly sync | Microsoft Teams", "Microsoft Teams", "com.microsoft.teams2", C::likely},
      {"Meeting with Ana | Microsoft Teams", "Microsoft Teams", "com.microsoft.teams2", C::meeting},
      {"Microsoft Teams", "Microsoft Teams", "com.microsoft.teams2", C::likely},
      {std::nullopt, std::nullopt, "com.microsoft.teams2", C::likely},
      {"|Calendar | Microsoft Teams", std::nullopt, "com.microsoft.teams2", C::fallback},
      // Not the Teams profile (the prefix test is case-sensitive): the general words decide.
      {"Chat | Microsoft Teams", std::nullopt, "Com.Microsoft.Teams", C::likely},
      {"Weekly sync | Microsoft Teams", "Microsoft Teams", "Com.Microsoft.Teams", C::fallback},
  };
  for (const auto& c : cases) {
    auto choice = MeetingWindowChooser::choose({window(1, c.title, 800, 600, c.app)}, c.bundle);
    ASSERT_TRUE(choice) << c.title.value_or("<none>");
    EXPECT_EQ(choice->confidence, c.expected) << c.title.value_or("<none>") << " / " << c.bundle;
  }
}

TEST(MeetingWindowChooserTest, OrderIsConfidenceThenAreaThenInputOrder) {
  auto ranked = MeetingWindowChooser::ranked(
      {window(1, "Zoom", 800, 600), window(2, "Team meeting", 800, 600), window(3, "Team meeting", 1280, 720),
       window(4, "Other", 1920, 1080), window(5, "Zoom", 800, 600)},
      "us.zoom.xos");
  std::vector<std::uint32_t> ids;
  for (const auto& c : ranked) ids.push_back(c.window.id);
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{3, 2, 1, 5, 4}));
  EXPECT_FALSE(MeetingWindowChooser::choose({window(1, "Settings"), window(2, "Call", 50, 50)}, "x"));
  EXPECT_FALSE(MeetingWindowChooser::confidence(3));
  EXPECT_EQ(MeetingWindowChooser::confidence(1), C::likely);
}

}  // namespace
