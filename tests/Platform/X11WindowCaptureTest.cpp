#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Platform/TimeUtil.h"
#include "Platform/WindowCapture.h"
#include "support/CaptureServices.h"
#include "support/LogCapture.h"

using namespace murmory;
using namespace murmory::platform;

namespace {

// Keeps every picture a stream delivers, and when its idle frames came.
class FrameCollector {
 public:
  void attach(WindowStream& stream) {
    stream.addOutput([this](const WindowFrame& f) {
      std::lock_guard lock(mutex_);
      if (f.status == WindowFrameStatus::idle) {
        EXPECT_FALSE(f.nv12);
        lastIdle_ = f.hostTimeNanoseconds;
      } else {
        frames_.push_back(f);
      }
      return true;
    });
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }
  std::vector<WindowFrame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // Whether an idle frame (the window found unchanged) came stamped at or after `since`.
  bool idleSince(std::int64_t since) const {
    std::lock_guard lock(mutex_);
    return lastIdle_ >= since;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WindowFrame> frames_;
  std::int64_t lastIdle_ = -1;
};

class X11WindowCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = std::make_unique<testsupport::XvfbDisplay>();
    ASSERT_TRUE(display_->ready()) << "Xvfb did not start";
    service_ = makeX11WindowCaptureService(display_->name(), [this] { ++reads_; });
  }
  std::optional<WindowInfo> find(std::uint32_t id, bool onScreenOnly) {
    for (auto& w : service_->windows(onScreenOnly)) {
      if (w.id == id) return w;
    }
    return std::nullopt;
  }
  std::unique_ptr<testsupport::XvfbDisplay> display_;
  std::shared_ptr<WindowCaptureService> service_;
  std::atomic<int> reads_{0};  // reads of a window's pixels by the streams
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

// A still window is read once and gives its picture once, then idle frames; each repaint that
// changes it gives a new frame at once, one that paints the same picture again is read and gives
// none.
TEST_F(X11WindowCaptureTest, StreamDeliversAFrameWhenTheWindowChangesAndReportsItClosing) {
  auto window = std::make_unique<testsupport::TestWindow>(display_->name(), "Call", 320, 240, "call", 0xffffff);
  FrameCollector collected;
  std::atomic<int> stops{0};
  auto stream = service_->makeStream(window->id(), {640, 480, 20}, [&](const std::string&) { ++stops; });
  collected.attach(*stream);
  const auto count = [&] { return collected.count(); };
  stream->startCapture();
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 1; }));
  // The idle frames come at least 500 ms (10 frame periods) on, after the stream found nothing new.
  ASSERT_TRUE(murmory::testing::eventually([&] { return collected.idleSince(collected.frames()[0].hostTimeNanoseconds); }));
  EXPECT_EQ(count(), 1u);
  EXPECT_EQ(reads_.load(), 1);
  {
    const auto f = collected.frames().back();
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    ASSERT_TRUE(f.nv12);
    ASSERT_EQ(f.nv12->size(), 640u * 480 * 3 / 2);
    EXPECT_GT((*f.nv12)[0], 200);               // the white window, scaled to fill the frame
    EXPECT_GT((*f.nv12)[479 * 640 + 639], 200);
  }

  const std::int64_t repainted = hostTimeNanoseconds();
  window->fill(0x000000);
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 2; }));
  {
    const auto frames = collected.frames();
    EXPECT_LT((*frames[1].nv12)[0], 40);  // black now
    EXPECT_GE(frames[1].hostTimeNanoseconds, repainted);
  }
  const int readsBefore = reads_;
  window->fill(0x000000);  // painted again, the same picture
  ASSERT_TRUE(murmory::testing::eventually([&] { return reads_ > readsBefore; }));
  const std::int64_t read = hostTimeNanoseconds();
  ASSERT_TRUE(murmory::testing::eventually([&] { return collected.idleSince(read); }));
  EXPECT_EQ(count(), 2u);
  window->fill(0xffffff);
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 3; }));
  {
    const auto frames = collected.frames();
    EXPECT_GT((*frames[2].nv12)[0], 200);
    EXPECT_GT(frames[2].hostTimeNanoseconds, frames[1].hostTimeNanoseconds);
  }

  window->close();
  EXPECT_TRUE(murmory::testing::eventually([&] { return stops > 0; }));
  EXPECT_EQ(stops.load(), 1);
  stream->stopCapture();
}

// A window that keeps changing is read at the stream's rate, not faster.
TEST_F(X11WindowCaptureTest, AWindowThatKeepsChangingIsReadAtTheStreamsRate) {
  testsupport::TestWindow window(display_->name(), "Busy", 320, 240, "busy", 0xffffff);
  std::atomic<int> frames{0};
  auto stream = service_->makeStream(window.id(), {320, 240, 10}, {});
  stream->addOutput([&](const WindowFrame& f) {
    // A moment the busy loop falls behind can read as the window holding still, which the stream
    // tells with a frame that holds no picture: only the pictures read are paced.
    if (f.status == WindowFrameStatus::complete) ++frames;
    return true;
  });
  const auto began = std::chrono::steady_clock::now();
  stream->startCapture();
  for (int i = 0; std::chrono::steady_clock::now() - began < std::chrono::milliseconds(1500); ++i) {
    window.fill(i % 2 ? 0x000000 : 0xffffff);  // about 200 repaints a second
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  stream->stopCapture();
  // Bounded by the time the stream really ran: on a busy machine starting and stopping it can take
  // longer than the loop.
  const auto ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_GE(frames.load(), 3);
  EXPECT_LE(frames.load(), static_cast<int>(ran * 10) + 2);  // 10 a second, and the first at once
}

// The stream's summary counts every picture of the window that did not reach the output's file:
// those its reads came too late for, and those delivered that the output could not keep (a writer
// behind). What it says was kept is what the output kept.
TEST_F(X11WindowCaptureTest, TheStreamsSummaryCountsTheFramesItsOutputCouldNotKeep) {
  struct Case {
    const char* name;
    int keepEvery;  // the output keeps one frame of this many; 0: none
  };
  for (const Case c : {Case{"all kept", 1}, Case{"every other kept", 2}, Case{"one in three kept", 3}, Case{"none kept", 0}}) {
    SCOPED_TRACE(c.name);
    murmory::testing::LogCapture logs;
    testsupport::TestWindow window(display_->name(), "Busy", 320, 240, "busy", 0xffffff);
    std::atomic<int> delivered{0}, kept{0};
    auto stream = service_->makeStream(window.id(), {320, 240, 20}, {});
    stream->addOutput([&](const WindowFrame& f) {
      if (f.status == WindowFrameStatus::idle) return true;
      const int n = delivered++;
      const bool keep = c.keepEvery > 0 && n % c.keepEvery == 0;
      kept += keep ? 1 : 0;
      return keep;
    });
    stream->startCapture();
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - began < std::chrono::milliseconds(800); ++i) {
      window.fill(i % 2 ? 0x000000 : 0xffffff);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    stream->stopCapture();
    ASSERT_GE(delivered.load(), 3);
    const std::string prefix = "The window stream missed ";
    std::vector<std::string> summaries;
    for (const auto& m : logs.messages()) {
      if (m.rfind(prefix, 0) == 0) summaries.push_back(m);
    }
    const int notKept = delivered - kept;
    if (notKept == 0 && summaries.empty()) continue;  // nothing missed at all
    ASSERT_EQ(summaries.size(), 1u) << ::testing::PrintToString(logs.messages());
    long missed = -1, of = -1;
    ASSERT_EQ(std::sscanf(summaries[0].c_str() + prefix.size(), "%ld of %ld frames", &missed, &of), 2) << summaries[0];
    EXPECT_GE(missed, notKept) << summaries[0];
    EXPECT_EQ(of - missed, kept.load()) << summaries[0];
    if (notKept > 0) {
      EXPECT_NE(summaries[0].find(" and " + std::to_string(notKept) + " were not kept"), std::string::npos) << summaries[0];
    }
  }
}

// Without the DAMAGE extension the window is read every frame period and compared with the last
// picture: still, it gives one frame and then idle frames; changed, a new one.
TEST(X11WindowCaptureWithoutDamageTest, ComparesPicturesToDeliverOnlyChanges) {
  testsupport::XvfbDisplay display("640x480x24", {"-extension", "DAMAGE"});
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  std::atomic<int> reads{0};
  auto service = makeX11WindowCaptureService(display.name(), [&] { ++reads; });
  testsupport::TestWindow window(display.name(), "Call", 320, 240, "call", 0xffffff);
  FrameCollector collected;
  auto stream = service->makeStream(window.id(), {320, 240, 20}, {});
  collected.attach(*stream);
  const auto count = [&] { return collected.count(); };
  const auto idleAfterLastPicture = [&] { return collected.idleSince(collected.frames().back().hostTimeNanoseconds); };
  stream->startCapture();
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 1; }));
  ASSERT_TRUE(murmory::testing::eventually(idleAfterLastPicture));
  EXPECT_EQ(count(), 1u);
  EXPECT_GE(reads.load(), 2);  // read again and found the same
  window.fill(0x000000);
  ASSERT_TRUE(murmory::testing::eventually([&] { return count() >= 2; }));
  ASSERT_TRUE(murmory::testing::eventually(idleAfterLastPicture));
  stream->stopCapture();
  const auto frames = collected.frames();
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_GT((*frames[0].nv12)[0], 200);
  EXPECT_LT((*frames[1].nv12)[0], 40);
}

// A server without shared memory (as a remote display is) has its windows read through the socket.
TEST(X11WindowCaptureWithoutSharedMemoryTest, ReadsTheWindowThroughTheSocket) {
  testsupport::XvfbDisplay display("640x480x24", {"-extension", "MIT-SHM"});
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  auto service = makeX11WindowCaptureService(display.name());
  testsupport::TestWindow window(display.name(), "Call", 320, 240, "call", 0xffffff);
  FrameCollector collected;
  auto stream = service->makeStream(window.id(), {320, 240, 20}, {});
  collected.attach(*stream);
  stream->startCapture();
  ASSERT_TRUE(murmory::testing::eventually([&] { return collected.count() >= 1; }));
  window.fill(0x000000);
  ASSERT_TRUE(murmory::testing::eventually([&] { return collected.count() >= 2; }));
  stream->stopCapture();
  const auto frames = collected.frames();
  EXPECT_GT((*frames[0].nv12)[0], 200);
  EXPECT_LT((*frames[1].nv12)[0], 40);
}

// The luma of a frame's pixel, and the levels of the test pictures' colours in it (video range).
int lumaAt(const WindowFrame& f, int x, int y) { return (*f.nv12)[static_cast<std::size_t>(y) * f.width + x]; }
constexpr int kWhite = 235, kGreen = 145, kRed = 81, kBlack = 16;

// A window shown on a 2560x1440 screen: white, with a green block at its top-left corner and a red
// one at its bottom-right, each an eighth of its sides.
struct MarkedWindow {
  MarkedWindow(const std::string& display, int x, int y, int width, int height)
      : window(display, "Zoom Meeting", width, height, "zoom", 0xffffff) {
    window.paint(0, 0, width / 8, height / 8, 0x00ff00);
    window.paint(width - width / 8, height - height / 8, width / 8, height / 8, 0xff0000);
    window.moveTo(x, y);
  }
  testsupport::TestWindow window;
};

// A stream's frame is 1920x1080 whatever the window's size: the window is scaled to fit it, down
// and up, its aspect kept and centred; of a window that hangs over the screen's edge its part on
// the screen is filmed where it lies in the window, the rest black.
TEST(X11WindowCaptureOnALargeScreenTest, TheWindowIsScaledToFitTheFrameAndKeepsItsPlaceOverTheEdge) {
  testsupport::XvfbDisplay display("2560x1440x24");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  auto service = makeX11WindowCaptureService(display.name());
  struct Point {
    int x, y, luma;
  };
  struct Case {
    const char* name;
    int x, y, width, height;  // the window on the screen
    std::vector<Point> frame;
  };
  const Case cases[] = {
      {"larger than the frame", 0, 0, 2400, 1350, {{60, 30, kGreen}, {960, 540, kWhite}, {1900, 1070, kRed}}},
      {"a quarter of the frame", 0, 0, 960, 540, {{60, 30, kGreen}, {960, 540, kWhite}, {1900, 1070, kRed}}},
      {"square", 300, 200, 720, 720,
       {{100, 540, kBlack}, {1800, 540, kBlack}, {440, 20, kGreen}, {1480, 1060, kRed}, {960, 540, kWhite}}},
      {"over the right edge", 1760, 100, 1600, 900,
       {{60, 30, kGreen}, {900, 540, kWhite}, {1020, 540, kBlack}, {1900, 1070, kBlack}}},
      {"over the top-left corner", -400, -300, 1600, 900,
       {{200, 200, kBlack}, {1000, 200, kBlack}, {200, 700, kBlack}, {1000, 700, kWhite}, {1900, 1070, kRed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkedWindow marked(display.name(), c.x, c.y, c.width, c.height);
    FrameCollector collected;
    auto stream = service->makeStream(marked.window.id(), {1920, 1080, 10}, {});
    collected.attach(*stream);
    stream->startCapture();
    ASSERT_TRUE(murmory::testing::eventually([&] { return collected.count() >= 1; }));
    stream->stopCapture();
    const auto frame = collected.frames().front();
    ASSERT_EQ(frame.nv12->size(), 1920u * 1080 * 3 / 2);
    for (const auto& p : c.frame) EXPECT_NEAR(lumaAt(frame, p.x, p.y), p.luma, 12) << "at " << p.x << ", " << p.y;
  }
}

// A window moved over the screen's edge while it is filmed: the stream goes on with its part on the
// screen in its place, and follows what it shows next; that only part of it is filmed is told once.
TEST(X11WindowCaptureOnALargeScreenTest, AWindowMovedOverTheEdgeIsFollowedAndToldOnce) {
  testsupport::XvfbDisplay display("2560x1440x24");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  murmory::testing::LogCapture logs;
  auto service = makeX11WindowCaptureService(display.name());
  MarkedWindow marked(display.name(), 100, 100, 1920, 1080);  // on the screen, at the frame's own size
  FrameCollector collected;
  auto stream = service->makeStream(marked.window.id(), {1920, 1080, 10}, {});
  collected.attach(*stream);
  struct Point {
    int x, y, luma;
  };
  // Whether the last frame shows these levels at these points.
  const auto lastShows = [&](const std::vector<Point>& points) {
    const auto frames = collected.frames();
    if (frames.empty()) return false;
    for (const auto& p : points)
      if (std::abs(lumaAt(frames.back(), p.x, p.y) - p.luma) > 12) return false;
    return true;
  };
  stream->startCapture();
  EXPECT_TRUE(murmory::testing::eventually([&] { return lastShows({{60, 30, kGreen}, {1900, 1070, kRed}}); }));
  marked.window.moveTo(100, 900);  // its bottom half below the screen
  EXPECT_TRUE(murmory::testing::eventually(
      [&] { return lastShows({{60, 30, kGreen}, {960, 500, kWhite}, {960, 580, kBlack}}); }));
  marked.window.paint(0, 0, 400, 400, 0x000000);
  EXPECT_TRUE(murmory::testing::eventually(
      [&] { return lastShows({{60, 30, kBlack}, {960, 500, kWhite}, {960, 580, kBlack}}); }));
  marked.window.moveTo(1600, 900);  // over the corner
  EXPECT_TRUE(murmory::testing::eventually(
      [&] { return lastShows({{60, 30, kBlack}, {900, 500, kWhite}, {1000, 500, kBlack}}); }));
  stream->stopCapture();
  EXPECT_EQ(logs.countStartingWith("ScreenRecorder", "The captured window reaches past the screen's edge"), 1u);
}

// A window resized while it is read: a read that the new size overtakes is read again at that size,
// and nothing is told as a refusal of the display, which the window did not meet.
TEST_F(X11WindowCaptureTest, AWindowResizedWhileItIsReadIsReadAgainAndNoRefusalIsTold) {
  murmory::testing::LogCapture logs;
  testsupport::TestWindow window(display_->name(), "Resized", 800, 600, "resized", 0x33aa33);
  ASSERT_TRUE(window.ok());
  FrameCollector collected;
  auto stream = service_->makeStream(window.id(), {640, 360, 60}, {});
  collected.attach(*stream);
  stream->startCapture();
  ASSERT_TRUE(murmory::testing::eventually([&] { return collected.count() > 0; }));
  // Resized without a pause for three seconds: reads at 60 a second meet the changes mid-read.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
    window.resizeTo(i % 2 == 0 ? 300 : 800, i % 2 == 0 ? 200 : 600);
  window.fill(0xaa3333);
  EXPECT_TRUE(murmory::testing::eventually([&] {
    const auto frames = collected.frames();
    return !frames.empty() && lumaAt(frames.back(), 320, 180) != lumaAt(collected.frames().front(), 320, 180);
  })) << "the window is read at its last size";
  stream->stopCapture();
  EXPECT_EQ(logs.countStartingWith("ScreenRecorder", "The display refused a read"), 0u);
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
