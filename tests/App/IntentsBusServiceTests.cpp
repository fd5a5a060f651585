// The desktop intents on a private session bus, asked the way `murmory intent` asks them.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "App/Intents/IntentsBusService.h"
#include "Database/ActionItemStore.h"
#include "Intelligence/ConnectTestSupport.h"
#include "support/Installed.h"
#include "support/MemoryStreams.h"
#include "support/Process.h"
#include "support/SessionBus.h"

namespace murmory::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string out;
  std::string err;
};

class IntentsBusServiceTest : public ai::testing::LibraryTest {
 protected:
  void SetUp() override {
    MURMORY_REQUIRE_INSTALLED(::access("/usr/bin/dbus-daemon", X_OK) == 0, "dbus-daemon");
    LibraryTest::SetUp();
    address_ = "unix:path=" + (folder() / "bus").string();
    murmory::testing::ProcessOptions options;
    options.output = folder() / "daemon.log";
    pid_ = murmory::testing::spawnListeningSessionBus(address_, options);
    ASSERT_GT(pid_, 0);
    environment_ = std::make_unique<ConnectIntentsEnvironment>([this] { return database; });
  }
  void TearDown() override {
    service_.reset();
    if (pid_ > 0) murmory::testing::stopProcess(pid_);
    environment_.reset();
    LibraryTest::TearDown();
  }

  void serve() {
    service_ = std::make_unique<IntentsBusService>(*environment_, [this](const ai::RecordingDeepLink& link) {
      std::lock_guard lock(mutex_);
      opened_.push_back(link);
    }, address_);
    ASSERT_TRUE(service_->waitUntilReady());
  }

  Answer ask(const std::vector<std::string>& words) {
    murmory::testing::MemoryStreams streams;
    Answer answer;
    answer.status = runIntentCommand(words, streams.out(), streams.err(), address_);
    answer.out = streams.outText();
    answer.err = streams.errText();
    return answer;
  }

  std::string address_;
  pid_t pid_ = -1;
  std::unique_ptr<ConnectIntentsEnvironment> environment_;
  std::unique_ptr<IntentsBusService> service_;
  std::mutex mutex_;
  std::vector<ai::RecordingDeepLink> opened_;
};

TEST_F(IntentsBusServiceTest, EachVerbAnswersWithItsSentenceOrValue) {
  serve();
  auto empty = ask({"latest"});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.err, "There are no recordings in Murmory yet.\n");

  auto id = addRecording("Budget review");
  database->saveSummary(id, "We agreed on the plan.", std::nullopt);
  addTranscript(id, {{0, 1}});

  auto latest = ask({"latest"});
  EXPECT_EQ(latest.status, 0);
  EXPECT_EQ(latest.out, "Your latest recording is \u201CBudget review\u201D.\nmurmory://recording/" + std::to_string(id) + "?t=0\n");
  auto found = ask({"find", "budget", "--limit", "5"});
  EXPECT_EQ(found.status, 0);
  EXPECT_EQ(found.out.rfind("Found \u201CBudget review\u201D.\nBudget review (", 0), 0u) << found.out;
  EXPECT_NE(ask({"summary"}).out.find("We agreed on the plan."), std::string::npos);
  EXPECT_EQ(ask({"transcript", std::to_string(id)}).out, "[00:00] Speaker 1: line 0\n");
  EXPECT_EQ(ask({"action-items", "--status", "all"}).out, "You have no action items.\n");

  auto gone = ask({"transcript", "999999"});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.err, "That recording isn't in Murmory anymore.\n");

  EXPECT_EQ(ask({"open", std::to_string(id)}).status, 0);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], (ai::RecordingDeepLink{id, 0}));
}

// Bytes that are no UTF-8 in a title or an item (an older build's import, a file edited by hand)
// are shown replaced: they once failed every answer that held them, with the JSON library's text,
// and one such item hid every item.
TEST_F(IntentsBusServiceTest, TextThatIsNoUTF8IsShownReplacedAndFailsNothing) {
  serve();
  const auto bad = addRecording("R\xe9union budget");
  addRecording("Budget planning", 1'600'000'000);
  database->saveSummary(bad, "Summary of the r\xe9union.", std::nullopt);
  using Row = db::ActionItemRow;
  std::vector<Row> items(2);
  items[0].text = "Send the \xe9tat report";
  items[0].status = "open";
  items[1].text = "Book the room";
  items[1].status = "done";
  database->reconcileActionItems(bad, "hash", 1, [&](const std::vector<Row>&) { return items; });
  const std::string replaced = "R\uFFFDunion budget";
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> shown;
  } cases[] = {
      {{"find", "budget"}, {replaced, "Budget planning"}},
      {{"latest"}, {replaced}},
      {{"summary", std::to_string(bad)}, {"Summary of the r\uFFFDunion."}},
      {{"action-items", "--status", "all"}, {"Send the \uFFFDtat report", "[done] Book the room", replaced}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    const auto answer = ask(c.words);
    EXPECT_EQ(answer.status, 0) << answer.err;
    EXPECT_EQ(answer.err, "");
    for (const auto& text : c.shown) EXPECT_NE(answer.out.find(text), std::string::npos) << answer.out;
  }
}

TEST_F(IntentsBusServiceTest, WrongWordsAndAnAbsentApplicationAreSaidApart) {
  struct Case {
    std::vector<std::string> words;
    int status;
  };
  for (const auto& c : {Case{{}, 1}, Case{{"transcript"}, 1}, Case{{"open", "x"}, 1}, Case{{"find"}, 1},
                        Case{{"summary", "1", "2"}, 1}, Case{{"latest"}, 2}}) {
    auto answer = ask(c.words);
    EXPECT_EQ(answer.status, c.status) << answer.err;
  }
  EXPECT_EQ(ask({"latest"}).err, "Murmory is not running.\n");
  serve();
  auto status = ask({"action-items", "--status", "later"});
  EXPECT_EQ(status.status, 1);
}

TEST(IntentsBusServiceNoBus, WithoutABusBothSaySo) {
  ConnectIntentsEnvironment environment([]() -> std::shared_ptr<db::DatabaseManager> { return nullptr; });
  IntentsBusService service(environment, [](const ai::RecordingDeepLink&) {}, "unix:path=/nonexistent/bus");
  EXPECT_FALSE(service.waitUntilReady());
  FILE* sink = std::tmpfile();
  EXPECT_EQ(runIntentCommand({"latest"}, sink, sink, "unix:path=/nonexistent/bus"), 1);  // a refusal: no app is unknown
  std::fclose(sink);
}

}  // namespace
}  // namespace murmory::app
