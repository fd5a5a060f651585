#include <gtest/gtest.h>

#include <cmath>

#include "Intelligence/Connect/ConnectQueryService.h"
#include "Intelligence/Connect/ConnectRecords.h"
#include "Intelligence/Connect/RecordingDeepLink.h"

namespace murmory::ai {
namespace {

TEST(ConnectRecordsTest, AbsentFieldsAreLeftOutAndReadBack) {
  ConnectPage<ConnectRecordingSummary> page{{}, 0, 0, std::nullopt};
  auto json = connectjson::write(page);
  EXPECT_EQ(json.dump(), R"({"items":[],"offset":0,"total":0})");
  EXPECT_EQ(connectjson::read<ConnectPage<ConnectRecordingSummary>>(json), page);
  page.nextOffset = 20;
  EXPECT_TRUE(connectjson::write(page).contains("nextOffset"));

  EXPECT_EQ(connectjson::write(ConnectAttendee{}).dump(), "{}");

  ConnectTranscriptHit hit;
  hit.mode = ConnectSearchMode::keyword;
  auto keyword = connectjson::write(hit);
  EXPECT_FALSE(keyword.contains("score"));
  EXPECT_EQ(keyword["mode"], "keyword");
  hit.mode = ConnectSearchMode::semantic;
  hit.score = 0.5;
  EXPECT_EQ(connectjson::write(hit)["score"], 0.5);
}

TEST(ConnectRecordsTest, ReadingRefusesMissingRequiredKeysAndUnknownEnumTexts) {
  ConnectRecordingSummary summary;
  summary.appName = "Zoom";
  auto json = connectjson::write(summary);
  json["platform"] = nullptr;
  json["extra"] = 1;
  auto back = connectjson::read<ConnectRecordingSummary>(json);
  EXPECT_FALSE(back.platform);
  EXPECT_EQ(back.appName, "Zoom");
  json.erase("hasVideo");
  EXPECT_THROW(connectjson::read<ConnectRecordingSummary>(json), connectjson::ReadError);

  auto hit = connectjson::write(ConnectTranscriptHit{});
  hit["mode"] = "Keyword";
  EXPECT_THROW(connectjson::read<ConnectTranscriptHit>(hit), connectjson::ReadError);
  hit["mode"] = "semantic";
  EXPECT_EQ(connectjson::read<ConnectTranscriptHit>(hit).mode, ConnectSearchMode::semantic);

  EXPECT_EQ(connectSearchMode("SEMANTIC"), std::nullopt);
  EXPECT_EQ(connectVideoMatchReason("onScreenTextAndVisual"), ConnectVideoMatchReason::onScreenTextAndVisual);
  EXPECT_EQ(ConnectImage({1, 2}, 800, 600).mimeType, "image/png");
}

TEST(ConnectRecordsTest, ErrorMessages) {
  EXPECT_EQ(ConnectError::notFound("Recording 42").message(),
            "Recording 42 wasn't found in Murmory. Call list_recordings to get valid ids.");
  EXPECT_EQ(ConnectError::invalidArgument("offset must be 0 or more").message(),
            "Invalid argument: offset must be 0 or more");
  EXPECT_EQ(ConnectError::notReady("").message(), "");
  EXPECT_NE(ConnectError::notFound("x"), ConnectError::invalidArgument("x"));
  EXPECT_EQ(ConnectError::notFound("x"), ConnectError::notFound("x"));
}

TEST(RecordingDeepLinkTest, LinkText) {
  struct Case {
    std::int64_t id;
    double seconds;
    const char* text;
  } cases[] = {
      {42, 75.9, "murmory://recording/42?t=75"},
      {7, -3, "murmory://recording/7?t=0"},
      {7, NAN, "murmory://recording/7?t=0"},
      {7, INFINITY, "murmory://recording/7?t=0"},
      {42, 59.999, "murmory://recording/42?t=59"},
      // Past the 64-bit range the link still builds, at the largest position.
      {1, 1e30, "murmory://recording/1?t=9223372036854775807"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectQueryService::deepLink(c.id, c.seconds), c.text) << c.seconds;
}

TEST(RecordingDeepLinkTest, Parsing) {
  struct Case {
    const char* url;
    std::optional<RecordingDeepLink> link;
  } cases[] = {
      {"murmory://recording/42", RecordingDeepLink{42, 0}},
      {"MurMory://RECORDING/42?t=90s", RecordingDeepLink{42, 90}},
      {"murmory://recording/+42", RecordingDeepLink{42, 0}},
      {"murmory://recording/0042/", RecordingDeepLink{42, 0}},
      {"murmory://recording//42", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?t=12.5", RecordingDeepLink{42, 12.5}},
      {"murmory://recording/42?t=-5", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?t=abc", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?t=", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?t", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?T=30", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?x=1&t=30&t=60", RecordingDeepLink{42, 30}},
      {"murmory://recording/42?t=inf", RecordingDeepLink{42, 0}},
      {"murmory://recording/42?t=1e2", RecordingDeepLink{42, 100}},
      {"murmory://recording/0", std::nullopt},
      {"murmory://recording/-3", std::nullopt},
      {"murmory://recording/abc", std::nullopt},
      {"murmory://recording/4.5", std::nullopt},
      {"murmory://recording/42/7", std::nullopt},
      {"murmory://library/42", std::nullopt},
      {"https://recording/42", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordingDeepLink::parse(c.url), c.link) << c.url;
}

TEST(RecordingDeepLinkTest, RepeatFilterCountsFromTheLastLinkLetThrough) {
  using namespace std::chrono;
  auto at = [](double s) { return system_clock::time_point(duration_cast<system_clock::duration>(duration<double>(s))); };
  RecordingDeepLinkRepeatFilter filter(1.5);
  RecordingDeepLink link{42, 12};
  EXPECT_TRUE(filter.shouldOpen(link, at(100)));
  EXPECT_FALSE(filter.shouldOpen(link, at(101)));
  EXPECT_TRUE(filter.shouldOpen(link, at(102)));
  EXPECT_TRUE(filter.shouldOpen(RecordingDeepLink{42, 12.5}, at(102.5)));
  EXPECT_TRUE(filter.shouldOpen(link, at(102.6)));
  EXPECT_TRUE(filter.shouldOpen(link, at(50)));  // a time before the remembered one
}

TEST(ConnectQueryServiceStaticTest, AttendeesFromStoredJSON) {
  auto four = ConnectQueryService::attendees(
      R"([{"name":"Ann"},{"email":"b@x.org","kind":"person"},{"name":"","email":""},{"name":"Room","kind":"resource"}])");
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0], (ConnectAttendee{"Ann", std::nullopt}));
  EXPECT_EQ(four[1], (ConnectAttendee{std::nullopt, "b@x.org"}));
  for (const char* text : {"", "{}", "[1]", "not json", R"([{"name":"A","kind":"Person"}])"}) {
    EXPECT_TRUE(ConnectQueryService::attendees(text).empty()) << text;
  }
}

}  // namespace
}  // namespace murmory::ai
