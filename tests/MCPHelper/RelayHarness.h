#pragma once
// Drives the real relay program as a child process, and plays the application's side of its socket.
#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TempFolder.h"

namespace murmory::relay::test {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A private temporary folder (0700), removed with everything in it; its path as text.
class TempFolder : public murmory::testing::TempFolder {
 public:
  TempFolder() : murmory::testing::TempFolder(std::filesystem::temp_directory_path(), "relay-") {}
  const std::string& path() const { return murmory::testing::TempFolder::path().native(); }
};

// What AI apps usually pass, plus the relay's own variables for a test: the socket folder, no launch
// and a fast retry. `extra` entries replace or add variables ("NAME=value"; "NAME" alone removes one).
std::vector<std::string> relayEnvironment(const std::string& socketFolder, std::vector<std::string> extra = {});

class RelayProcess {
 public:
  // `output`, when given, is its standard output (taken); nothing is then read from it.
  explicit RelayProcess(const std::vector<std::string>& environment, int output = -1);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  // Writes to the relay's standard input; false when the relay stopped reading it.
  bool send(std::string_view bytes);
  bool sendLine(std::string_view line) { return send(std::string(line) + "\n"); }
  void closeInput();
  void closeOutput();
  // The next line of standard output; absent at the deadline or at end of output.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 3s);
  std::optional<json> readJson(std::chrono::milliseconds timeout = 3s);
  // Standard output ends with no further line within the time.
  bool outputEnds(std::chrono::milliseconds timeout = 3s);
  // The exit status, once the relay has exited.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = 3s);
  bool waitForError(std::string_view text, std::chrono::milliseconds timeout = 3s);
  std::string errorText();
  // Every line of standard error so far.
  std::vector<std::string> errorLines();
  // How many descriptors the relay holds open right now.
  int openDescriptors() const;
  // The relay has read everything sent to its standard input so far.
  bool inputDrained(std::chrono::milliseconds timeout = 10s) const;
  // The relay's loop has woken `count` more times (a retry tick, input, a connection), so that a
  // check that nothing happened follows a relay that had the chance to do it.
  bool waitForWakeups(int count, std::chrono::milliseconds timeout = 10s) const;

 private:
  void pump(int timeoutMs, bool wantWrite = false);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool outEnded_ = false;
  std::string outBuffer_;
  std::string errBuffer_;
  std::optional<int> status_;
};

// The application's side of the socket, minimal: answers initialize, ping, tools/list and tools/call.
class TestApplication {
 public:
  struct Options {
    bool closeAtOnce = false;         // accept and close without a byte, as a refused peer sees it
    bool busyAtOnce = false;          // accept, send the busy answer for 16 sessions, and close
    bool refuseInitialize = false;    // answer initialize with an error
    std::set<std::string> heldMethods = {};  // requests left unanswered until their connection ends
    // When a connection's first bytes arrive, write a line of this many bytes before reading more.
    std::size_t floodBytes = 0;
  };

  explicit TestApplication(const std::string& folder, Options options);
  explicit TestApplication(const std::string& folder) : TestApplication(folder, Options{}) {}
  ~TestApplication();
  TestApplication(const TestApplication&) = delete;
  TestApplication& operator=(const TestApplication&) = delete;

  std::vector<std::string> lines();
  int connections();
  bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 3s) {
    return murmory::testing::eventually(condition, timeout);
  }
  bool waitForLine(std::string_view containing, std::chrono::milliseconds timeout = 3s);
  // Closes every open connection at once, without answering what it holds.
  void dropConnections();
  // Writes raw bytes to every open connection.
  void sendToConnections(std::string_view bytes);
  // Stops listening and drops every connection.
  void stop();

 private:
  struct Connection {
    int fd;
    std::string buffer;
    std::vector<json> held;
    bool flooded = false;
  };
  void serve();
  void answer(Connection& connection, const json& request);
  void reply(Connection& connection, const json& reply);

  Options options_;
  std::string socketPath_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::mutex mutex_;
  std::vector<Connection> connections_;
  std::vector<std::string> lines_;
  int accepted_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A process of another user listening on `socketPath`; it binds as this user, then takes the uid.
pid_t startForeignServer(const std::string& socketPath, uid_t uid);
using murmory::testing::stopProcess;

// The path of this test program, which becomes the fake application for launch tests.
std::string testProgramPath();
// Set in the relay's environment to make this program, started as "murmory", act as the application:
// it writes a report of what it inherited to the named file and serves the socket folder.
inline constexpr const char* kFakeApplicationReport = "RELAY_TEST_FAKE_APPLICATION_REPORT";

}  // namespace murmory::relay::test
