// Frame views of recognized-line fixtures: one table of whole frames per meeting app.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "Intelligence/MeetingRoster/Video/MeetingVideoFrameView.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoProfiles.h"

namespace murmory::ai {
namespace {

std::vector<std::string> strings(const nlohmann::json& list) {
  std::vector<std::string> out;
  for (const auto& item : list) out.push_back(item.get<std::string>());
  return out;
}

TEST(FrameViewFixtureTest, WholeFrames) {
  std::ifstream file(MURMORY_FIXTURES_DIR "/video-roster/frame-views.json");
  ASSERT_TRUE(file);
  const auto cases = nlohmann::json::parse(file);
  ASSERT_EQ(cases.size(), 7u);
  const cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar(25, 25, 25));
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    std::vector<RecognizedTextLine> lines;
    for (const auto& l : c["lines"])
      lines.push_back({l[0].get<std::string>(), cv::Rect2d(l[1], l[2], l[3], l[4]), 1.0f});
    const auto platform = meetingPlatformFromRawValue(c["platform"].get<std::string>());
    ASSERT_TRUE(platform);
    const MeetingVideoFrameView view(sanitizedLines(lines), picture, MeetingVideoProfiles::profile(*platform),
                                     VideoRosterTuning::standard);
    EXPECT_EQ(view.outOfCall, c["outOfCall"].get<bool>());
    std::vector<std::string> entries, labels;
    for (const auto& e : view.entries) entries.push_back(e.rawName);
    for (const auto& l : view.labels) labels.push_back(l.rawName);
    EXPECT_EQ(entries, strings(c["entries"]));
    EXPECT_EQ(labels, strings(c["labels"]));
    EXPECT_EQ(view.rosterVisible, c["rosterVisible"].get<bool>());
    if (c["wholeList"].is_null()) {
      EXPECT_EQ(view.wholeList, std::nullopt);
    } else {
      EXPECT_EQ(view.wholeList, strings(c["wholeList"]));
    }
    std::vector<std::pair<std::string, std::string>> toasts;
    for (const auto& t : view.toasts) toasts.emplace_back(rawValue(t.kind), t.rawName);
    std::vector<std::pair<std::string, std::string>> expectedToasts;
    for (const auto& t : c["toasts"]) expectedToasts.emplace_back(t[0], t[1]);
    EXPECT_EQ(toasts, expectedToasts);
    EXPECT_EQ(view.stage.has_value(), !c["stage"].is_null());
    EXPECT_EQ(view.meterBox.has_value(), c["meter"].get<bool>());
    if (c.contains("selfFlags")) {
      std::vector<bool> flags;
      for (const auto& e : view.entries) flags.push_back(e.isSelf);
      EXPECT_EQ(flags, c["selfFlags"].get<std::vector<bool>>());
    }
    if (c.contains("roles")) {
      std::vector<std::optional<std::string>> roles;
      for (const auto& e : view.entries)
        roles.push_back(e.role ? std::optional(std::string(rawValue(*e.role))) : std::nullopt);
      std::vector<std::optional<std::string>> expected;
      for (const auto& r : c["roles"])
        expected.push_back(r.is_null() ? std::nullopt : std::optional(r.get<std::string>()));
      EXPECT_EQ(roles, expected);
    }
  }
}

}  // namespace
}  // namespace murmory::ai
