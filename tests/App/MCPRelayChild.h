#pragma once
// The relay program of this build as a child process with pipes on its standard streams, told to
// find the application's socket in a given folder and never to launch the application itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "App/MCP/MCPTool.h"

namespace murmory::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The relay as a child process with pipes on its standard streams.
class RelayChild {
 public:
  explicit RelayChild(const fs::path& socketFolder) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> environment = {"HOME=" + socketFolder.string(), "PATH=/usr/bin:/bin",
                                            "MURMORY_MCP_SOCKET_DIR=" + socketFolder.string(),
                                            "MURMORY_MCP_NO_LAUNCH=1", "MURMORY_MCP_RETRY_SECONDS=0.1"};
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string binary = relayPath().string();
    char* argv[] = {binary.data(), nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~RelayChild() {
    ::close(in_);
    ::close(out_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  static fs::path relayPath() { return fs::path(MURMORY_BINARY_DIR) / "bin" / "murmory-mcp"; }

  void send(const Json& message) { sendLine(message.dump()); }
  // A line as given, for requests no JSON writer makes (a lone surrogate escape).
  void sendLine(std::string line) {
    line += "\n";
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next message, skipping notifications unless asked for.
  std::optional<Json> read(std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        auto line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return Json::parse(line);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The answer with this id, passing over notifications; whether a tools/list_changed came first.
  std::optional<Json> answer(int id, bool* sawListChanged = nullptr) {
    while (auto message = read()) {
      if (message->value("method", "") == "notifications/tools/list_changed" && sawListChanged) *sawListChanged = true;
      if (message->contains("id") && (*message)["id"] == id) return message;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace murmory::app::testing
