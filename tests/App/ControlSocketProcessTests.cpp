// The real binary's control socket under load, as users and scripts load it: many verbs at once,
// long searches beside a short verb, peers that connect and say nothing. Every verb is answered,
// and a short one at once (once, a fifth connection was closed unread).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"

namespace {

namespace fs = std::filesystem;
namespace support = murmory::testing;
using namespace std::chrono_literals;
using support::fileText;

class ControlSocketApplicationProcess : public support::ApplicationProcess {
 protected:
  // `murmory <words>` started and left running; its stdout and stderr go to the file it returns.
  struct Running {
    pid_t pid;
    fs::path output;
  };
  Running startVerb(const std::vector<std::string>& words) {
    const fs::path output = folder_ / ("verb-" + std::to_string(++verbs_) + ".out");
    std::vector<std::string> args{MURMORY_APP_BINARY};
    args.insert(args.end(), words.begin(), words.end());
    support::ProcessOptions options{.environment = environment(),
                                    .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS", "MURMORY_LOG_LEVEL"},
                                    .output = output};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return {support::spawnProcess(args, options), output};
  }
  // A connection to the application that sends nothing.
  int connectSilently() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
  }
  int verbs_ = 0;
};

// 200 `murmory status` at once are all answered (once 56 of them failed).
TEST_F(ControlSocketApplicationProcess, TwoHundredVerbsAtOnceAreAllAnswered) {
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  std::vector<Running> running;
  for (int i = 0; i < 200; ++i) running.push_back(startVerb({"status"}));
  int answered = 0;
  for (const auto& verb : running) {
    const auto status = support::waitForExit(verb.pid, 60s);
    const std::string output = fileText(verb.output);
    if (status == 0 && output.find("state=ready") != std::string::npos) {
      ++answered;
    } else {
      ADD_FAILURE() << "exit " << status.value_or(-1) << ": " << output;
    }
  }
  EXPECT_EQ(answered, 200);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// Connections held open without a line feed hold up no verb (once four of them blocked every verb
// until their read deadline).
TEST_F(ControlSocketApplicationProcess, PeersThatSayNothingHoldUpNoVerb) {
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(connectSilently());
    ASSERT_GE(silent.back(), 0);
  }
  const support::VerbAnswer status = verb({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("state=ready"), std::string::npos) << status.out;
  // Each of them is still open: the verb did not merely wait for their deadline.
  for (int fd : silent) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    ::close(fd);
  }
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// While four searches of a pasted page run, `record stop` stops the recording at once: its answer
// comes before any of the searches ends (once it was refused, and the recording went on).
TEST_F(ControlSocketApplicationProcess, RecordStopIsAnsweredWhileLongSearchesRun) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  fs::create_directories(folder_ / "config" / "murmory");
  std::ofstream(folder_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false})";
  appLog_ = folder_ / "app.log";
  const pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const auto started = command({"record", "start"});
  ASSERT_EQ(started.first, 0) << started.second;

  std::string page;
  for (int i = 0; page.size() < 60'000; ++i)
    page += "the quarterly budget review " + std::to_string(i) + " moves to the second week of the month, ";
  std::vector<Running> searches;
  for (int i = 0; i < 4; ++i) searches.push_back(startVerb({"search", page}));
  // Every search has reached the application before the stop is sent.
  ASSERT_TRUE(logShows("", 1s));
  const auto asked = std::chrono::steady_clock::now();
  const support::VerbAnswer stop = verb({"record", "stop"});
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(stop.status, 0) << stop.err;
  int stillSearching = 0;
  for (const auto& search : searches) stillSearching += isRunning(search.pid);
  EXPECT_LT(waited, 10s);  // a generous bound: the order below is the point
  EXPECT_EQ(stillSearching, 4) << "the stop's answer came after a search ended";
  for (const auto& search : searches) {
    EXPECT_EQ(support::waitForExit(search.pid, 120s), 0) << fileText(search.output);
  }
  EXPECT_NE(command({"status"}).second.find("recording=idle"), std::string::npos);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
