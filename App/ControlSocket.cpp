#include "App/ControlSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("App");
  return logger;
}

std::system_error systemError(const char* call) { return std::system_error(errno, std::generic_category(), call); }

sockaddr_un addressOf(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) throw std::system_error(ENAMETOOLONG, std::generic_category(), "socket path");
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string replyLine(const ShellReply& reply) {
  std::string text = reply.text;
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(reply.accepted ? "ok" : "refused") + (text.empty() ? "" : " " + text) + "\n";
}

}  // namespace

std::optional<ControlCommand> ControlCommand::parse(std::string_view line) {
  using K = Kind;
  if (line == "record start") return ControlCommand{K::recordStart, {}};
  if (line == "record stop") return ControlCommand{K::recordStop, {}};
  if (line == "record marker") return ControlCommand{K::recordMarker, {}};
  if (line == "show library") return ControlCommand{K::showLibrary, {}};
  if (line == "show settings") return ControlCommand{K::showSettings, {}};
  if (line == "show chat") return ControlCommand{K::showChat, {}};
  if (line == "show setup") return ControlCommand{K::showSetup, {}};
  if (line == "show report") return ControlCommand{K::showReport, {}};
  if (line == "status") return ControlCommand{K::status, {}};
  if (line == "quit") return ControlCommand{K::quit, {}};
  if (line == "ai install") return ControlCommand{K::installAIModel, {}};
  if (line == "index transcripts rebuild") return ControlCommand{K::rebuildTranscriptIndex, {}};
  constexpr std::string_view searchModel = "search-model ";
  if (line.starts_with(searchModel)) {
    const std::string_view verb = line.substr(searchModel.size());
    for (std::string_view known : {"status", "install", "install --metered", "cancel", "remove"})
      if (verb == known) return ControlCommand{K::frameSearchModel, std::string(verb)};
    return std::nullopt;
  }
  constexpr std::string_view indexFrames = "index frames ";
  if (line.starts_with(indexFrames)) {
    std::string_view rest = line.substr(indexFrames.size());
    for (std::string_view known : {"all", "rebuild-all", "auto on", "auto off"})
      if (rest == known) return ControlCommand{K::indexFrames, std::string(rest)};
    std::string verb = "index";
    for (std::string_view prefix : {"cancel ", "rebuild "}) {
      if (rest.starts_with(prefix)) {
        verb = std::string(prefix.substr(0, prefix.size() - 1));
        rest.remove_prefix(prefix.size());
        break;
      }
    }
    ControlCommand command{K::indexFrames, verb};
    auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), command.recordingId);
    if (rest.empty() || error != std::errc() || end != rest.data() + rest.size() || command.recordingId <= 0) return std::nullopt;
    return command;
  }
  constexpr std::string_view ask = "ask ";
  if (line.starts_with(ask)) {
    // Invalid UTF-8 fails the parse: the question then never reaches the model.
    const auto request = nlohmann::json::parse(line.substr(ask.size()), nullptr, false);
    if (!request.is_object()) return std::nullopt;
    ControlCommand command{K::ask, {}};
    const auto question = request.find("question");
    if (question == request.end() || !question->is_string()) return std::nullopt;
    command.question = question->get<std::string>();
    if (const auto recording = request.find("recording"); recording != request.end()) {
      if (!recording->is_string()) return std::nullopt;
      command.recording = recording->get<std::string>();
    }
    if (const auto session = request.find("session"); session != request.end()) {
      if (!session->is_string()) return std::nullopt;
      command.session = session->get<std::string>();
    }
    return command;
  }
  constexpr std::string_view search = "search ";
  if (line.starts_with(search)) {
    const auto request = nlohmann::json::parse(line.substr(search.size()), nullptr, false);
    if (!request.is_object()) return std::nullopt;
    const auto query = request.find("query");
    const auto json = request.find("json");
    if (query == request.end() || !query->is_string() || json == request.end() || !json->is_boolean()) return std::nullopt;
    ControlCommand command{K::search, query->get<std::string>()};
    if (command.argument.empty()) return std::nullopt;
    command.asJSON = json->get<bool>();
    return command;
  }
  if (line == "recap") return ControlCommand{K::liveRecap, {}};
  if (line == "models") return ControlCommand{K::speechModels, {}};
  if (line == "models download") return ControlCommand{K::downloadSpeechModels, {}};
  if (line == "models cancel") return ControlCommand{K::cancelSpeechModelDownload, {}};
  if (line.starts_with("open ") && line.size() > 5) return ControlCommand{K::open, std::string(line.substr(5))};
  if (line == "account") return ControlCommand{K::accountStatus, {}};
  if (line == "account sign-out") return ControlCommand{K::accountSignOut, {}};
  if (line == "account delete") return ControlCommand{K::accountDelete, {}};
  if (line == "account confirm") return ControlCommand{K::accountConfirm, {}};
  constexpr std::string_view signIn = "account sign-in ";
  if (line.starts_with(signIn) && line.size() > signIn.size() && line.find(' ', signIn.size()) == std::string_view::npos) {
    return ControlCommand{K::accountSignIn, std::string(line.substr(signIn.size()))};
  }
  constexpr std::string_view verify = "account verify ";
  if (line.starts_with(verify)) {
    const auto pair = nlohmann::json::parse(line.substr(verify.size()), nullptr, false);
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) return std::nullopt;
    ControlCommand command{K::accountVerify, pair[0].get<std::string>()};
    command.code = pair[1].get<std::string>();
    if (command.argument.empty()) return std::nullopt;
    return command;
  }
  if (line == "window list") return ControlCommand{K::windowList, {}};
  if (line == "window cancel") return ControlCommand{K::windowCancel, {}};
  for (auto [prefix, kind] : {std::pair{std::string_view("window pick "), K::windowPick},
                              std::pair{std::string_view("window cancel "), K::windowCancel}}) {
    if (line.starts_with(prefix) && line.size() > prefix.size() && line.size() <= prefix.size() + 41 &&
        line.find(' ', prefix.size()) == std::string_view::npos) {
      return ControlCommand{kind, std::string(line.substr(prefix.size()))};
    }
  }
  constexpr std::string_view settingsSet = "settings set ";
  if (line.starts_with(settingsSet)) {
    const std::string_view rest = line.substr(settingsSet.size());
    const std::size_t space = rest.find(' ');
    if (space == 0 || space == std::string_view::npos) return std::nullopt;
    const auto value = nlohmann::json::parse(rest.substr(space + 1), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    ControlCommand command{K::settingsSet, std::string(rest.substr(0, space))};
    command.value = value.dump();
    return command;
  }
  constexpr std::string_view settingsReset = "settings reset ";
  if (line.starts_with(settingsReset) && line.size() > settingsReset.size() &&
      line.find(' ', settingsReset.size()) == std::string_view::npos) {
    return ControlCommand{K::settingsReset, std::string(line.substr(settingsReset.size()))};
  }
  constexpr std::string_view rename = "speaker rename ";
  if (line.starts_with(rename)) {
    const std::string_view rest = line.substr(rename.size());
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    ControlCommand command{K::renameSpeaker, {}};
    auto [end, error] = std::from_chars(rest.data(), rest.data() + space, command.recordingId);
    if (error != std::errc() || end != rest.data() + space || command.recordingId <= 0) return std::nullopt;
    const auto names = nlohmann::json::parse(rest.substr(space + 1), nullptr, false);
    if (!names.is_array() || names.size() != 2 || !names[0].is_string() || !names[1].is_string()) return std::nullopt;
    command.oldName = names[0].get<std::string>();
    command.newName = names[1].get<std::string>();
    if (command.oldName.empty() || command.newName.empty()) return std::nullopt;
    if (platform::unicode::hasControlCharacter(command.oldName) || platform::unicode::hasControlCharacter(command.newName))
      return std::nullopt;
    return command;
  }
  return std::nullopt;
}

namespace {

bool isSpeakerRename(const std::vector<std::string>& words) {
  return words.size() == 5 && words[0] == "speaker" && words[1] == "rename";
}

}  // namespace

std::optional<std::string> ControlCommand::problemWith(const std::vector<std::string>& words) {
  if (!isSpeakerRename(words)) return std::nullopt;
  for (const auto& name : {words[3], words[4]}) {
    if (!platform::unicode::isValidUtf8(name) || platform::unicode::hasControlCharacter(name))
      return "Speaker names must be UTF-8 text without control characters or line breaks; nothing was renamed.";
  }
  return std::nullopt;
}

std::optional<std::string> ControlCommand::requestLine(const std::vector<std::string>& words) {
  if (isSpeakerRename(words)) {
    // Names problemWith refuses never reach the line; replacing keeps this from throwing all the same.
    const auto names = nlohmann::json::array({words[3], words[4]});
    std::string line = "speaker rename " + words[2] + " " + names.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!parse(line)) return std::nullopt;
    return line;
  }
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!parse(line)) return std::nullopt;
  return line;
}

std::string ControlCommand::askLine(const std::string& question, const std::optional<std::string>& recording,
                                    const std::string& session) {
  nlohmann::json request{{"question", question}};
  if (recording) request["recording"] = *recording;
  if (!session.empty()) request["session"] = session;
  return "ask " + request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ControlCommand::searchLine(const std::string& query, bool asJSON) {
  const nlohmann::json request{{"query", query}, {"json", asJSON}};
  return "search " + request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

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

fs::path ControlSocketServer::defaultPath() { return platform::paths::runtimeDir() / "murmory" / "control.sock"; }

void ControlSocketServer::start() {
  if (listenFd_ >= 0) return;
  platform::makePrivateFolder(path_.parent_path());
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw std::system_error(EEXIST, std::generic_category(), "control socket path");
    ::unlink(path_.c_str());
  }
  sockaddr_un address = addressOf(path_);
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
      writeAll(fd, replyLine(ShellReply::refused("unknown command")));
      return;
    }
    if (shared->streams >= limits.maxStreams) {
      writeAll(fd, replyLine(ShellReply::refused(std::string(anotherQuestionMessage))));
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
      writeAll(fd, replyLine(*last));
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
      writeAll(fd, replyLine(ShellReply::refused("the answer stopped coming")));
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
      writeAll(fd, replyLine(ShellReply::refused("request not complete in time")));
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
    writeAll(fd, replyLine(ShellReply::refused("request too long")));
    return;
  }
  auto command = ControlCommand::parse(line);
  if (!command) {
    log().notice("Control request refused: unknown command");
    writeAll(fd, replyLine(ShellReply::refused("unknown command")));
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
    writeAll(fd, replyLine(*reply));
  } else if (!stopping) {
    writeAll(fd, replyLine(ShellReply::refused("the application did not answer")));
  }
}

// A connection to the application's socket; -1 when none listens there.
int connectTo(const fs::path& socketPath) {
  sockaddr_un address{};
  try {
    address = addressOf(socketPath);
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
  writeAll(fd, request);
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
  writeAll(fd, request);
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
