#pragma once
// Test support: a SOCKS5 proxy on loopback (no authentication, CONNECT only) that records the
// names it was asked for and relays to 127.0.0.1 at the requested port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmory::testing {

class Socks5Server {
 public:
  Socks5Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("socks listener");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Socks5Server() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : sessions_) t.join();
    ::close(listener_);
  }
  int port() const { return port_; }
  std::string url() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }
  // The host names (or addresses) clients asked to reach, in order.
  std::vector<std::string> requestedHosts() const {
    std::lock_guard lock(mutex_);
    return hosts_;
  }
  int connections() const { return connections_.load(); }

 private:
  static bool readExactly(int fd, void* buffer, size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (count > 0) {
      ssize_t n = ::read(fd, p, count);
      if (n <= 0) return false;
      p += n;
      count -= static_cast<size_t>(n);
    }
    return true;
  }

  void acceptLoop() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      ++connections_;
      sessions_.emplace_back([this, client] { serve(client); });
    }
  }

  void serve(int client) {
    unsigned char greeting[2];
    unsigned char methods[255];
    unsigned char request[4];
    int target = -1;
    if (readExactly(client, greeting, 2) && greeting[0] == 5 && readExactly(client, methods, greeting[1])) {
      unsigned char choice[2] = {5, 0};
      (void)!::write(client, choice, 2);
      if (readExactly(client, request, 4) && request[1] == 1) {
        std::string host;
        if (request[3] == 3) {
          unsigned char length = 0;
          readExactly(client, &length, 1);
          host.resize(length);
          readExactly(client, host.data(), length);
        } else if (request[3] == 1) {
          unsigned char ip[4];
          readExactly(client, ip, 4);
          host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
                 std::to_string(ip[3]);
        }
        unsigned char portBytes[2];
        readExactly(client, portBytes, 2);
        {
          std::lock_guard lock(mutex_);
          hosts_.push_back(host);
        }
        target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::memcpy(&address.sin_port, portBytes, 2);
        bool connected = ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        unsigned char reply[10] = {5, static_cast<unsigned char>(connected ? 0 : 5), 0, 1, 0, 0, 0, 0, 0, 0};
        (void)!::write(client, reply, sizeof reply);
        if (connected) relay(client, target);
      }
    }
    if (target >= 0) ::close(target);
    ::close(client);
  }

  void relay(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_) {
      if (::poll(fds, 2, 100) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) return;
        if (::write(fds[1 - i].fd, buffer, static_cast<size_t>(n)) != n) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;
};

}  // namespace murmory::testing
