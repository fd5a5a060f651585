// The desktop shell's search provider on a private session bus, called the way the shell calls it.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "App/Intents/RecordingSearchProvider.h"
#include "support/Installed.h"
#include "support/LogCapture.h"
#include "support/Process.h"
#include "support/SessionBus.h"
#include "support/TempFolder.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RecordingSearchProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0 && ::access("/usr/bin/busctl", X_OK) == 0,
                              "dbus-daemon or busctl");
    address_ = "unix:path=" + (temp_ / "bus").string();
    murmory::testing::ProcessOptions options;
    options.output = temp_ / "daemon.log";
    pid_ = murmory::testing::spawnListeningSessionBus(address_, options);
    ASSERT_GT(pid_, 0);
    index_ = std::make_shared<CoreSpotlightRecordingIndex>(temp_ / "items.json");
    ai::ConnectSpotlightItem a;
    a.id = 1;
    a.title = "Café roadmap review";
    a.platform = "zoom";
    a.durationSeconds = 600;
    ai::ConnectSpotlightItem b = a;
    b.id = 2;
    b.title = "Budget sync";
    b.platform = "teams";
    index_->index({a, b});
  }
  void TearDown() override { murmory::testing::stopProcess(pid_); }

  std::string busctl(const std::string& arguments) {
    return murmory::testing::busctlCall(address_, std::string(RecordingSearchProvider::busName) + " " +
                                                      RecordingSearchProvider::objectPath + " " +
                                                      RecordingSearchProvider::interfaceName + " " + arguments);
  }

  murmory::testing::TempFolder temp_;
  std::string address_;
  pid_t pid_ = -1;
  std::shared_ptr<CoreSpotlightRecordingIndex> index_;
};

TEST_F(RecordingSearchProviderTest, AnswersTheShellsCalls) {
  std::mutex mutex;
  std::vector<std::string> opened;
  RecordingSearchProvider provider(index_, [&](std::string link) {
    std::lock_guard lock(mutex);
    opened.push_back(std::move(link));
  }, address_);
  ASSERT_TRUE(provider.waitUntilReady());
  EXPECT_EQ(busctl("GetInitialResultSet as 1 CAFE"), "as 1 \"1\"");
  EXPECT_EQ(busctl("GetInitialResultSet as 1 meeting"), "as 2 \"1\" \"2\"");
  EXPECT_EQ(busctl("GetSubsearchResultSet asas 2 1 2 1 budget"), "as 1 \"2\"");
  auto metas = busctl("GetResultMetas as 1 2");
  EXPECT_NE(metas.find("\"name\" s \"Budget sync\""), std::string::npos) << metas;
  EXPECT_NE(metas.find("10 min \\302\\267 teams"), std::string::npos) << metas;  // busctl escapes the middle dot
  EXPECT_EQ(busctl("ActivateResult sasu 2 1 budget 0"), "");
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"murmory://recording/2?t=0"}));
}

TEST_F(RecordingSearchProviderTest, WithoutABusItSaysSoOnce) {
  murmory::testing::LogCapture logs;
  RecordingSearchProvider provider(index_, {}, "unix:path=" + (temp_ / "nobody").string());
  EXPECT_FALSE(provider.waitUntilReady());
  EXPECT_EQ(logs.countStartingWith("Connect", "Desktop search is unavailable"), 1u);
  EXPECT_EQ(index_->items().size(), 2u);
}

}  // namespace
}  // namespace murmory::app
