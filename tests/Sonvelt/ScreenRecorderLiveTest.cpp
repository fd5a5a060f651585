// The screen recorder on a real X display: the meeting window is found by its app, recorded, and
// followed to another window when the display ends the stream under it.
#include <gtest/gtest.h>

#include "Sonvelt/ScreenRecorder.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

TEST(ScreenRecorderLiveTest, RecordsTheMeetingWindowAndFollowsItWhenItCloses) {
  testsupport::XvfbDisplay display;
  ASSERT_TRUE(display.ready());
  auto dir = testsupport::makeTempDir("murmory-video-");
  auto first = std::make_unique<testsupport::TestWindow>(display.name(), "Zoom Meeting", 640, 360, "zoom", 0xffffff);
  testsupport::TestWindow chat(display.name(), "Zoom Workplace", 500, 400, "zoom", 0x00ff00);
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(display.name()));
  auto url = recorder->startRecording("us.zoom.xos", dir, std::string("Standup"));
  EXPECT_EQ(recorder->capturedWindowID(), first->id());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  testsupport::TestWindow second(display.name(), "Zoom Meeting 2", 400, 300, "zoom", 0xff0000);
  first->close();
  for (int i = 0; i < 150 && recorder->capturedWindowID() != second.id(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(recorder->capturedWindowID(), second.id());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto metadata = recorder->stopRecording();
  EXPECT_GT(metadata.frameCount, 10);
  EXPECT_GT(metadata.fileSize, 0);
  EXPECT_EQ(url.filename(), "Standup_video.mov");
  std::filesystem::remove_all(dir);
}

TEST(ScreenRecorderLiveTest, WithoutADisplayTheRecorderReportsPermissionDenied) {
  auto recorder = ScreenRecorder::create({320, 240, 15.0, 500'000, false}, platform::makeX11WindowCaptureService(":4998"));
  try {
    recorder->startRecording("us.zoom.xos", "/tmp", std::nullopt);
    FAIL();
  } catch (const RecorderError& e) {
    EXPECT_EQ(e.code(), RecorderErrorCode::permissionDenied);
  }
  EXPECT_THROW(recorder->getCandidateWindows("us.zoom.xos"), RecorderError);
}

}  // namespace
