// Window titles and file names made from meeting titles never reach the log in the clear; the
// numbers that make a line useful (window ids, sizes) still show.
#include <gtest/gtest.h>

#include "Platform/FakeWindowCapture.h"
#include "Sonvelt/FileDebugLog.h"
#include "Sonvelt/ScreenRecorder.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::sonvelt {
namespace {

constexpr const char* kZoom = "us.zoom.xos";
constexpr const char* kSecret = "Layoffs with Jane";

platform::WindowInfo window(std::uint32_t id, std::string title) {
  platform::WindowInfo info;
  info.id = id;
  info.title = std::move(title);
  info.frame = {0, 0, 800, 600};
  info.onScreen = true;
  info.owner = platform::WindowOwner{100, kZoom, std::string("zoom.us")};
  return info;
}

TEST(CaptureLogPrivacy, DebugLinesShowNumbersAndHideText) {
  murmory::testing::LogCapture logs;
  fileDebugLog("[Sonvelt] Found microphone: {}", std::string(kSecret));
  fileDebugLog("Starting screen recording for window ID {}: '{}'", 7u, std::string(kSecret));
  fileDebugLog("[Sonvelt] Starting capture of system audio...");
  EXPECT_EQ(logs.messages("Sonvelt"),
            (std::vector<std::string>{"[Sonvelt] Found microphone: <private>",
                                      "Starting screen recording for window ID 7: '<private>'",
                                      "[Sonvelt] Starting capture of system audio..."}));
  for (const auto& record : logs.records()) EXPECT_EQ(record.level, platform::LogLevel::debug);
}

TEST(CaptureLogPrivacy, ARecordingOfATitledWindowLogsNoTitle) {
  murmory::testing::TempFolder folder;
  murmory::testing::LogCapture logs;
  auto display = std::make_shared<platform::FakeWindowCaptureService>();
  display->setWindows({window(2, std::string("Zoom Meeting ") + kSecret)});
  auto recorder = ScreenRecorder::create({64, 48, 30.0, 200'000, false}, display);
  recorder->startRecordingWindow(2, kZoom, folder.path(), std::string(kSecret));
  display->setWindows({window(3, std::string("Zoom Meeting ") + kSecret)});
  recorder->refollowNow();  // the window went away: the follower moves to the other and says so
  recorder->stopRecording();
  recorder.reset();
  recorder = ScreenRecorder::create({64, 48, 30.0, 200'000, false}, display);
  recorder->startRecording(kZoom, folder.path(), std::string(kSecret));
  recorder->stopRecording();

  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) EXPECT_EQ(record.message.find("Jane"), std::string::npos) << record.message;
  EXPECT_TRUE(logs.contains("Sonvelt", "Starting screen recording for window ID 2: '<private>'"));
  EXPECT_TRUE(logs.contains("Sonvelt", "Selected window (meeting): '<private>' (800x600)"));
  EXPECT_EQ(logs.countStartingWith("Sonvelt", "[WindowFollow] switched 2 \u2192 3 ("), 1u);
}

}  // namespace
}  // namespace murmory::sonvelt
