#pragma once
// Pieces of the MCP server tests: a temporary folder, a raw Unix-socket client that reads reply
// lines with a deadline, and a verifier that checks only the peer's uid.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "App/MCP/MCPPeerVerifier.h"

namespace murmory::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline fs::path makeTempFolder(const char* stem = "murmory-mcp") {
  // Short, so socket paths stay under the 103-byte limit.
  std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// The pinned MCP SDK, installed by scripts/install-deps outside the checkout.
inline fs::path mcpClientFolder() {
  const char* cache = ::getenv("XDG_CACHE_HOME");
  const char* home = ::getenv("HOME");
  fs::path base = cache != nullptr && cache[0] == '/' ? fs::path(cache) : fs::path(home ? home : "/") / ".cache";
  return base / "murmory" / "mcp-client";
}

class UidOnlyVerifier : public MCPPeerVerifying {
 public:
  MCPPeerVerdict verify(int fd) const override {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return MCPPeerVerdict::refuse("no creds");
    return credentials.uid == ::getuid() ? MCPPeerVerdict::allow() : MCPPeerVerdict::refuse("other user");
  }
};

class RefuseAll : public MCPPeerVerifying {
 public:
  MCPPeerVerdict verify(int) const override { return MCPPeerVerdict::refuse("not ours"); }
};

class RawClient {
 public:
  explicit RawClient(const fs::path& socketPath) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  void halfClose() { ::shutdown(fd_, SHUT_WR); }

  // The next line, without its line feed; none at end of stream or when the deadline passes.
  std::optional<std::string> readLine(std::chrono::milliseconds wait = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        closed_ = true;
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed the connection (end of stream) within the wait, with no bytes.
  bool closedWithoutBytes(std::chrono::milliseconds wait = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    // A reset (the peer closed with our request unread) is a close without bytes too.
    return ::read(fd_, &byte, 1) <= 0 && buffer_.empty();
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

// The bytes of a picture as an MCP answer carries them.
inline std::vector<std::uint8_t> fromBase64(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> bytes;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const auto at = alphabet.find(c);
    if (at == std::string::npos) continue;
    bits = (bits << 6) | static_cast<std::uint32_t>(at);
    if ((count += 6) >= 8) {
      count -= 8;
      bytes.push_back(static_cast<std::uint8_t>((bits >> count) & 0xff));
    }
  }
  return bytes;
}

}  // namespace murmory::app::testing
