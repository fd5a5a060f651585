// The real binary as a user runs it: its own home, runtime, settings, data and temporary folders,
// its verbs, and the library it keeps. Tests of the program derive from `ApplicationProcess` and are
// named "*ApplicationProcess*"; those that start the stand-in meeting app also take turns
// (tests/support/MeetingAppTurns.h).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "App/ControlSocket.h"
#include "Database/DatabaseManager.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/SessionBus.h"
#include "support/TempFolder.h"

namespace murmory::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
  return n;
}

// What a user reads of a verb: its exit status and both outputs.
struct VerbAnswer {
  int status = -1;
  std::string out, err;
};

class ApplicationProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(folder_ / "tmp");
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // This test's own home, runtime, settings, data and temporary folders: the application sweeps its
  // temporary folder at launch, which must not be the one other tests work in.
  std::vector<std::string> environment() const {
    return {"HOME=" + folder_.path().string(), "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
            "XDG_CONFIG_HOME=" + (folder_ / "config").string(), "XDG_DATA_HOME=" + (folder_ / "data").string(),
            "TMPDIR=" + (folder_ / "tmp").string()};
  }

  // Starts the real binary with this test's own home and runtime folder; its stderr goes to
  // `*stderrFd` when given.
  pid_t start(int* stderrFd = nullptr) {
    ProcessOptions options{
        .environment = environment(),
        .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    options.output = appLog_;
    int pipeFds[2] = {-1, -1};
    if (stderrFd != nullptr) {
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
      options.descriptors.emplace_back(pipeFds[1], 2);
    }
    pid_t pid = spawnProcess(binary(), options);
    if (stderrFd != nullptr) {
      ::close(pipeFds[1]);
      *stderrFd = pipeFds[0];
    }
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // Starts the real binary with its stdout and stderr appended to `log`.
  pid_t start(const fs::path& log) {
    ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}, .output = log};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    pid_t pid = spawnProcess(binary(), options);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // True once the process catches all three termination signals (its handlers are installed).
  static bool waitUntilReady(pid_t pid) {
    const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
    return eventually([&] {
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) {
          return true;
        }
      }
      return false;
    });
  }

  // The exit status (128 + the signal when a signal ended it), or nullopt while it still runs
  // after 10 s.
  static std::optional<int> exitStatus(pid_t pid) { return waitForExit(pid, 10s); }

  // Runs `murmory <words>` against this test's application; its exit status and stdout.
  std::pair<int, std::string> command(const std::vector<std::string>& words) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {-1, ""};
    std::vector<std::string> args = binary();
    args.insert(args.end(), words.begin(), words.end());
    ProcessOptions options{.environment = environment(),
                                    .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    options.descriptors.emplace_back(out[1], 1);
    pid_t pid = spawnProcess(args, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    auto status = waitForExit(pid, 30s);
    return {status.value_or(-1), text};
  }

  // Runs `murmory <words>` with `input` on its standard input, as a user does at a terminal (no
  // MURMORY_LOG_LEVEL, so log lines of the verb's own work stay off it).
  VerbAnswer verb(const std::vector<std::string>& words, const std::string& input = "") {
    const fs::path in = folder_ / "verb.in", out = folder_ / "verb.out", err = folder_ / "verb.err";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    std::ofstream(out, std::ios::trunc).flush();
    std::ofstream(err, std::ios::trunc).flush();
    const int fds[3] = {::open(in.c_str(), O_RDONLY | O_CLOEXEC), ::open(out.c_str(), O_WRONLY | O_CLOEXEC),
                        ::open(err.c_str(), O_WRONLY | O_CLOEXEC)};
    std::vector<std::string> args = binary();
    args.insert(args.end(), words.begin(), words.end());
    ProcessOptions options{.environment = environment(), .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS", "MURMORY_LOG_LEVEL"}};
    options.environment.insert(options.environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    for (int i = 0; i < 3; ++i) options.descriptors.emplace_back(fds[i], i);
    const pid_t pid = spawnProcess(args, options);
    for (int fd : fds) ::close(fd);
    VerbAnswer answer;
    answer.status = waitForExit(pid, 30s).value_or(-1);
    answer.out = fileText(out);
    answer.err = fileText(err);
    return answer;
  }

  // The binary's command, through `launcher_` when a test sets one.
  std::vector<std::string> binary() const {
    std::vector<std::string> args = launcher_;
    args.emplace_back(MURMORY_APP_BINARY);
    return args;
  }

  fs::path socketPath() const { return folder_ / "run" / "murmory" / "control.sock"; }
  fs::path recordings() const { return folder_ / "Documents" / "Murmory" / "Recordings"; }

  // True once the application answers that it is ready and its startup recovery has run.
  bool waitUntilComposed() {
    return eventually([&] {
      auto reply = murmory::app::sendControlRequest(socketPath(), "status", 2s);
      return reply && reply->find("state=ready") != std::string::npos && reply->find("recovery=done") != std::string::npos;
    });
  }

  std::string rowCount() { return query("select count(*) from recordings"); }

  // A private session bus, stopped with the test; its address, or empty when it did not start.
  std::string startSessionBus() {
    const std::string address = "unix:path=" + (folder_ / "bus").string();
    ProcessOptions options;
    options.output = folder_ / "bus.log";
    const pid_t bus = spawnListeningSessionBus(address, options);
    if (bus <= 0) return "";
    started_.push_back(bus);
    return address;
  }

  // A library holding one recording before the application first opens it; its id.
  std::int64_t libraryWithARecording() {
    fs::create_directories(folder_ / "data" / "Murmory");
    murmory::db::DatabaseManager database(folder_ / "data" / "Murmory" / "larkwell.db");
    return database.saveRecording("Review", std::chrono::system_clock::now(), 60.0, folder_ / "gone.m4a", 1000,
                                  std::string("zoom.us"), std::nullopt, std::nullopt, false);
  }

  // What the sqlite3 shell prints for `sql` on the application's database.
  std::string query(const std::string& sql) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "";
    ProcessOptions options;
    options.descriptors.emplace_back(out[1], 1);
    pid_t pid = spawnProcess({"sqlite3", "-cmd", ".timeout 10000", (folder_ / "data" / "Murmory" / "larkwell.db").string(), sql}, options);
    ::close(out[1]);
    std::string text = readAll(out[0]);
    waitForExit(pid, 30s);
    return text;
  }

  // True once the application's log (`appLog_`) shows `line`; false when it has not within `timeout`.
  bool logShows(const std::string& line, std::chrono::milliseconds timeout) const {
    return eventually([&] { return fileText(appLog_).find(line) != std::string::npos; }, timeout);
  }

  // The pending work the processing queue keeps on disk for the next launch.
  nlohmann::json pendingWork() const {
    return nlohmann::json::parse(fileText(folder_ / "data" / "Murmory" / "ProcessingQueue.json"), nullptr, false);
  }
  // Whether `pending` holds recording `id` among its `kind` ("transcriptions", "aiGenerations").
  static bool holds(const nlohmann::json& pending, const char* kind, std::int64_t id) {
    if (!pending.is_object() || !pending.contains(kind)) return false;
    for (const auto& entry : pending[kind]) {
      if ((entry.is_object() && entry.value("recordingId", std::int64_t{0}) == id) ||
          (entry.is_number() && entry.get<std::int64_t>() == id))
        return true;
    }
    return false;
  }

  static bool isRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  static std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  TempFolder folder_{fs::temp_directory_path(), "murmory-app-"};
  std::vector<pid_t> started_;
  std::vector<std::string> extraEnvironment_;  // for the application and every command
  std::vector<std::string> launcher_;          // a program each is started through (setpriv ...), when set
  fs::path appLog_;                             // where the application's output goes, when set
};

}  // namespace murmory::testing
