#include "App/MCP/MCPSocketListener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <deque>
#include <future>

#include <asio/experimental/as_tuple.hpp>

#include "App/MCP/MCPRequestWorkers.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/JsonRpcEnvelope.h"
#include "Platform/Logger.h"

namespace murmory::app {

namespace {

using platform::pub;
using asio::local::stream_protocol;

const platform::Logger& mcpLogger() {
  static const platform::Logger log("MCP");
  return log;
}

// Writes the busy answer to a verified peer past the limit and ends what it sends: what it sent
// already is read away first, so that it reads the answer and then the end, not a reset.
void refuseAsBusy(int fd, std::size_t sessions) {
  const std::string line = platform::jsonrpc::busyVerdict(sessions).errorResponse().dump() + "\n";
  // A new socket's buffer takes the short line whole; a peer that has gone already misses nothing.
  [[maybe_unused]] const ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 64 && ::recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0; ++i) {
  }
}

}  // namespace

MCPListenerError MCPListenerError::pathTooLong(std::size_t length) {
  MCPListenerError error(MCPListenerErrorCode::pathTooLong,
                         "the socket path is " + std::to_string(length) + " bytes, over the limit");
  error.length_ = length;
  return error;
}

MCPListenerError MCPListenerError::folder(int errnoValue) {
  MCPListenerError error(MCPListenerErrorCode::folder, "the socket folder is not private to this user");
  error.call_ = "folder";
  error.errno_ = errnoValue;
  return error;
}

MCPListenerError MCPListenerError::socket(const std::string& call, int errnoValue) {
  MCPListenerError error(MCPListenerErrorCode::socket, call + " failed: " + std::strerror(errnoValue));
  error.call_ = call;
  error.errno_ = errnoValue;
  return error;
}

// One accepted peer. Its socket, reading and bookkeeping live on the listener's thread; each request
// runs on a request thread, which writes its reply itself when the socket takes it at once (the
// common case). What the socket can't take yet goes to a writer on the listener's thread; replies
// never interleave, and the socket is closed only after every request of the connection has ended
// and every queued reply has been written or dropped. The listener's thread keeps running until
// every connection has been removed.
struct MCPSocketListener::Connection : std::enable_shared_from_this<Connection> {
  Connection(stream_protocol::socket s, std::shared_ptr<State> owner);
  static asio::awaitable<void> run(std::shared_ptr<Connection> self);
  asio::awaitable<void> waitForWake();
  void dispatch(std::string line);
  // Any thread: writes the reply now, or queues it behind the ones still being written.
  void deliver(std::string bytes);
  static asio::awaitable<void> writeReplies(std::shared_ptr<Connection> self);
  bool isWriting();
  void shutDown();

  stream_protocol::socket socket;
  const int fd;
  std::shared_ptr<State> state;
  asio::steady_timer wake;
  int inFlight = 0;  // the listener's thread only
  std::atomic<bool> isShutDown{false};
  std::mutex writeMutex;
  bool writing = false;             // guarded by writeMutex: the writer on the listener's thread owns the socket
  std::deque<std::string> replies;  // guarded by writeMutex
  // The listener's thread runs until the connection's removal has been handled there.
  asio::executor_work_guard<asio::io_context::executor_type> listenerWork;
};

struct MCPSocketListener::State : std::enable_shared_from_this<State> {
  Handler handler;
  std::filesystem::path socketPath;
  std::shared_ptr<const MCPPeerVerifying> verifier;
  MCPSocketListenerConfiguration configuration;
  std::unique_ptr<MCPRequestWorkers> workers;

  asio::io_context io;
  std::thread thread;
  std::mutex mutex;                 // guards the four below (io-thread state needs no lock)
  bool listening = false;
  std::optional<std::pair<dev_t, ino_t>> boundFile;
  std::size_t connectionCountSnapshot = 0;

  // Only on the io thread:
  std::optional<stream_protocol::acceptor> acceptor;
  std::set<std::shared_ptr<Connection>> connections;

  static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self);
  void runIo();
  void removeConnection(const std::shared_ptr<Connection>& connection);
  template <class Fn>
  void runOnIoThread(Fn fn);
};

template <class Fn>
void MCPSocketListener::State::runOnIoThread(Fn fn) {
  if (!thread.joinable() || thread.get_id() == std::this_thread::get_id()) {
    fn();
    return;
  }
  std::promise<void> done;
  asio::post(io, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

MCPSocketListener::Connection::Connection(stream_protocol::socket s, std::shared_ptr<State> owner)
    : socket(std::move(s)),
      fd(socket.native_handle()),
      state(std::move(owner)),
      wake(socket.get_executor()),
      listenerWork(state->io.get_executor()) {}

asio::awaitable<void> MCPSocketListener::Connection::waitForWake() {
  wake.expires_at(asio::steady_timer::time_point::max());
  asio::error_code ignored;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Any thread: the socket itself is touched on the listener's thread.
void MCPSocketListener::Connection::shutDown() {
  if (isShutDown.exchange(true)) return;
  asio::post(socket.get_executor(), [self = shared_from_this()] {
    asio::error_code ignored;
    self->socket.shutdown(stream_protocol::socket::shutdown_both, ignored);
    self->wake.cancel();
  });
}

asio::awaitable<void> MCPSocketListener::Connection::run(std::shared_ptr<Connection> self) {
  auto& socket = self->socket;
  auto& isShutDown = self->isShutDown;
  auto& inFlight = self->inFlight;
  auto& state = self->state;
  const auto& configuration = state->configuration;
  std::string chunk(configuration.readChunkBytes, '\0');
  std::string pending;
  std::size_t scanned = 0;
  while (!isShutDown) {
    auto [error, count] = co_await socket.async_read_some(asio::buffer(chunk), asio::experimental::as_tuple(asio::use_awaitable));
    if (error || count == 0) break;  // end of input, a read error or a shutdown
    pending.append(chunk.data(), count);
    std::size_t position = 0;
    std::size_t newline;
    bool overlong = false;
    while ((newline = pending.find('\n', std::max(position, scanned))) != std::string::npos) {
      std::string_view line(pending.data() + position, newline - position);
      position = newline + 1;
      scanned = position;
      // The line's own length, whatever the reads it came in: the relay holds to the same limit.
      if (line.size() > configuration.maxLineBytes) {
        overlong = true;
        break;
      }
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
      // A full connection reads nothing more until one of its requests ends.
      while (inFlight >= std::max(1, configuration.maxConcurrentRequests) && !isShutDown) co_await self->waitForWake();
      self->dispatch(std::string(line));
    }
    pending.erase(0, position);
    scanned = pending.size();
    if (overlong || pending.size() > configuration.maxLineBytes) {
      mcpLogger().error("MCP connection sent a line over {} bytes; closing", pub(configuration.maxLineBytes));
      break;
    }
  }
  // Requests already running still answer (after a half-close too) before the socket closes.
  while (inFlight > 0 || self->isWriting()) co_await self->waitForWake();
  asio::error_code ignored;
  socket.close(ignored);
  asio::post(state->io, [self] { self->state->removeConnection(self); });
}

void MCPSocketListener::Connection::dispatch(std::string line) {
  ++inFlight;
  // Nothing is copied per request: the line moves in, and the handler (set once, in the
  // constructor) is called where the listener keeps it.
  state->workers->submit([self = shared_from_this(), line = std::move(line)] {
    std::optional<std::string> reply;
    try {
      reply = self->state->handler(line);
    } catch (...) {
      reply.reset();  // the handler promises not to throw; a failure still frees the slot
    }
    if (reply) {
      reply->push_back('\n');
      self->deliver(std::move(*reply));
    }
    asio::dispatch(self->socket.get_executor(), [self] {
      --self->inFlight;
      self->wake.cancel();
    });
  });
}

void MCPSocketListener::Connection::deliver(std::string bytes) {
  std::unique_lock lock(writeMutex);
  if (isShutDown) return;
  if (!writing) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        return;  // the peer has gone: the reply is dropped and the read side ends the connection
      }
    }
    if (sent == bytes.size()) return;
    bytes.erase(0, sent);
    writing = true;
    replies.push_back(std::move(bytes));
    lock.unlock();
    platform::spawn(socket.get_executor(), writeReplies(shared_from_this()), asio::detached);
    return;
  }
  replies.push_back(std::move(bytes));
}

bool MCPSocketListener::Connection::isWriting() {
  std::lock_guard lock(writeMutex);
  return writing;
}

asio::awaitable<void> MCPSocketListener::Connection::writeReplies(std::shared_ptr<Connection> self) {
  for (;;) {
    std::string bytes;
    {
      std::lock_guard lock(self->writeMutex);
      if (self->replies.empty()) {
        self->writing = false;
        break;
      }
      bytes = std::move(self->replies.front());
      self->replies.pop_front();
    }
    if (self->isShutDown) continue;
    // A failed write drops that reply; the read side ends the connection.
    co_await asio::async_write(self->socket, asio::buffer(bytes), asio::experimental::as_tuple(asio::use_awaitable));
  }
  self->wake.cancel();
}

asio::awaitable<void> MCPSocketListener::State::acceptLoop(std::shared_ptr<State> self) {
  auto& acceptor = self->acceptor;
  auto& connections = self->connections;
  auto& configuration = self->configuration;
  auto& verifier = self->verifier;
  auto& io = self->io;
  auto& mutex = self->mutex;
  auto& connectionCountSnapshot = self->connectionCountSnapshot;
  for (;;) {
    if (!acceptor || !acceptor->is_open()) co_return;
    auto [error, socket] = co_await acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
    if (error) {
      if (!acceptor || !acceptor->is_open() || error == asio::error::operation_aborted) co_return;
      if (error == asio::error::no_descriptors || error == asio::error::no_buffer_space) {
        // Out of descriptors: wait a moment instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      continue;
    }
    if (::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
      // A peer's socket left open across an exec would outlive the connection.
      mcpLogger().error("MCP connection dropped: {}", platform::failure(std::system_error(errno, std::generic_category(), "fcntl")));
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    MCPPeerVerdict verdict = verifier ? verifier->verify(socket.native_handle()) : MCPPeerVerdict::refuse("no verifier");
    if (!verdict.allowed) {
      mcpLogger().notice("MCP connection refused: {}", pub(verdict.reason));
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    if (connections.size() >= configuration.maxConnections) {
      // Told at once: a peer left waiting in the backlog hangs, and one the backlog refuses reads as
      // an application that is not running.
      mcpLogger().notice("MCP connection refused: {} sessions are served already", pub(connections.size()));
      refuseAsBusy(socket.native_handle(), configuration.maxConnections);
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket), self);
    connections.insert(connection);
    {
      std::lock_guard lock(mutex);
      connectionCountSnapshot = connections.size();
    }
    platform::spawn(connection->socket.get_executor(), Connection::run(connection), asio::detached);
  }
}

void MCPSocketListener::State::removeConnection(const std::shared_ptr<Connection>& connection) {
  connections.erase(connection);
  {
    std::lock_guard lock(mutex);
    connectionCountSnapshot = connections.size();
  }
}

MCPSocketListener::MCPSocketListener(Handler handler, std::filesystem::path socketPath,
                                     std::shared_ptr<const MCPPeerVerifying> verifier,
                                     MCPSocketListenerConfiguration configuration)
    : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->socketPath = std::move(socketPath);
  state_->verifier = std::move(verifier);
  state_->configuration = configuration;
  state_->workers = std::make_unique<MCPRequestWorkers>(
      configuration.maxConnections * static_cast<std::size_t>(std::max(1, configuration.maxConcurrentRequests)),
      configuration.spinAfterActivity);
}

MCPSocketListener::~MCPSocketListener() {
  stop();
  // The listener's thread runs until every connection, and so every request, has ended.
  if (state_->thread.joinable()) state_->thread.join();
  // Joined here, never from one of its own threads (which a request's last reference could be).
  state_->workers.reset();
}

// Like io.run(), but after any work the thread polls for more for a while before it sleeps.
void MCPSocketListener::State::runIo() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point pollUntil = Clock::time_point::min();
  for (;;) {
    if (io.poll() > 0) {
      pollUntil = Clock::now() + configuration.spinAfterActivity;
      continue;
    }
    if (io.stopped()) return;
    if (Clock::now() < pollUntil) continue;
    if (io.run_one() == 0) return;
    pollUntil = Clock::now() + configuration.spinAfterActivity;
  }
}

void MCPSocketListener::start() {
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.listening) return;
  if (s.thread.joinable()) {
    // A previous run's thread ends once its last requests have; it takes the lock on its way out.
    std::thread previous = std::move(s.thread);
    lock.unlock();
    previous.join();
    lock.lock();
    if (s.listening) return;
  }
  const std::string path = s.socketPath.string();
  if (path.size() > s.configuration.maxSocketPathBytes) {
    mcpLogger().error("MCP socket path is {} bytes, over the {}-byte limit; not listening", pub(path.size()),
                      pub(s.configuration.maxSocketPathBytes));
    throw MCPListenerError::pathTooLong(path.size());
  }
  try {
    platform::makePrivateFolder(s.socketPath.parent_path());
  } catch (const platform::FileError& e) {
    mcpLogger().error("MCP socket folder isn't private to this user; not listening ({})", platform::failure(e));
    throw MCPListenerError::folder(e.errnoValue());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw MCPListenerError::socket("socket", errno);
  struct stat existing {};
  if (::lstat(path.c_str(), &existing) == 0 && S_ISSOCK(existing.st_mode)) ::unlink(path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    throw MCPListenerError::socket("bind", error);
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw MCPListenerError::socket("chmod", error);
  }
  std::optional<std::pair<dev_t, ino_t>> bound;
  struct stat created {};
  if (::lstat(path.c_str(), &created) == 0) bound = std::make_pair(created.st_dev, created.st_ino);
  if (::listen(fd, s.configuration.backlog) != 0) {
    int error = errno;
    ::unlink(path.c_str());
    ::close(fd);
    throw MCPListenerError::socket("listen", error);
  }

  s.io.restart();
  s.acceptor.emplace(s.io);
  asio::error_code assignError;
  s.acceptor->assign(stream_protocol(), fd, assignError);
  if (assignError) {
    ::unlink(path.c_str());
    ::close(fd);
    s.acceptor.reset();
    throw MCPListenerError::socket("listen", assignError.value());
  }
  s.boundFile = bound;
  s.listening = true;
  platform::spawn(s.io, State::acceptLoop(state_), asio::detached);
  s.thread = std::thread([state = state_] { state->runIo(); });
  mcpLogger().info("MCP socket listening ({}-byte path)", pub(path.size()));
}

void MCPSocketListener::stop() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    if (!s.listening) return;
    s.listening = false;
    if (s.boundFile) {
      struct stat current {};
      // Another listener (or another copy of the app) may have replaced the file: leave that one be.
      if (::lstat(s.socketPath.c_str(), &current) == 0 && current.st_dev == s.boundFile->first &&
          current.st_ino == s.boundFile->second) {
        ::unlink(s.socketPath.c_str());
      }
      s.boundFile.reset();
    }
  }
  s.runOnIoThread([&s] {
    asio::error_code ignored;
    if (s.acceptor) s.acceptor->close(ignored);
    auto connections = s.connections;
    for (const auto& connection : connections) connection->shutDown();
  });
  mcpLogger().info("MCP socket closed");
}

bool MCPSocketListener::isListening() const {
  std::lock_guard lock(state_->mutex);
  return state_->listening;
}

std::size_t MCPSocketListener::connectionCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->connectionCountSnapshot;
}

}  // namespace murmory::app
