// The real binary's control socket under load, as users and scripts load it: many verbs at once,
// long searches beside a short verb, peers that connect and say nothing. Every verb is answered,
// and a short one at once (once, a fifth connection was closed unread).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "Database/DatabaseManager.h"
#include "Database/RecordingRecords.h"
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
  // A library of `recordings` meetings of `lines` transcript lines each, all about budgets.
  void libraryOfMeetings(int recordings, int lines) {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager library(folder_ / "data" / "Murmory" / "larkwell.db");
    for (int r = 0; r < recordings; ++r) {
      const auto id = library.saveRecording("Budget review " + std::to_string(r), std::chrono::system_clock::now(), 600,
                                            folder_ / ("gone-" + std::to_string(r) + ".m4a"), 10, std::nullopt,
                                            std::nullopt, std::nullopt, false);
      std::vector<murmory::db::DatabaseManager::TranscriptSegment> said(static_cast<std::size_t>(lines));
      for (int i = 0; i < lines; ++i) {
        auto& line = said[static_cast<std::size_t>(i)];
        line.startTime = i * 5.0;
        line.endTime = i * 5.0 + 4;
        line.text = "the budget for week " + std::to_string(i) + " of the month moves to review number " + std::to_string(r);
        line.speaker = i % 2 == 0 ? "Ann" : "Bo";
      }
      library.saveTranscript(id, "text", std::nullopt, 1, said);
    }
  }
  // How many connections the application has accepted on its control socket and not closed: the
  // kernel lists each under the socket's path, connected, with an inode of its own.
  int acceptedConnections() const {
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line);
    int count = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string number, references, protocol, flags, type, state, inode, path;
      fields >> number >> references >> protocol >> flags >> type >> state >> inode >> path;
      count += path == socketPath().string() && state == "03" && inode != "0";
    }
    return count;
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
// comes before any of the searches ends (once it was refused, and the recording went on until
// they had).
TEST_F(ControlSocketApplicationProcess, RecordStopIsAnsweredWhileLongSearchesRun) {
  // Large enough that a search of a page takes seconds.
  libraryOfMeetings(8, 15'000);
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
  ASSERT_TRUE(support::eventually(
      [&] { return command({"status"}).second.find("recording=recording") != std::string::npos; }, 30s));

  std::string page;
  for (int i = 0; page.size() < 60'000; ++i)
    page += "the quarterly budget review " + std::to_string(i) + " moves to the second week of the month, ";
  std::vector<Running> searches;
  for (int i = 0; i < 4; ++i) searches.push_back(startVerb({"search", page}));
  ASSERT_TRUE(support::eventually([&] { return acceptedConnections() >= 4; })) << acceptedConnections();
  const support::VerbAnswer stop = verb({"record", "stop"});
  std::vector<std::optional<int>> ended;
  for (const auto& search : searches) ended.push_back(support::waitForExit(search.pid, 0ms));
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(std::count(ended.begin(), ended.end(), std::nullopt), 4) << "the stop's answer came after a search ended";
  EXPECT_EQ(support::occurrences(fileText(appLog_), "Search done"), 0u);
  EXPECT_EQ(command({"status"}).second.find("recording=recording"), std::string::npos);
  for (std::size_t i = 0; i < searches.size(); ++i) {
    if (!ended[i]) ended[i] = support::waitForExit(searches[i].pid, 120s);
    EXPECT_EQ(ended[i], 0) << fileText(searches[i].output);
  }
  EXPECT_EQ(support::occurrences(fileText(appLog_), "Search done"), 4u);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

}  // namespace
