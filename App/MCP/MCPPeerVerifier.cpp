#include "App/MCP/MCPPeerVerifier.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace murmory::app {

namespace {

#ifndef SO_PEERPIDFD
constexpr int SO_PEERPIDFD = 77;
#endif

class PidFd {
 public:
  explicit PidFd(int fd) : fd_(fd) {}
  ~PidFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  PidFd(const PidFd&) = delete;
  PidFd& operator=(const PidFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

MCPPeerVerdict MCPPeerVerifier::verify(int connectedSocket) const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
    return MCPPeerVerdict::refuse("no peer credentials (errno " + std::to_string(errno) + ")");
  }
  if (credentials.uid != ::getuid()) return MCPPeerVerdict::refuse("peer runs as another user");
  if (credentials.pid <= 0) return MCPPeerVerdict::refuse("peer process unknown");

  int pidfd = -1;
  socklen_t pidfdLength = sizeof pidfd;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) != 0) pidfd = -1;
  PidFd pinned(pidfd);

  struct stat helper {};
  if (::stat(helperPath_.c_str(), &helper) != 0) return MCPPeerVerdict::refuse("this app's helper is missing");
  struct stat peer {};
  std::string exe = "/proc/" + std::to_string(credentials.pid) + "/exe";
  if (::stat(exe.c_str(), &peer) != 0) return MCPPeerVerdict::refuse("peer executable unreadable");
  if (peer.st_dev != helper.st_dev || peer.st_ino != helper.st_ino) {
    return MCPPeerVerdict::refuse("peer is not this app's helper");
  }
  // The executable read above was that of the pinned process only if it is still alive now.
  if (pinned.get() >= 0 && ::syscall(SYS_pidfd_send_signal, pinned.get(), 0, nullptr, 0) != 0) {
    return MCPPeerVerdict::refuse("peer process ended during the check");
  }
  return MCPPeerVerdict::allow();
}

}  // namespace murmory::app
