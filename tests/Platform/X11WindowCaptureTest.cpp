#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "Platform/WindowCapture.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::platform;

namespace {

class X11WindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<testsupport::XvfbDisplay>();
    ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
    service_ = makeX11WindowCaptureService(display_->name());
  }
  std::optional<WindowInfo> find(std::uint32_t id, bool onScreenOnly) {
    for (auto& w : service_->windows(onScreenOnly)) {
      if (w.id == id) return w;
    }
    return std::nullopt;
  }
  std::unique_ptr<testsupport::XvfbDisplay> display_;
  std::shared_ptr<WindowCaptureService> service_;
};

TEST_F(X11WindowCaptureTest, ListsTheWindowWithTitleFrameAndOwner) {
  testsupport::TestWindow window(display_->name(), "Weekly sync \u2013 Zoom Meeting", 640, 360, "zoom");
  ASSERT_TRUE(window.ok());
  auto info = find(window.id(), true);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->title, "Weekly sync \u2013 Zoom Meeting");
  EXPECT_EQ(info->frame.width, 640);
  EXPECT_EQ(info->frame.height, 360);
  EXPECT_EQ(info->layer, 0);
  EXPECT_TRUE(info->onScreen);
  ASSERT_TRUE(info->owner);
  EXPECT_EQ(info->owner->pid, getpid());
  // This test program is no known app, so the window's class stands in as its desktop id.
  EXPECT_EQ(info->owner->bundleId, "us.zoom.xos");
}

TEST_F(X11WindowCaptureTest, HiddenWindowIsListedOnlyAmongAllWindows) {
  testsupport::TestWindow window(display_->name(), "Hidden", 300, 300, "hidden-app");
  window.unmap();
  EXPECT_FALSE(find(window.id(), true));
  auto all = find(window.id(), false);
  ASSERT_TRUE(all);
  EXPECT_FALSE(all->onScreen);
}

TEST_F(X11WindowCaptureTest, ThumbnailKeepsTheAspectAndTheColour) {
  testsupport::TestWindow window(display_->name(), "Blue", 640, 360, "blue", 0x0000ff);
  auto image = service_->thumbnail(window.id(), 320, 180);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 320);
  EXPECT_EQ(image->height, 180);
  EXPECT_EQ(image->rgba[2], 255);  // blue
  EXPECT_EQ(image->rgba[0], 0);
  EXPECT_FALSE(service_->thumbnail(0x7fffff, 320, 180));
}

TEST_F(X11WindowCaptureTest, StreamDeliversNv12FramesAndReportsTheWindowClosing) {
  auto window = std::make_unique<testsupport::TestWindow>(display_->name(), "Call", 320, 240, "call", 0xffffff);
  std::mutex mutex;
  std::vector<WindowFrame> frames;
  std::atomic<int> stops{0};
  auto stream = service_->makeStream(window->id(), {640, 480, 20}, [&](const std::string&) { ++stops; });
  stream->addOutput([&](const WindowFrame& f) {
    std::lock_guard lock(mutex);
    frames.push_back(f);
  });
  stream->startCapture();
  murmory::testing::eventually([&] {
    std::lock_guard lock(mutex);
    return frames.size() >= 3;
  });
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(frames.size(), 3u);
    const auto& f = frames.back();
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    ASSERT_TRUE(f.nv12);
    ASSERT_EQ(f.nv12->size(), 640u * 480 * 3 / 2);
    EXPECT_GT((*f.nv12)[0], 200);          // the white window at the top-left
    EXPECT_EQ((*f.nv12)[479 * 640 + 639], 16);  // black outside it
    EXPECT_GT(frames[1].hostTimeNanoseconds, frames[0].hostTimeNanoseconds);
  }
  window->close();
  EXPECT_TRUE(murmory::testing::eventually([&] { return stops > 0; }));
  EXPECT_EQ(stops.load(), 1);
  stream->stopCapture();
}

TEST_F(X11WindowCaptureTest, StreamMovesToAnotherWindowAndRefusesAMissingOne) {
  testsupport::TestWindow a(display_->name(), "A", 200, 200, "a");
  testsupport::TestWindow b(display_->name(), "B", 200, 200, "b");
  auto stream = service_->makeStream(a.id(), {320, 240, 10}, {});
  EXPECT_NO_THROW(stream->updateWindow(b.id()));
  try {
    stream->updateWindow(0x7fffff);
    FAIL();
  } catch (const WindowCaptureError& e) {
    EXPECT_EQ(e.code(), WindowCaptureErrorCode::windowNotFound);
  }
  EXPECT_THROW(service_->makeStream(0x7fffff, {320, 240, 10}, {}), WindowCaptureError);
}

TEST(X11WindowCaptureUnavailableTest, NoDisplayIsReportedAsPermissionDenied) {
  auto service = makeX11WindowCaptureService(":4999");
  try {
    service->windows(true);
    FAIL();
  } catch (const WindowCaptureError& e) {
    EXPECT_EQ(e.code(), WindowCaptureErrorCode::permissionDenied);
  }
  EXPECT_FALSE(service->thumbnail(1, 320, 180));
}

}  // namespace
