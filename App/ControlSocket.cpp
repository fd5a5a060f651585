#include "App/ControlSocket.h"

#include <asio/experimental/as_tuple.hpp>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;
using Socket = asio::local::stream_protocol::socket;
using Clock = std::chrono::steady_clock;
constexpr auto tupled = asio::experimental::as_tuple(asio::use_awaitable);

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

// What the requests posted to the main loop reach, which may run after the server has gone.
struct ControlSocketServer::Shared {
  asio::any_io_executor mainExecutor;
  Handler handler;
  StreamHandler streamHandler;
};

namespace {

struct Connection;

}  // namespace

struct ControlSocketServer::State {
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  ControlSocketLimits limits;
  std::atomic<uid_t> allowedUid{::getuid()};
  std::atomic<std::size_t> acceptFailures{0};
  std::atomic<std::size_t> open{0};
  asio::io_context io;
  // The server's thread only:
  std::optional<asio::local::stream_protocol::acceptor> acceptor;
  asio::steady_timer acceptPause{io};
  asio::steady_timer room{io};  // woken when a connection ends
  asio::steady_timer socketCheck{io};
  std::filesystem::path path;
  ino_t socketInode = 0;  // of the file the listening socket is bound to
  dev_t socketDevice = 0;
  std::atomic<std::size_t> remade{0};
  std::set<Connection*> connections;
  int streams = 0;
  bool stopping = false;

  void shutDown();
};

namespace {

// One accepted peer. Only its coroutine owns it; everything else holds it weakly, so it ends, and
// leaves the server's books, when that coroutine does. The server's thread only.
struct Connection {
  Connection(ControlSocketServer::State& state, Socket socket)
      : state(state), socket(std::move(socket)), deadline(state.io), wake(state.io) {
    state.connections.insert(this);
    ++state.open;
  }
  ~Connection() {
    state.connections.erase(this);
    --state.open;
    state.room.cancel();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ControlSocketServer::State& state;
  Socket socket;
  // When it fires, the socket's pending operation is cancelled and `timedOut` set.
  asio::steady_timer deadline;
  std::uint64_t armed = 0;
  bool timedOut = false;
  // Cancelled when an answer or a piece arrives, or the server stops.
  asio::steady_timer wake;
  // Whether its answer has been given: stopping the server still lets that be written.
  std::function<bool()> answered;
};

// The socket's next operations must be done by `limit`.
void arm(const std::shared_ptr<Connection>& connection, Clock::duration limit) {
  connection->timedOut = false;
  const std::uint64_t generation = ++connection->armed;
  connection->deadline.expires_after(limit);
  connection->deadline.async_wait([weak = std::weak_ptr<Connection>(connection), generation](std::error_code error) {
    auto c = weak.lock();
    // A wait that fired just before being armed again belongs to the earlier limit.
    if (error || !c || c->armed != generation) return;
    c->timedOut = true;
    std::error_code ignored;
    c->socket.cancel(ignored);
  });
}

// A function that wakes `connection` from any thread, to be called under the lock of whatever it
// hands over: while it is held by a waiting connection, the server's thread still runs.
std::function<void()> wakerOf(const std::shared_ptr<Connection>& connection) {
  return [weak = std::weak_ptr<Connection>(connection), io = connection->state.io.get_executor()] {
    asio::post(io, [weak] {
      if (auto c = weak.lock()) c->wake.cancel();
    });
  };
}

// The one answer of a request, given on the main loop (or later, or never).
class AnswerBox {
 public:
  explicit AnswerBox(std::function<void()> wake) : wake_(std::move(wake)) {}
  // The first answer counts.
  void give(ShellReply reply) {
    std::lock_guard lock(mutex_);
    if (reply_) return;
    reply_ = std::move(reply);
    if (wake_) wake_();
  }
  std::optional<ShellReply> peek() {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  // No one waits any more: later answers go nowhere.
  void close() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
    closed_ = true;
  }
  bool isClosed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  std::mutex mutex_;
  std::optional<ShellReply> reply_;
  std::function<void()> wake_;
  bool closed_ = false;
};

// The lines of one streamed answer, from the main loop's producer to the connection.
class StreamState final : public ControlStream {
 public:
  explicit StreamState(std::function<void()> wake) : wake_(std::move(wake)) {}
  void piece(std::string json) override {
    std::lock_guard lock(mutex_);
    if (final_ || ended_) return;
    lines_.push_back("piece " + std::move(json) + "\n");
    if (wake_) wake_();
  }
  void finish(ShellReply reply) override {
    std::lock_guard lock(mutex_);
    if (final_ || ended_) return;
    final_ = std::move(reply);
    if (wake_) wake_();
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
  // The connection's side: the lines so far, and the final reply once every piece before it is out.
  void take(std::vector<std::string>& lines, std::optional<ShellReply>& last) {
    std::lock_guard lock(mutex_);
    lines.assign(lines_.begin(), lines_.end());
    lines_.clear();
    if (final_) last = final_;
  }
  // The client went, the answer stalled or the server stops: nothing more is sent.
  void cancel() {
    std::function<void()> call;
    {
      std::lock_guard lock(mutex_);
      end(lock);
      if (cancelled_ || final_) return;
      cancelled_ = true;
      call = std::move(cancel_);
    }
    if (call) call();
  }
  void end() {
    std::lock_guard lock(mutex_);
    end(lock);
  }

 private:
  void end(const std::lock_guard<std::mutex>&) {
    ended_ = true;
    wake_ = nullptr;
  }

  std::mutex mutex_;
  std::deque<std::string> lines_;
  std::optional<ShellReply> final_;
  std::function<void()> cancel_;
  std::function<void()> wake_;
  bool cancelled_ = false;
  bool ended_ = false;
};

// Writes `text` whole by the write limit; false when the peer has gone, is too slow, or the server stops.
asio::awaitable<bool> write(const std::shared_ptr<Connection>& connection, std::string text) {
  arm(connection, connection->state.limits.replyDeadline);
  auto [error, written] = co_await asio::async_write(connection->socket, asio::buffer(text), tupled);
  connection->deadline.cancel();
  co_return !error && !connection->state.stopping;
}

// Callers name what they write first: g++ 12 destroys an aggregate temporary written inside a
// co_await expression twice.
asio::awaitable<void> writeReply(const std::shared_ptr<Connection>& connection, const ShellReply& reply) {
  std::string line = replyLine(reply);
  co_await write(connection, std::move(line));
}

asio::awaitable<void> refuse(const std::shared_ptr<Connection>& connection, std::string_view why) {
  const ShellReply reply = ShellReply::refused(std::string(why));
  co_await writeReply(connection, reply);
}

// Until the connection is woken or `until` passes.
asio::awaitable<void> sleepUntil(const std::shared_ptr<Connection>& connection, Clock::time_point until) {
  connection->wake.expires_at(until);
  (void)co_await connection->wake.async_wait(tupled);
}

// Streams one answer: pieces as they come, then its reply. The client closing, an answer silent for
// the idle limit or the server stopping cancels it.
asio::awaitable<void> serveStream(std::shared_ptr<Connection> connection, ControlCommand command) {
  auto& state = connection->state;
  auto shared = state.shared;
  if (!shared->streamHandler) co_return co_await refuse(connection, "unknown command");
  if (state.streams >= state.limits.maxStreams) co_return co_await refuse(connection, anotherQuestionMessage);
  ++state.streams;
  struct Release {
    ControlSocketServer::State& state;
    ~Release() { --state.streams; }
  } release{state};
  auto stream = std::make_shared<StreamState>(wakerOf(connection));
  // However this ends, the producer wakes no one afterwards.
  struct End {
    std::shared_ptr<StreamState> stream;
    ~End() { stream->end(); }
  } ending{stream};
  asio::post(shared->mainExecutor, [shared, stream, command] { shared->streamHandler(command, stream); });
  auto lastLine = Clock::now();
  for (;;) {
    std::vector<std::string> lines;
    std::optional<ShellReply> last;
    stream->take(lines, last);
    if (!lines.empty() || last) lastLine = Clock::now();
    for (auto& line : lines) {
      if (!co_await write(connection, std::move(line))) co_return stream->cancel();
    }
    if (last) {
      stream->end();
      co_return co_await writeReply(connection, *last);
    }
    if (state.stopping) co_return stream->cancel();
    // POLLHUP: the client closed (a half-close for writing leaves it unset).
    pollfd p{connection->socket.native_handle(), 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) co_return stream->cancel();
    if (Clock::now() - lastLine > state.limits.pieceIdleLimit) {
      stream->cancel();
      co_return co_await refuse(connection, "the answer stopped coming");
    }
    // Woken by the next line; otherwise soon enough to see the client go.
    co_await sleepUntil(connection, Clock::now() + std::chrono::milliseconds(100));
  }
}

// One connection: check, read one line, answer, close. Ends early, without a reply, when the server
// stops.
asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
  auto& state = connection->state;
  const auto& limits = state.limits;
  if (!peerRunsAs(connection->socket.native_handle(), state.allowedUid.load())) {
    log().error("Control request refused: the peer is another user");
    // Told without a byte of theirs read: only that this copy is not theirs to command.
    arm(connection, limits.readDeadline);
    co_return co_await refuse(connection, "this Murmory runs as another user: run the command as that user (without sudo)");
  }
  arm(connection, limits.readDeadline);
  std::string line;
  std::array<char, 512> buffer;
  for (;;) {
    auto [error, n] = co_await connection->socket.async_read_some(asio::buffer(buffer), tupled);
    if (state.stopping) co_return;
    if (connection->timedOut) {
      co_return co_await refuse(connection, "request not complete in time");
    }
    if (error) break;  // the end of what the client sends
    line.append(buffer.data(), n);
    auto end = line.find('\n');
    if (end != std::string::npos) {
      line.resize(end);
      break;
    }
    if (line.size() > limits.maxLineBytes) break;
  }
  connection->deadline.cancel();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > limits.maxLineBytes) {
    log().error("Control request refused: the line is longer than {} bytes", limits.maxLineBytes);
    co_return co_await refuse(connection, "request too long");
  }
  auto command = ControlCommand::parse(line);
  if (!command) {
    log().notice("Control request refused: unknown command");
    co_return co_await refuse(connection, "unknown command");
  }
  if (command->streams()) co_return co_await serveStream(connection, std::move(*command));

  // The first answer counts; it may come after this connection ended, into a box no one reads.
  auto answer = std::make_shared<AnswerBox>(wakerOf(connection));
  struct Close {
    std::shared_ptr<AnswerBox> answer;
    ~Close() { answer->close(); }
  } closing{answer};
  auto shared = state.shared;
  command->clientGone = [answer] { return answer->isClosed(); };
  connection->answered = [answer] { return answer->peek().has_value(); };
  asio::post(shared->mainExecutor, [shared, answer, command = *command] {
    shared->handler(command, [answer](ShellReply reply) { answer->give(std::move(reply)); });
  });
  const auto until = Clock::now() + limits.replyDeadline;
  std::optional<ShellReply> reply;
  while (!(reply = answer->peek()) && !state.stopping && Clock::now() < until) {
    // POLLHUP: the client closed (a half-close for writing leaves it unset); its answer is not made.
    pollfd p{connection->socket.native_handle(), 0, 0};
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) co_return;
    // Woken by the answer; otherwise soon enough to see the client go.
    co_await sleepUntil(connection, std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  }
  // An answer given before the stop is still written (a quit's own "quitting" among them).
  if (!reply && state.stopping) co_return;
  if (!reply) co_return co_await refuse(connection, "the application did not answer");
  if (state.stopping) {
    arm(connection, limits.stopWriteDeadline);
    std::string last = replyLine(*reply);
    (void)co_await asio::async_write(connection->socket, asio::buffer(last), tupled);
    co_return;
  }
  co_await writeReply(connection, *reply);
}

asio::awaitable<void> acceptLoop(ControlSocketServer::State& state) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    // Past the limit the next connection waits, unread, in the listening queue.
    while (state.open.load() >= static_cast<std::size_t>(std::max(state.limits.maxConnections, 1)) && !state.stopping) {
      state.room.expires_at(asio::steady_timer::time_point::max());
      (void)co_await state.room.async_wait(tupled);
    }
    if (state.stopping) co_return;
    auto [error, socket] = co_await state.acceptor->async_accept(tupled);
    if (state.stopping) co_return;
    if (error) {
      ++state.acceptFailures;
      const int code = error.value();
      if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
        if (backoff.count() == 0) {
          log().error("Control socket can't accept a connection ({}); trying again with pauses",
                      platform::failure(std::system_error(error)));
        }
        // The waiting connection stays queued and readable: trying again at once would spin.
        backoff = std::clamp(backoff * 2, state.limits.acceptBackoff, state.limits.acceptBackoffMax);
        state.acceptPause.expires_after(backoff);
        (void)co_await state.acceptPause.async_wait(tupled);
      }
      continue;  // anything else (the peer gave up, a signal) concerns that one connection only
    }
    backoff = std::chrono::milliseconds{0};
    // Accepted without SOCK_CLOEXEC: set at once, before a child could inherit it.
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto connection = std::make_shared<Connection>(state, std::move(socket));
    asio::co_spawn(state.io, serve(std::move(connection)), [](std::exception_ptr failure) {
      if (failure) log().error("A control request failed: {}", platform::failure(failure));
    });
  }
}

}  // namespace

// A listening socket bound at `path`, 0600, its file's identity in `inode` and `device`; throws
// std::system_error.
int listenAt(const std::filesystem::path& path, ino_t& inode, dev_t& device) {
  sockaddr_un address = controlSocketAddress(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw systemError("socket");
  struct stat st {};
  // The whole queue the system allows: a burst of commands waits there instead of being refused.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::lstat(path.c_str(), &st) != 0) {
    auto error = systemError("bind");
    ::close(fd);
    ::unlink(path.c_str());
    throw error;
  }
  inode = st.st_ino;
  device = st.st_dev;
  return fd;
}

// Looks for the socket's file now and then, and makes it again when it has gone; the accept loop
// goes on with the new one (the old one's pending accept ends as cancelled).
asio::awaitable<void> watchSocketFile(ControlSocketServer::State& state) {
  bool toldTaken = false;
  while (!state.stopping) {
    state.socketCheck.expires_after(state.limits.socketCheck);
    (void)co_await state.socketCheck.async_wait(tupled);
    if (state.stopping) co_return;
    struct stat st {};
    if (::lstat(state.path.c_str(), &st) == 0) {
      if ((st.st_ino != state.socketInode || st.st_dev != state.socketDevice) && !toldTaken) {
        toldTaken = true;
        log().error("The control socket's place is taken by another file: commands reach this copy no more");
      }
      continue;
    }
    if (errno != ENOENT) continue;
    try {
      ino_t inode = 0;
      dev_t device = 0;
      platform::makePrivateFolder(state.path.parent_path());
      const int fd = listenAt(state.path, inode, device);
      std::error_code ignored;
      if (state.acceptor) state.acceptor->close(ignored);
      state.acceptor.emplace(state.io);
      state.acceptor->assign(asio::local::stream_protocol(), fd);
      state.socketInode = inode;
      state.socketDevice = device;
      toldTaken = false;
      ++state.remade;
      log().error("The control socket was removed while Murmory ran; it is made again");
    } catch (const std::exception& e) {
      log().error("The control socket was removed and could not be made again: {}", platform::failure(e));
    }
  }
}

void ControlSocketServer::State::shutDown() {
  stopping = true;
  std::error_code ignored;
  if (acceptor) acceptor->close(ignored);
  acceptPause.cancel();
  room.cancel();
  socketCheck.cancel();
  for (Connection* connection : connections) {
    connection->wake.cancel();
    // One whose answer was given before the stop writes it and ends, by its own limit.
    if (connection->answered && connection->answered()) continue;
    connection->deadline.cancel();
    connection->socket.close(ignored);
  }
}

ControlSocketServer::ControlSocketServer(fs::path socketPath, asio::any_io_executor mainExecutor, Handler handler,
                                         ControlSocketLimits limits)
    : path_(std::move(socketPath)), state_(std::make_unique<State>()) {
  state_->limits = limits;
  state_->shared->mainExecutor = std::move(mainExecutor);
  state_->shared->handler = std::move(handler);
}

ControlSocketServer::~ControlSocketServer() { stop(); }

void ControlSocketServer::setStreamHandler(StreamHandler handler) { state_->shared->streamHandler = std::move(handler); }

void ControlSocketServer::setAllowedUidForTesting(uid_t uid) { state_->allowedUid = uid; }

std::size_t ControlSocketServer::acceptFailures() const { return state_->acceptFailures.load(); }

std::size_t ControlSocketServer::openConnections() const { return state_->open.load(); }

fs::path ControlSocketServer::defaultPath() { return controlSocketPath(); }

void ControlSocketServer::start() {
  if (thread_.joinable()) return;
  platform::makePrivateFolder(path_.parent_path());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "control socket path");
    ::unlink(path_.c_str());
  }
  State& state = *state_;
  state.path = path_;
  const int fd = listenAt(path_, state.socketInode, state.socketDevice);
  state.io.restart();
  state.stopping = false;
  try {
    state.acceptor.emplace(state.io);
    state.acceptor->assign(asio::local::stream_protocol(), fd);
  } catch (...) {
    state.acceptor.reset();
    ::close(fd);
    ::unlink(path_.c_str());
    throw;
  }
  asio::co_spawn(state.io, acceptLoop(state), [](std::exception_ptr failure) {
    if (failure) log().error("Control socket stopped listening: {}", platform::failure(failure));
  });
  asio::co_spawn(state.io, watchSocketFile(state), [](std::exception_ptr failure) {
    if (failure) log().error("The control socket's file is watched no more: {}", platform::failure(failure));
  });
  thread_ = std::thread([&state] { state.io.run(); });
}

void ControlSocketServer::stop() {
  if (!thread_.joinable()) return;
  asio::post(state_->io, [state = state_.get()] { state->shutDown(); });
  // The thread's run ends once every connection has. Had it ended before (its accept loop failed),
  // what was posted meanwhile runs here.
  thread_.join();
  state_->io.restart();
  state_->io.run();
  state_->acceptor.reset();
  // Only our own: another copy may have made its socket in the place of ours.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == state_->socketInode &&
      st.st_dev == state_->socketDevice)
    ::unlink(path_.c_str());
}

std::size_t ControlSocketServer::socketRemade() const { return state_->remade.load(); }

}  // namespace murmory::app
