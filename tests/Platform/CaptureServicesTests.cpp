// The tests' own display helpers: what the window capture tests stand on must hold on a busy
// machine, and fail a test plainly when it cannot do its job.
#include <gtest/gtest.h>

#include <string>

#include "support/CaptureServices.h"

namespace murmory {
namespace {

// Windows made and closed one after another, each on its own connection, as a table of cases does:
// the server never turns one away (by default it resets when its last client leaves, and closes
// the connection that comes in meanwhile).
TEST(XvfbDisplayTest, ServesEveryConnectionMadeOneAfterAnother) {
  testsupport::XvfbDisplay display("2560x1440x24");
  ASSERT_TRUE(display.ready()) << "Xvfb did not start";
  for (int i = 0; i < 300; ++i) {
    testsupport::TestWindow window(display.name(), "Call " + std::to_string(i), 2400, 1350, "call");
    ASSERT_TRUE(window.ok()) << "window " << i;
  }
}

// A window that cannot be made says so, rather than leave a helper that crashes on first use.
TEST(TestWindowTest, FailsWithItsReasonWhenTheDisplayCannotBeOpened) {
  const std::string gone = ":no-such-display";
  try {
    testsupport::TestWindow window(gone, "Call", 320, 240, "call");
    ADD_FAILURE() << "a window was made on " << gone;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(gone), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace murmory
