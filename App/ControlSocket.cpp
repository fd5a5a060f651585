#include "App/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("App");
  return logger;
}

std::system_error systemError(const char* call) { return std::system_error(errno, std::generic_category(), call); }

std::string replyLine(const ShellReply& reply) {
  std::string text = reply.text;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(reply.accepted ? "ok" : "refused") + (text.empty() ? "" : " " + text) + "\n";
}

}  // namespace

bool peerRunsAs(int connectedSocket, uid_t uid) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == uid;
}

struct ControlSocketServer::Shared {
  asio::any_io_executor mainExecutor;
  Handler handler;
  StreamHandler streamHandler;
  int streams = 0;  // guarded by mutex
  // Replies and the server's stop wake the connections waiting for an answer.
  std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
};

struct ControlSocketServer::Connection {
  std::thread thread;
  std::atomic<bool> ended{false};  // set by the thread as its last step
};

ControlSocketServer::ControlSocketServer(fs::path socketPath, asio::any_io_executor mainExecutor, Handler handler,
                                         ControlSocketLimits limits)
    : path_(std::move(socketPath)),
      shared_(std::make_shared<Shared>()),
      limits_(limits),
      allowedUid_(::getuid()) {
  shared_->mainExecutor = std::move(mainExecutor);
  shared_->handler = std::move(handler);
}

ControlSocketServer::~ControlSocketServer() { stop(); }

void ControlSocketServer::setStreamHandler(StreamHandler handler) { shared_->streamHandler = std::move(handler); }

fs::path ControlSocketServer::defaultPath() { return controlSocketPath(); }

void ControlSocketServer::start() {
  if (listenFd_ >= 0) return;
  platform::makePrivateFolder(path_.parent_path());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "control socket path");
    ::unlink(path_.c_str());
  }
  sockaddr_un address = controlSocketAddress(path_);
  // Non-blocking, so that after a pause the accept finds out whether the connection is still queued.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw systemError("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path_.c_str(), 0600) != 0 ||
      ::listen(fd, 8) != 0) {
    auto error = systemError("bind");
    ::close(fd);
    ::unlink(path_.c_str());
    throw error;
  }
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    auto error = systemError("pipe2");
    ::close(fd);
    throw error;
  }
  listenFd_ = fd;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = false;
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ControlSocketServer::stop() {
  if (listenFd_ < 0) return;
  // The pipe stays readable: the accept loop and every connection still reading see it.
  char byte = 1;
  (void)!::write(wakeFds_[1], &byte, 1);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->changed.notify_all();
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& connection : connections_) connection.thread.join();
  connections_.clear();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
  listenFd_ = -1;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
}

namespace {

// One connection, on its own thread: check, read one line, answer, close. Ends early when the
// server stops (`wakeFd` readable, `shared.stopping`).
void serve(int fd, int wakeFd, const std::shared_ptr<ControlSocketServer::Shared>& shared, ControlSocketLimits limits,
           uid_t allowed);

}  // namespace

void ControlSocketServer::acceptLoop() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Backing off, only the stop is watched, so the queued connection cannot wake the loop at once.
    pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {listenFd_, POLLIN, 0}};
    const int ready = ::poll(fds, backoff.count() > 0 ? 1 : 2, backoff.count() > 0 ? static_cast<int>(backoff.count()) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      log().error("Control socket stopped listening: {}", platform::failure(systemError("poll")));
      return;
    }
    if (fds[0].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        backoff = std::chrono::milliseconds{0};  // the peer gave up meanwhile
        continue;
      }
      ++acceptFailures_;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        if (backoff.count() == 0) {
          log().error("Control socket can't accept a connection ({}); trying again with pauses",
                      platform::failure(std::system_error(error, std::generic_category(), "accept4")));
        }
        backoff = std::clamp(backoff * 2, limits_.acceptBackoff, limits_.acceptBackoffMax);
      }
      continue;  // anything else (the peer gave up, a signal) concerns that one connection only
    }
    backoff = std::chrono::milliseconds{0};
    reapConnections();
    if (connections_.size() >= static_cast<std::size_t>(std::max(limits_.maxConnections, 0))) {
      ::close(fd);
      continue;
    }
    auto& connection = connections_.emplace_back();
    connection.thread = std::thread([&connection, fd, wakeFd = wakeFds_[0], shared = shared_, limits = limits_,
                                     allowed = allowedUid_] {
      serve(fd, wakeFd, shared, limits, allowed);
      connection.ended = true;
    });
  }
}

void ControlSocketServer::reapConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->ended) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// The lines of one streamed answer, from the main loop's producer to the connection's thread.
class StreamState final : public ControlStream {
 public:
  void piece(std::string json) override {
    {
      std::lock_guard lock(mutex_);
      if (final_ || ended_) return;
      lines_.push_back("piece " + std::move(json) + "\n");
    }
    changed_.notify_all();
  }
  void finish(ShellReply reply) override {
    {
      std::lock_guard lock(mutex_);
      if (final_ || ended_) return;
      final_ = std::move(reply);
    }
    changed_.notify_all();
  }
  void onCancel(std::function<void()> cancel) override {
    std::unique_lock lock(mutex_);
    if (cancelled_) {
      lock.unlock();
      cancel();
      return;
    }
    cancel_ = std::move(cancel);
  }
  // The connection's side: the next lines, and the final reply once every piece before it is out.
  bool take(std::vector<std::string>& lines, std::optional<ShellReply>& last, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return !lines_.empty() || final_.has_value(); });
    const bool any = !lines_.empty() || final_;
    lines.assign(lines_.begin(), lines_.end());
    lines_.clear();
    if (final_) last = final_;
    return any;
  }
  // The client went, the answer stalled or the server stops: nothing more is sent.
  void cancel() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      if (cancelled_ || final_) return;
      cancelled_ = true;
      call = std::move(cancel_);
    }
    if (call) call();
  }
  void end() {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::optional<ShellReply> final_;
  std::function<void()> cancel_;
  bool cancelled_ = false;
  bool ended_ = false;
};

bool writeLine(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Streams one answer: pieces as they come, then its reply. The client closing, an answer silent for
// the idle limit or the server stopping cancels it.
void serveStream(int fd, int wakeFd, const std::shared_ptr<ControlSocketServer::Shared>& shared,
                 ControlSocketLimits limits, const ControlCommand& command) {
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->streamHandler) {
      sendAll(fd, replyLine(ShellReply::refused("unknown command")));
      return;
    }
    if (shared->streams >= limits.maxStreams) {
      sendAll(fd, replyLine(ShellReply::refused(std::string(anotherQuestionMessage))));
      return;
    }
    ++shared->streams;
  }
  struct Release {
    const std::shared_ptr<ControlSocketServer::Shared>& shared;
    ~Release() {
      std::lock_guard lock(shared->mutex);
      --shared->streams;
    }
  } release{shared};
  auto stream = std::make_shared<StreamState>();
  asio::post(shared->mainExecutor, [shared, stream, command] { shared->streamHandler(command, stream); });
  auto lastLine = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<std::string> lines;
    std::optional<ShellReply> last;
    if (stream->take(lines, last, std::chrono::milliseconds(100))) lastLine = std::chrono::steady_clock::now();
    for (const auto& line : lines) {
      if (!writeLine(fd, line)) return stream->cancel();
    }
    if (last) {
      stream->end();
      sendAll(fd, replyLine(*last));
      return;
    }
    pollfd p[2] = {{fd, 0, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(p, 2, 0) > 0) {
      // POLLHUP: the client closed (a half-close for writing leaves it unset).
      if (p[0].revents & (POLLHUP | POLLERR)) return stream->cancel();
      if (p[1].revents != 0) return stream->cancel();
    }
    if (std::chrono::steady_clock::now() - lastLine > limits.pieceIdleLimit) {
      stream->cancel();
      sendAll(fd, replyLine(ShellReply::refused("the answer stopped coming")));
      return;
    }
  }
}

void serve(int fd, int wakeFd, const std::shared_ptr<ControlSocketServer::Shared>& shared, ControlSocketLimits limits,
           uid_t allowed) {
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};

  if (!peerRunsAs(fd, allowed)) {
    log().error("Control request refused: the peer is another user");
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + limits.readDeadline;
  std::string line;
  char buffer[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      sendAll(fd, replyLine(ShellReply::refused("request not complete in time")));
      return;
    }
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ready = ::poll(p, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    if (p[1].revents != 0) return;  // the server stops
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
    auto end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      break;
    }
    if (line.size() > limits.maxLineBytes) break;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limits.maxLineBytes) {
    log().error("Control request refused: the line is longer than {} bytes", limits.maxLineBytes);
    sendAll(fd, replyLine(ShellReply::refused("request too long")));
    return;
  }
  auto command = ControlCommand::parse(line);
  if (!command) {
    log().notice("Control request refused: unknown command");
    sendAll(fd, replyLine(ShellReply::refused("unknown command")));
    return;
  }
  if (command->streams()) return serveStream(fd, wakeFd, shared, limits, *command);
  // The first answer counts; it may come after this connection ended, into a slot no one reads.
  auto answer = std::make_shared<std::optional<ShellReply>>();
  asio::post(shared->mainExecutor, [shared, answer, command = *command] {
    shared->handler(command, [shared, answer](ShellReply reply) {
      {
        std::lock_guard lock(shared->mutex);
        if (*answer) return;
        answer->emplace(std::move(reply));
      }
      shared->changed.notify_all();
    });
  });
  std::unique_lock lock(shared->mutex);
  shared->changed.wait_for(lock, limits.replyDeadline, [&] { return answer->has_value() || shared->stopping; });
  std::optional<ShellReply> reply = *answer;
  const bool stopping = shared->stopping;
  lock.unlock();
  if (reply) {
    sendAll(fd, replyLine(*reply));
  } else if (!stopping) {
    sendAll(fd, replyLine(ShellReply::refused("the application did not answer")));
  }
}

}  // namespace

}  // namespace murmory::app
