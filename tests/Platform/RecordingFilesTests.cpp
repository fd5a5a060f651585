// The on-disk rules a recording's files follow, shared by the capture, the muxer and the database,
// and the one reading of a date stored as seconds.
#include "Platform/RecordingFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>

#include "Platform/StoredDate.h"
#include "Platform/Unicode.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

TEST(RecordingFiles, OutsideTextBecomesASafeFileNameComponent) {
  struct Case {
    std::string text;
    std::string component;
  };
  const Case cases[] = {
      {"Weekly sync", "Weekly sync"},
      {"Q3: plan/review?", "Q3_ plan_review"},
      {"a\\b*c<d>e|f\"g'h", "a_b_c_d_e_f_g_h"},
      {"line\nbreak\ttab", "line_break_tab"},
      {"  a  b  ", "a b"},
      {"___", ""},
      {"", ""},
      {"..", ""},
      {"../../etc/passwd", "etc_passwd"},
      {"a..b...c", "a.b.c"},
      {".hidden", "hidden"},
      {". _x", "x"},
      {std::string("bell\x07") + "null" + std::string(1, '\0') + "end\x7F\xC2\x85", "bellnullend"},
      // Bidirectional controls and other invisible format characters go; joiners stay.
      {"right\u202Eto left\u2066x\u2069\u200F", "rightto leftx"},
      {"soft\u00ADhyphen zero\u200Bwidth", "softhyphen zerowidth"},
      {"family \U0001F468\u200D\U0001F469\u200D\U0001F467", "family \U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"Café ☕️ sync", "Café ☕️ sync"},
      {"bad \xFF utf8", "bad \uFFFD utf8"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileNameComponent(c.text), c.component) << c.text;
}

TEST(RecordingFiles, ComponentIsCutWithinItsLimitsOnACharacterBoundary) {
  EXPECT_EQ(safeFileNameComponent(std::string(250, 'a')), std::string(200, 'a'));
  EXPECT_EQ(safeFileNameComponent(std::string(250, 'a'), 160), std::string(160, 'a'));
  EXPECT_EQ(safeFileNameComponent(std::string(250, 'a'), 200, 50), std::string(50, 'a'));
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "\U0001F600";  // four bytes each
  const std::string cut = safeFileNameComponent(wide, 202);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_TRUE(unicode::isValidUtf8(cut));
}

TEST(RecordingFiles, VideoIsNamedAfterTheAudioFile) {
  EXPECT_EQ(recordingVideoFile("/r/Weekly sync.mov"), std::filesystem::path("/r/Weekly sync_video.mov"));
  EXPECT_EQ(recordingVideoFile("/r/call.m4a"), std::filesystem::path("/r/call_video.mov"));
  EXPECT_EQ(recordingVideoFile("/r/a.b.mov"), std::filesystem::path("/r/a.b_video.mov"));
  EXPECT_EQ(recordingVideoFileName("Plan"), "Plan_video.mov");
  EXPECT_EQ(kMediaAlignmentAttributeName, "com.larkwell.Murmory.sonvelt.media-alignment.v1");
}

}  // namespace
}  // namespace murmory::platform

namespace murmory::platform {
namespace {

TEST(StoredDate, NonFiniteOrOutOfRangeSecondsReadAsAbsent) {
  const double inf = std::numeric_limits<double>::infinity();
  for (double absent : {std::nan(""), inf, -inf, 9.0e9 + 1, -9.0e9 - 1, 1e300}) {
    EXPECT_FALSE(dateFromStoredSeconds(absent)) << absent;
  }
  EXPECT_FALSE(dateFromStoredSeconds(std::optional<double>()));
  for (double seconds : {0.0, -1.5, 1'700'000'000.123456, 9.0e9, -9.0e9}) {
    const auto date = dateFromStoredSeconds(seconds);
    ASSERT_TRUE(date) << seconds;
    EXPECT_EQ(*date, dateFromSecondsSince1970(seconds)) << seconds;
  }
  // What was written to the microsecond reads back the same.
  const Date written{std::chrono::microseconds(1'700'000'000'123'457)};
  EXPECT_EQ(dateFromStoredSeconds(secondsSince1970(written)), written);
}

TEST(RecordingFiles, AVideoIsFoundOnlyInsideTheRecordingsFolder) {
  ::murmory::testing::TempFolder temp;
  const auto folder = temp.path() / "Recordings";
  const auto elsewhere = temp.path() / "Elsewhere";
  std::filesystem::create_directories(folder / "2024");
  std::filesystem::create_directories(elsewhere);
  EXPECT_EQ(recordingVideoInside(folder / "call.mov", folder), folder / "call_video.mov");
  EXPECT_EQ(recordingVideoInside(folder / "2024" / "call.mov", folder), folder / "2024" / "call_video.mov");
  EXPECT_EQ(recordingVideoInside(folder / ".." / "Elsewhere" / "call.mov", folder), std::nullopt);
  EXPECT_EQ(recordingVideoInside(elsewhere / "call.mov", folder), std::nullopt);
  EXPECT_EQ(recordingVideoInside({}, folder), std::nullopt);
  EXPECT_EQ(recordingVideoInside(folder / "call.mov", {}), std::nullopt);
  // A link inside that leads out is outside, for the audio file's folder and for the video itself.
  std::filesystem::create_directory_symlink(elsewhere, folder / "linked");
  EXPECT_EQ(recordingVideoInside(folder / "linked" / "call.mov", folder), std::nullopt);
  std::filesystem::create_symlink(elsewhere / "other.mov", folder / "call_video.mov");
  EXPECT_EQ(recordingVideoInside(folder / "call.mov", folder), std::nullopt);  // dangling
  std::ofstream(elsewhere / "other.mov") << "video";
  EXPECT_EQ(recordingVideoInside(folder / "call.mov", folder), std::nullopt);
  // Through a link to the folder itself, its files are inside.
  std::filesystem::create_directory_symlink(folder, temp.path() / "Alias");
  EXPECT_EQ(recordingVideoInside(folder / "2024" / "call.mov", temp.path() / "Alias"), folder / "2024" / "call_video.mov");
}

}  // namespace
}  // namespace murmory::platform
