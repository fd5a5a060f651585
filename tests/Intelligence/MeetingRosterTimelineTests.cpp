// The meeting roster timeline's platform detection and its stored record.
#include <gtest/gtest.h>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {
namespace {

TEST(MeetingPlatformDetectTest, ServiceNameFirstExactlyThenBundlePrefix) {
  struct Case {
    std::optional<std::string> bundle, service;
    std::optional<MeetingPlatform> expected;
  };
  const Case cases[] = {
      {"us.zoom.xos", std::nullopt, MeetingPlatform::zoom},
      {"com.microsoft.teams2", std::nullopt, MeetingPlatform::teams},
      {"com.microsoft.teams2", "Zoom", MeetingPlatform::zoom},
      {std::nullopt, "google meet", std::nullopt},
      {"com.google.Chrome", std::nullopt, std::nullopt},
      {"com.google.Chrome", "Google Meet", MeetingPlatform::meet},
      {"us.zoom.xos", "Webex", MeetingPlatform::zoom},
      {std::nullopt, "Microsoft Teams", MeetingPlatform::teams},
  };
  for (const auto& c : cases)
    EXPECT_EQ(detectMeetingPlatform(c.bundle, c.service), c.expected)
        << c.bundle.value_or("-") << " / " << c.service.value_or("-");
}

MeetingRosterTimeline sample() {
  MeetingRosterTimeline t;
  t.platform = MeetingPlatform::teams;
  t.source = MeetingRosterTimeline::Source::video;
  t.participants = {{"Ann", MeetingRosterTimeline::Role::host, true, false, 1, 50},
                    {"Bo", MeetingRosterTimeline::Role::participant, false, true, 2, 40}};
  t.events = {{1, MeetingRosterTimeline::Event::Kind::join, "Ann"}, {30, MeetingRosterTimeline::Event::Kind::unmute, "Bo"}};
  t.speakingIntervals = {{"Ann", 3, 9}};
  t.coverage = 0.75;
  return t;
}

TEST(MeetingRosterRecordTest, ARecordReadsBackAsTheSameTimeline) {
  auto record = sample().databaseRecord();
  EXPECT_EQ(record.platform, "teams");
  EXPECT_EQ(record.source, "video");
  EXPECT_EQ(record.participants[0].role, "host");
  EXPECT_EQ(record.events[1].kind, "unmute");
  EXPECT_EQ(MeetingRosterTimeline::fromRecord(record), sample());
  EXPECT_EQ(MeetingRosterTimeline::fromRecord(MeetingRosterTimeline{}.databaseRecord()), MeetingRosterTimeline{});
}

TEST(MeetingRosterRecordTest, UnknownPlatformsOrSourcesReadAsNoneUnknownRolesAndKindsAreForgiven) {
  auto record = sample().databaseRecord();
  record.participants[1].role = "speaker";
  record.events[0].kind = "joined";
  auto timeline = MeetingRosterTimeline::fromRecord(record);
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->participants[1].role, MeetingRosterTimeline::Role::participant);
  ASSERT_EQ(timeline->events.size(), 1u);
  EXPECT_EQ(timeline->events[0].name, "Bo");
  record.platform = "webex";
  EXPECT_FALSE(MeetingRosterTimeline::fromRecord(record));
  record.platform = "zoom";
  record.source = "ocr";
  EXPECT_FALSE(MeetingRosterTimeline::fromRecord(record));
}

TEST(MeetingRosterRecordTest, ABackwardsIntervalLastsNothing) {
  EXPECT_EQ((MeetingRosterTimeline::SpeakingInterval{"x", 5, 3}.duration()), 0);
  EXPECT_EQ((MeetingRosterTimeline::SpeakingInterval{"x", 3, 5}.duration()), 2);
}

}  // namespace
}  // namespace murmory::ai
