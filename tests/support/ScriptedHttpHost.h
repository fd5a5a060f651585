#pragma once
// A loopback HTTP/1.1 host whose every answer a test writes: the status, the exact headers, a body
// that may be cut short or run long, a pause part-way (to cancel, pause or remove mid-transfer).
// One request per connection, each on a thread of its own; the requests are recorded. `serve()`
// answers like a plain static host with byte ranges, for real downloads and benchmarks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace murmory::testing {

class ScriptedHttpHost {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
    std::optional<std::string> header(std::string name) const {
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto found = headers.find(name);
      return found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
    }
  };
  struct Reply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool declareLength = true;                      // send Content-Length: body.size()
    std::size_t sendBytes = std::string::npos;      // then close after this much of the body
    std::size_t pauseAfter = std::string::npos;     // call atPause after this much of the body
    std::function<void()> atPause;
    std::shared_ptr<const std::string> sharedBody;  // a large body shared by all replies (benchmarks)
    std::size_t bodyOffset = 0;                     // of sharedBody
  };
  using Script = std::function<Reply(const Request&)>;
  static Reply answer(int status, std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    Reply reply;
    reply.status = status;
    reply.headers = std::move(headers);
    reply.body = std::move(body);
    return reply;
  }

  explicit ScriptedHttpHost(Script script) : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int yes = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_, 64) != 0) {
      throw std::runtime_error("no loopback port");
    }
    socklen_t length = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ScriptedHttpHost() { stop(); }
  ScriptedHttpHost(const ScriptedHttpHost&) = delete;
  ScriptedHttpHost& operator=(const ScriptedHttpHost&) = delete;

  void stop() {
    if (!acceptor_.joinable()) return;
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : connections_) thread.join();
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  std::string url(const std::string& path) const { return base() + path; }
  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
  }

  // A static host's answer for `content`: the whole file, or a 206 with its Content-Range for
  // "Range: bytes=N-" (honouring If-Range against `etag`), or 416 past the end.
  static Reply serve(std::shared_ptr<const std::string> content, const Request& request,
                     const std::string& etag = "\"model-v1\"") {
    Reply reply;
    reply.sharedBody = content;
    reply.headers.push_back({"ETag", etag});
    const auto range = request.header("Range");
    const auto ifRange = request.header("If-Range");
    if (!range || (ifRange && *ifRange != etag)) return reply;
    std::size_t start = 0;
    const std::string_view text = *range;
    if (!text.starts_with("bytes=") || !text.ends_with("-")) return reply;
    std::from_chars(text.data() + 6, text.data() + text.size() - 1, start);
    if (start >= content->size()) {
      reply.status = 416;
      reply.sharedBody.reset();
      reply.headers.push_back({"Content-Range", "bytes */" + std::to_string(content->size())});
      return reply;
    }
    reply.status = 206;
    reply.bodyOffset = start;
    reply.headers.push_back({"Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(content->size() - 1) + "/" +
                                                  std::to_string(content->size())});
    return reply;
  }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) <= 0) continue;
      if (fds[1].revents != 0) break;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serveConnection(fd); });
    }
  }

  static bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void serveConnection(int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      Request request = parse(head);
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      respond(fd, script_(request));
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  static Request parse(const std::string& head) {
    Request request;
    std::size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const auto space = first.find(' ');
    request.method = first.substr(0, space);
    const auto second = first.find(' ', space + 1);
    request.path = first.substr(space + 1, second - space - 1);
    std::size_t at = lineEnd + 2;
    while (at < head.size()) {
      const auto end = head.find("\r\n", at);
      if (end == std::string::npos || end == at) break;
      const std::string line = head.substr(at, end - at);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      at = end + 2;
    }
    return request;
  }

  static void respond(int fd, const Reply& reply) {
    const std::string_view body = reply.sharedBody
                                      ? std::string_view(*reply.sharedBody).substr(reply.bodyOffset)
                                      : std::string_view(reply.body);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Scripted\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.declareLength) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "Connection: close\r\n\r\n";
    if (!sendAll(fd, head.data(), head.size())) return;
    const std::size_t total = std::min(body.size(), reply.sendBytes);
    std::size_t sent = 0;
    if (reply.pauseAfter < total) {
      if (!sendAll(fd, body.data(), reply.pauseAfter)) return;
      sent = reply.pauseAfter;
      if (reply.atPause) reply.atPause();
    }
    sendAll(fd, body.data() + sent, total - sent);
  }

  Script script_;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;  // REQUIRES: mutex_ held
  std::vector<int> open_;          // REQUIRES: mutex_ held
  std::list<std::thread> connections_;
};

}  // namespace murmory::testing
