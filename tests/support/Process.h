#pragma once
// Starting and stopping helper programs in tests (sound servers, displays, the programs under
// test). Every spawn goes through spawnProcess, every stop through stopProcess, so none is left
// running and none is reaped twice.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifdef MURMORY_MEETING_APP_TESTS
#include "support/MeetingAppTurns.h"
#endif

extern char** environ;

namespace murmory::testing {

struct ProcessOptions {
  // "NAME=value" entries that replace or add to this process's environment.
  std::vector<std::string> environment = {};
  // Names of variables left out; a name ending in '*' leaves out every variable it begins.
  std::vector<std::string> unset = {};
  // When set, the child's stdout and stderr are appended to this file.
  std::filesystem::path output = {};
  // Descriptors of this process handed to the child as (ours, the child's number), e.g. a pipe's
  // end as 0, 1 or 2. Ours stay open here; close them after the spawn.
  std::vector<std::pair<int, int>> descriptors = {};
};

// Starts `args` (args[0] looked up in PATH unless it holds a '/'); the child's pid, or -1.
inline pid_t spawnProcess(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
#ifdef MURMORY_MEETING_APP_TESTS
  if (!args.empty() && args.front() == MURMORY_FAKE_MEETING_APP && !mayStartMeetingApp(MURMORY_MEETING_APP_TESTS)) return -1;
#endif
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  auto leftOut = [&](std::string_view name) {
    for (const auto& u : options.unset) {
      if ((!u.empty() && u.back() == '*') ? name.rfind(std::string_view(u).substr(0, u.size() - 1), 0) == 0 : name == u)
        return true;
    }
    for (const auto& e : options.environment) {
      if (nameOf(e) == name) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!leftOut(nameOf(*e))) env.emplace_back(*e);
  }
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  // Each is moved out of the way first: one of ours may be numbered as another's target, which an
  // earlier dup2 in the child would have replaced.
  std::vector<int> moved;
  for (const auto& [ours, theirs] : options.descriptors) {
    const int out = ::fcntl(ours, F_DUPFD_CLOEXEC, 100);
    moved.push_back(out);
    posix_spawn_file_actions_adddup2(&actions, out, theirs);
  }
  pid_t pid = -1;
  const bool movable = std::find(moved.begin(), moved.end(), -1) == moved.end();
  if (args.empty() || !movable || ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  for (int fd : moved) {
    if (fd >= 0) ::close(fd);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits up to `timeout` for the child to end and reaps it: its exit status, 128 + the signal that
// ended it, or nullopt while it still runs.
inline std::optional<int> waitForExit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (done < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Asks the child to end (SIGTERM), gives it two seconds, then kills it; always reaps it.
inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (waitForExit(pid, std::chrono::seconds(2))) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Runs `args` to its end: its exit status, or -1 when it could not start.
inline int runProcess(const std::vector<std::string>& args, const ProcessOptions& options = {}) {
  pid_t pid = spawnProcess(args, options);
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace murmory::testing
