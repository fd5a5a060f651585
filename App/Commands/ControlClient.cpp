#include "App/Commands/ControlClient.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Platform/Paths.h"

namespace murmory::app {

namespace fs = std::filesystem;

fs::path controlSocketPath() { return platform::paths::runtimeDir() / "murmory" / "control.sock"; }

std::optional<pid_t> lockHolderPid(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  char text[32];
  const ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + n, pid);
  if (error != std::errc() || pid <= 0 || end == text || (end != text + n && *end != '\n')) return std::nullopt;
  return pid;
}

bool applicationHoldsItsLock(const fs::path& socketPath) {
  // The holder's pid stays in the file after it ends; the process tells whether it still runs.
  const auto pid = lockHolderPid(socketPath.parent_path() / "murmory.lock");
  return pid && (::kill(*pid, 0) == 0 || errno == EPERM);
}

sockaddr_un controlSocketAddress(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// A connection to the application's socket; -1 when none listens there.
int connectTo(const fs::path& socketPath) {
  sockaddr_un address{};
  try {
    address = controlSocketAddress(socketPath);
  } catch (const std::exception&) {
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> sendControlRequest(const fs::path& socketPath, std::string_view line,
                                              std::chrono::milliseconds timeout, pid_t* serverPid) {
  int fd = connectTo(socketPath);
  if (fd < 0) return std::nullopt;
  if (serverPid != nullptr) {
    ucred peer{};
    socklen_t length = sizeof peer;
    *serverPid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.pid : 0;
  }
  std::string request(line);
  request.push_back('\n');
  sendAll(fd, request);
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string reply;
  char buffer[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      reply = "refused the application did not answer";
      break;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    if (reply.find('\n') != std::string::npos || reply.size() > 65536) break;
  }
  ::close(fd);
  if (auto end = reply.find('\n'); end != std::string::npos) reply.resize(end);
  if (reply.empty()) reply = "refused the application closed the connection";
  return reply;
}

std::optional<std::string> streamControlRequest(const fs::path& socketPath, std::string_view line,
                                                const std::function<void(std::string_view json)>& onPiece,
                                                std::chrono::milliseconds idle) {
  int fd = connectTo(socketPath);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  std::string request(line);
  request.push_back('\n');
  // No half-close: the server reads a closed connection as the user giving up on the answer.
  sendAll(fd, request);
  std::string buffered;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + idle;
  for (;;) {
    for (auto end = buffered.find('\n'); end != std::string::npos; end = buffered.find('\n')) {
      std::string next = buffered.substr(0, end);
      buffered.erase(0, end + 1);
      constexpr std::string_view piece = "piece ";
      if (!next.starts_with(piece)) return next;
      onPiece(std::string_view(next).substr(piece.size()));
      deadline = std::chrono::steady_clock::now() + idle;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string("refused the application did not answer");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string("refused the application closed the connection");
    buffered.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace murmory::app
