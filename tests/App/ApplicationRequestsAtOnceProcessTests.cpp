// The real binary given many requests at once while it records, as a desktop's link handler and a
// user's terminals give them: five recording links at once, round after round, five frame
// indexings at once, and workers of every kind of verb together. The application stays up with its
// library open: the recording under way is saved at its end, and status says ready.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"

namespace murmory::testing {
namespace {

class ApplicationProcessRequestsAtOnce : public ApplicationProcess {
 protected:
  // Runs each of `requests` (a verb's words) at the same time, each in a `murmory` of its own;
  // the exit statuses, in order.
  std::vector<int> allAtOnce(const std::vector<std::vector<std::string>>& requests) {
    std::vector<int> statuses(requests.size(), -1);
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < requests.size(); ++i)
      workers.emplace_back([&, i] { statuses[i] = command(requests[i]).first; });
    for (auto& worker : workers) worker.join();
    return statuses;
  }
};

TEST_F(ApplicationProcessRequestsAtOnce, LinksIndexingsAndEveryVerbAtOnceLeaveTheLibraryOpenAndTheCallSaved) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  const std::int64_t id = libraryWithARecording();
  const std::string recording = std::to_string(id);
  extraEnvironment_ = {"PULSE_SERVER=" + pulse.server()};
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed()) << fileText(appLog_);
  ASSERT_EQ(command({"record", "start"}).first, 0) << fileText(appLog_);
  const pid_t tone = pulse.playTone("micsink", 440, 30);
  ASSERT_GT(tone, 0);
  started_.push_back(tone);

  const std::string link = "murmory://recording/" + recording + "?t=";
  for (int round = 0; round < 10; ++round) {
    std::vector<std::vector<std::string>> links;
    for (int k = 0; k < 5; ++k) links.push_back({"open", link + std::to_string(round * 5 + k)});
    for (const int status : allAtOnce(links)) EXPECT_EQ(status, 0) << "round " << round << "\n" << fileText(appLog_);
    ASSERT_TRUE(isRunning(app)) << fileText(appLog_);
  }
  std::vector<std::vector<std::string>> indexings(5, {"index", "frames", recording});
  for (const int status : allAtOnce(indexings)) EXPECT_NE(status, -1) << "each is answered";
  ASSERT_TRUE(isRunning(app)) << fileText(appLog_);
  const std::vector<std::vector<std::string>> kinds = {{"open", link + "7"},
                                                       {"index", "frames", recording},
                                                       {"status"},
                                                       {"search", "review"},
                                                       {"record", "marker"},
                                                       {"speaker", "rename", recording, "Ann", "Bea"},
                                                       {"open", "murmory://recording/99999"},
                                                       {"models"},
                                                       {"show", "library"},
                                                       {"window", "list"}};
  std::vector<std::vector<std::string>> mixed;
  for (int i = 0; i < 50; ++i) mixed.push_back(kinds[i % kinds.size()]);
  for (const int status : allAtOnce(mixed)) EXPECT_NE(status, -1) << "each is answered";
  ASSERT_TRUE(isRunning(app)) << fileText(appLog_);

  // The library is still the application's, open and saving: the call under way is saved.
  const std::string status = command({"status"}).second;
  EXPECT_EQ(status.rfind("state=ready ", 0), 0u) << status;
  const auto stopped = verb({"record", "stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err << fileText(appLog_);
  EXPECT_TRUE(eventually([&] { return rowCount() == "2\n"; }, 30s)) << fileText(appLog_);
  const std::string log = fileText(appLog_);
  EXPECT_EQ(log.find("The library's log was folded"), std::string::npos) << "closed before the quit:\n" << log;
  EXPECT_EQ(log.find("recording not saved"), std::string::npos) << log;
  EXPECT_EQ(verb({"quit"}).status, 0);
  EXPECT_EQ(exitStatus(app), 0) << fileText(appLog_);
}

}  // namespace
}  // namespace murmory::testing
