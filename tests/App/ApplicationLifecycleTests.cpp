// The application as a program: one copy at a time, and an orderly exit on termination signals.
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <thread>
#include <vector>

#include "App/SingleInstanceLock.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TempFolder.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using murmory::app::SingleInstanceLock;
namespace support = murmory::testing;

namespace {

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class ApplicationProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_ / "run");
    fs::permissions(folder_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    for (pid_t pid : started_) {
      if (::waitpid(pid, nullptr, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }

  // Starts the real binary with this test's own home and runtime folder; its stderr goes to
  // `*stderrFd` when given.
  pid_t start(int* stderrFd = nullptr) {
    support::ProcessOptions options{
        .environment = {"HOME=" + folder_.path().string(), "XDG_RUNTIME_DIR=" + (folder_ / "run").string(),
                        "XDG_CONFIG_HOME=" + (folder_ / "config").string(),
                        "XDG_DATA_HOME=" + (folder_ / "data").string()},
        .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"}};
    int pipeFds[2] = {-1, -1};
    if (stderrFd != nullptr) {
      if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
      options.descriptors.emplace_back(pipeFds[1], 2);
    }
    pid_t pid = support::spawnProcess({MURMORY_APP_BINARY}, options);
    if (stderrFd != nullptr) {
      ::close(pipeFds[1]);
      *stderrFd = pipeFds[0];
    }
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // True once the process catches all three termination signals (its handlers are installed).
  static bool waitUntilReady(pid_t pid) {
    const std::uint64_t wanted = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1)) | (1ull << (SIGHUP - 1));
    return support::eventually([&] {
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
  static std::optional<int> exitStatus(pid_t pid) { return support::waitForExit(pid, 10s); }

  static bool isRunning(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

  static std::string readAll(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  support::TempFolder folder_{fs::temp_directory_path(), "murmory-app-"};
  std::vector<pid_t> started_;
};

struct QuitSignal {
  const char* name;
  int number;
};

class QuitsOnSignal : public ApplicationProcess, public ::testing::WithParamInterface<QuitSignal> {};

TEST_P(QuitsOnSignal, ExitsWithStatusZero) {
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilReady(app));
  ASSERT_EQ(::kill(app, GetParam().number), 0);
  EXPECT_EQ(exitStatus(app), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitsOnSignal,
                         ::testing::Values(QuitSignal{"SIGTERM", SIGTERM}, QuitSignal{"SIGINT", SIGINT},
                                           QuitSignal{"SIGHUP", SIGHUP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ApplicationProcess, SecondCopyLeavesAtOnceWhileTheFirstKeepsRunning) {
  pid_t first = start();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitUntilReady(first));
  EXPECT_EQ(modeOf(folder_ / "run" / "murmory"), 0700u);
  EXPECT_EQ(modeOf(folder_ / "run" / "murmory" / "murmory.lock"), 0600u);

  int errors = -1;
  pid_t second = start(&errors);
  ASSERT_GT(second, 0);
  EXPECT_EQ(exitStatus(second), 0);
  EXPECT_NE(readAll(errors).find("Murmory is already running"), std::string::npos);
  EXPECT_TRUE(isRunning(first));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(exitStatus(first), 0);

  // The lock goes with the process: the next launch runs.
  pid_t third = start();
  ASSERT_GT(third, 0);
  ASSERT_TRUE(waitUntilReady(third));
  ASSERT_EQ(::kill(third, SIGTERM), 0);
  EXPECT_EQ(exitStatus(third), 0);
}

TEST_F(ApplicationProcess, LockIsExclusiveAndReleasedWithItsHolder) {
  fs::path file = folder_ / "run" / "murmory" / "murmory.lock";
  {
    auto held = SingleInstanceLock::acquire(file);
    ASSERT_TRUE(held.has_value());
    EXPECT_FALSE(SingleInstanceLock::acquire(file).has_value());
  }
  EXPECT_TRUE(SingleInstanceLock::acquire(file).has_value());
}

}  // namespace
