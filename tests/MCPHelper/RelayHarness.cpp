#include "MCPHelper/RelayHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace murmory::relay::test {

namespace {

using Clock = std::chrono::steady_clock;

// The build puts the application beside the relay, where the relay looks first; the tests run a copy
// of the relay from a folder of its own, so only what a test puts on PATH can be launched.
class RelayCopy {
 public:
  RelayCopy() {
    char pattern[] = "/tmp/murmory-relay-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    path_ = folder_ / "murmory-mcp";
    std::filesystem::copy_file(MURMORY_MCP_BINARY, path_);
  }
  ~RelayCopy() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const std::string& path() const { return path_.native(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path path_;
};

const std::string& relayBinary() {
  static const RelayCopy copy;
  return copy.path();
}

// The tests write to pipes and sockets of processes that may have gone on purpose.
[[maybe_unused]] const bool sigpipeIgnored = [] {
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}();

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::vector<std::string> relayEnvironment(const std::string& socketFolder, std::vector<std::string> extra) {
  std::vector<std::string> environment = {
      "HOME=/root", "PATH=/usr/bin:/bin", "USER=root", "SHELL=/bin/sh", "TERM=dumb", "LOGNAME=root",
      "MURMORY_MCP_SOCKET_DIR=" + socketFolder, "MURMORY_MCP_NO_LAUNCH=1", "MURMORY_MCP_RETRY_SECONDS=0.1",
  };
  for (const std::string& entry : extra) {
    std::string name = entry.substr(0, entry.find('='));
    std::erase_if(environment, [&](const std::string& e) { return e.substr(0, e.find('=')) == name; });
    if (entry.find('=') != std::string::npos) environment.push_back(entry);
  }
  return environment;
}

RelayProcess::RelayProcess(const std::vector<std::string>& environment, int output) {
  int in[2], out[2], err[2];
  check(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe2");
  if (output >= 0) {
    out[0] = -1;
    out[1] = output;
    outEnded_ = true;
  } else {
    check(::pipe2(out, O_CLOEXEC) == 0, "pipe2");
  }
  // Exactly the environment given: nothing of this process's own leaks in.
  pid_ = murmory::testing::spawnProcess({relayBinary()}, {.environment = environment,
                                                          .unset = {"*"},
                                                          .descriptors = {{in[0], 0}, {out[1], 1}, {err[1], 2}}});
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  if (pid_ <= 0) throw std::runtime_error("posix_spawn failed");
  for (int fd : {in_, out_, err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

RelayProcess::~RelayProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void RelayProcess::pump(int timeoutMs, bool wantWrite) {
  pollfd fds[3];
  nfds_t count = 0;
  if (out_ >= 0 && !outEnded_) fds[count++] = {out_, POLLIN, 0};
  if (err_ >= 0) fds[count++] = {err_, POLLIN, 0};
  if (wantWrite && in_ >= 0) fds[count++] = {in_, POLLOUT, 0};
  if (::poll(fds, count, timeoutMs) <= 0) return;
  char chunk[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0 || fds[i].fd == in_) continue;
    ssize_t got = ::read(fds[i].fd, chunk, sizeof chunk);
    if (fds[i].fd == out_) {
      if (got > 0) outBuffer_.append(chunk, static_cast<std::size_t>(got));
      if (got == 0) outEnded_ = true;
    } else if (got > 0) {
      errBuffer_.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ::close(err_);
      err_ = -1;
    }
  }
}

bool RelayProcess::send(std::string_view bytes) {
  auto deadline = Clock::now() + 10s;
  while (!bytes.empty() && in_ >= 0) {
    ssize_t written = ::write(in_, bytes.data(), bytes.size());
    if (written > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EAGAIN) {
      if (Clock::now() > deadline) return false;
      pump(50, true);
    } else if (written < 0 && errno != EINTR) {
      return false;
    }
  }
  return bytes.empty();
}

void RelayProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void RelayProcess::closeOutput() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

std::optional<std::string> RelayProcess::readLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    std::size_t newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    if (outEnded_ || out_ < 0 || Clock::now() >= deadline) return std::nullopt;
    pump(msLeft(deadline));
  }
}

std::optional<json> RelayProcess::readJson(std::chrono::milliseconds timeout) {
  std::optional<std::string> line = readLine(timeout);
  if (!line) return std::nullopt;
  json value = json::parse(*line, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

bool RelayProcess::outputEnds(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!outEnded_ && Clock::now() < deadline) pump(msLeft(deadline));
  return outEnded_ && outBuffer_.empty();
}

std::optional<int> RelayProcess::waitExit(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (Clock::now() >= deadline) break;
    pump(std::min(msLeft(deadline), 20));
  }
  return status_;
}

bool RelayProcess::waitForError(std::string_view text, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (errBuffer_.find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pump(std::min(msLeft(deadline), 20));
  }
  return true;
}

std::string RelayProcess::errorText() {
  pump(0);
  return errBuffer_;
}

std::vector<std::string> RelayProcess::errorLines() {
  std::vector<std::string> lines;
  std::string text = errorText();
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(text.substr(start, newline - start));
  }
  return lines;
}

bool RelayProcess::inputDrained(std::chrono::milliseconds timeout) const {
  return murmory::testing::eventually(
      [&] {
        int unread = 0;
        return in_ >= 0 && ::ioctl(in_, FIONREAD, &unread) == 0 && unread == 0;
      },
      timeout);
}

bool RelayProcess::waitForWakeups(int count, std::chrono::milliseconds timeout) const {
  auto wakeups = [&]() -> long long {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(24));
    }
    return -1;
  };
  const long long from = wakeups();
  return from >= 0 && murmory::testing::eventually([&] { return wakeups() >= from + count; }, timeout);
}

int RelayProcess::openDescriptors() const {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd")) ++count;
  return count;
}

TestApplication::TestApplication(const std::string& folder, Options options)
    : options_(std::move(options)), socketPath_(folder + "/mcp-direct.sock") {
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
  ::unlink(socketPath_.c_str());
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  check(::listen(listenFd_, 16) == 0, "listen");
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { serve(); });
}

TestApplication::~TestApplication() {
  stop();
  if (thread_.joinable()) thread_.join();
  ::close(wakeFd_);
}

void TestApplication::stop() {
  std::lock_guard lock(mutex_);
  if (stopping_.exchange(true)) return;
  for (Connection& c : connections_) ::shutdown(c.fd, SHUT_RDWR);
  ::shutdown(listenFd_, SHUT_RDWR);
  ::unlink(socketPath_.c_str());
  std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

void TestApplication::serve() {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ && connections_.empty()) break;
      fds.push_back({wakeFd_, POLLIN, 0});
      if (!stopping_) fds.push_back({listenFd_, POLLIN, 0});
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    std::lock_guard lock(mutex_);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      if (p.fd == wakeFd_) {
        std::uint64_t count;
        [[maybe_unused]] auto ignored = ::read(wakeFd_, &count, sizeof count);
      } else if (p.fd == listenFd_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        if (options_.busyAtOnce) {
          const std::string busy =
              R"({"error":{"code":-32001,"message":"Murmory is busy with 16 AI-app sessions; close one of them and try )"
              R"(again."},"id":null,"jsonrpc":"2.0"})" "\n";
          [[maybe_unused]] auto sent = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL);
          ::close(fd);
        } else if (options_.closeAtOnce) {
          ::close(fd);
        } else {
          connections_.push_back({fd, {}, {}});
        }
      } else {
        auto connection = std::find_if(connections_.begin(), connections_.end(), [&](auto& c) { return c.fd == p.fd; });
        if (connection == connections_.end()) continue;
        char chunk[65536];
        ssize_t got = ::read(p.fd, chunk, sizeof chunk);
        if (got > 0) {
          if (options_.floodBytes > 0 && !connection->flooded) {
            connection->flooded = true;
            std::string head = R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")";
            std::string tail = "\"}}";
            reply(*connection, json::parse(head + std::string(options_.floodBytes - head.size() - tail.size(), 'f') + tail));
          }
          connection->buffer.append(chunk, static_cast<std::size_t>(got));
          for (std::size_t newline; (newline = connection->buffer.find('\n')) != std::string::npos;) {
            std::string line = connection->buffer.substr(0, newline);
            connection->buffer.erase(0, newline + 1);
            lines_.push_back(line);
            json request = json::parse(line, nullptr, false);
            if (request.is_object()) answer(*connection, request);
          }
          continue;
        }
        // The relay has finished sending: what is still running is answered, then the socket closes.
        if (!stopping_) {
          for (const json& request : connection->held) {
            reply(*connection, {{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", {{"held", true}}}});
          }
        }
        ::close(p.fd);
        connections_.erase(connection);
      }
    }
  }
  ::close(listenFd_);
}

void TestApplication::answer(Connection& connection, const json& request) {
  if (!request.contains("id") || request["id"].is_null() || !request.value("method", json()).is_string()) return;
  std::string method = request["method"];
  if (options_.heldMethods.count(method)) {
    connection.held.push_back(request);
    return;
  }
  json response = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
  if (method == "initialize" && options_.refuseInitialize) {
    response["error"] = {{"code", -32603}, {"message", "not now"}};
  } else if (method == "initialize") {
    response["result"] = {{"protocolVersion", "2025-06-18"},
                          {"capabilities", {{"tools", {{"listChanged", true}}}}},
                          {"serverInfo", {{"name", "test-app"}, {"version", "9"}}}};
  } else if (method == "ping") {
    response["result"] = json::object();
  } else if (method == "tools/list") {
    response["result"] = {{"tools", json::array({{{"name", "list_recordings"}}})}};
  } else if (method == "tools/call") {
    response["result"] = {{"content", json::array({{{"type", "text"}, {"text", "answered by the app"}}})}};
  } else {
    response["error"] = {{"code", -32601}, {"message", "Method not found: " + method}};
  }
  reply(connection, response);
}

void TestApplication::reply(Connection& connection, const json& reply) {
  std::string bytes = reply.dump() + "\n";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t written = ::send(connection.fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::vector<std::string> TestApplication::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

int TestApplication::connections() {
  std::lock_guard lock(mutex_);
  return accepted_;
}

bool TestApplication::waitForLine(std::string_view containing, std::chrono::milliseconds timeout) {
  return waitFor(
      [&] {
        auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(containing) != std::string::npos; });
      },
      timeout);
}

void TestApplication::dropConnections() {
  std::lock_guard lock(mutex_);
  for (Connection& c : connections_) {
    c.held.clear();
    ::shutdown(c.fd, SHUT_RDWR);
  }
}

void TestApplication::sendToConnections(std::string_view bytes) {
  std::vector<int> fds;
  {
    std::lock_guard lock(mutex_);
    for (const Connection& c : connections_) fds.push_back(::dup(c.fd));
  }
  // Written outside the lock: the relay may close the connection while it reads, and the serving
  // thread must stay free to notice.
  for (int fd : fds) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      ssize_t written = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (written <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(written));
    }
    ::close(fd);
  }
}

pid_t startForeignServer(const std::string& socketPath, uid_t uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
  // The child says when it listens: a relay that connected before would be refused, not shown
  // the foreign server.
  int listening[2];
  check(::pipe2(listening, O_CLOEXEC) == 0, "pipe");
  pid_t pid = ::fork();
  check(pid >= 0, "fork");
  if (pid == 0) {
    ::close(listening[0]);
    // The listening socket's credentials are those in force when listen() is called.
    if (::syscall(SYS_setresuid, uid, uid, uid) != 0 || ::listen(fd, 16) != 0) ::_exit(1);
    [[maybe_unused]] auto said = ::write(listening[1], "L", 1);
    ::close(listening[1]);
    for (;;) {
      int connection = ::accept(fd, nullptr, nullptr);
      if (connection >= 0) {
        static const char hello[] = "{\"jsonrpc\":\"2.0\",\"id\":\"murmory-mcp-upgrade\",\"result\":{}}\n";
        [[maybe_unused]] auto ignored = ::write(connection, hello, sizeof hello - 1);
      }
    }
  }
  ::close(fd);
  ::close(listening[1]);
  char said = 0;
  const bool listens = ::read(listening[0], &said, 1) == 1;
  ::close(listening[0]);
  check(listens, "the foreign server did not listen");
  return pid;
}

std::string testProgramPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

}  // namespace murmory::relay::test
