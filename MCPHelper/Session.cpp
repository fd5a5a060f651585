#include "MCPHelper/Session.h"

#include "MCPHelper/ApplicationLink.h"
#include "MCPHelper/Diagnostics.h"
#include "MCPHelper/LocalAnswers.h"
#include "Platform/JsonRpcEnvelope.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <climits>
#include <cstdlib>

namespace murmory::relay {

namespace {

Clock::duration seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

json parseError() {
  return {{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", {{"code", -32700}, {"message", "Parse error"}}}};
}

bool isParseError(const Envelope& message) {
  if ((message.id && !message.id->is_null()) || !message.hasError || message.error.size() > 4096) return false;
  json error = json::parse(message.error, nullptr, false);
  if (!error.is_object()) return false;
  auto code = error.find("code");
  return code != error.end() && code->is_number_integer() && code->get<long long>() == -32700;
}

}  // namespace

Session::Session(double retrySeconds, const RelayConfiguration& configuration)
    : configuration_(configuration),
      retryInterval_(seconds(retrySeconds)),
      clientInput_(configuration.maxLineBytes, configuration.maxRefusedLineBytes),
      appInput_(configuration.maxApplicationLineBytes),
      fallbackMessage_(setupMessage()) {}

std::string Session::setupMessage() { return std::string(aiAppsTurnedOn() ? kSwitchedOnFallbackMessage : kDefaultFallbackMessage); }

void Session::run(int connectedFd) {
  if (connectedFd >= 0) {
    startRelay(connectedFd, false);
  } else {
    diagnose("Murmory isn't reachable; answering with setup instructions");
  }
  Clock::time_point nextTick = Clock::now() + retryInterval_;
  for (;;) {
    handleClientLines();

    pollfd fds[2];
    nfds_t count = 0;
    int clientIndex = -1;
    int appIndex = -1;
    if (!stdinClosed_) {
      clientIndex = static_cast<int>(count);
      fds[count++] = {STDIN_FILENO, POLLIN, 0};
    }
    if (relaying()) {
      appIndex = static_cast<int>(count);
      fds[count++] = {appFd_, POLLIN, 0};
    }
    int ready = ::poll(fds, count, millisecondsUntil(nextTick));
    if (ready < 0 && errno != EINTR) {
      diagnose("poll failed (errno " + std::to_string(errno) + ")");
      finish();
    }
    if (ready > 0) {
      if (appIndex >= 0 && fds[appIndex].revents != 0 && fds[appIndex].fd == appFd_) {
        if (!readFromApp()) appConnectionEnded();
      }
      if (clientIndex >= 0 && fds[clientIndex].revents != 0) readFromClient();
    }
    if (Clock::now() >= nextTick) {
      reapLaunchedApplication();
      tryUpgrade();
      nextTick += retryInterval_;
      if (nextTick <= Clock::now()) nextTick = Clock::now() + retryInterval_;
    }
  }
}

void Session::remember(PendingRequest request) {
  // Past the bounds the oldest entry goes: the relay keeps reading rather than stall the AI app, and
  // only the local answer that entry would get if the application vanished is lost.
  while (!pending_.empty() && (pending_.size() >= configuration_.maxPendingRequests ||
                               pendingBytes_ + request.line.size() > configuration_.maxPendingBytes)) {
    if (!forgotPending_) {
      diagnose("Murmory owes answers to over " + std::to_string(pending_.size()) +
               " requests; forgetting the oldest");
      forgotPending_ = true;
    }
    pendingBytes_ -= pending_.front().line.size();
    pending_.pop_front();
  }
  pendingBytes_ += request.line.size();
  pending_.push_back(std::move(request));
}

void Session::startRelay(int fd, bool accepted) {
  appFd_ = fd;
  appSendingShut_ = false;
  receivedFromApp_ = accepted;
  linesFromApp_ = accepted ? 1 : 0;
  if (accepted) busy_.reset();
  appInput_.clear();
}

void Session::readFromClient() {
  switch (readChunk(STDIN_FILENO, chunk_, configuration_.readChunkBytes)) {
    case ReadResult::data:
      clientInput_.append(chunk_.data(), chunk_.size());
      break;
    case ReadResult::again:
      return;
    case ReadResult::end:
      stdinClosed_ = true;
      clientInput_.finish();
      break;
  }
  handleClientLines();
}

void Session::handleClientLines() {
  std::string line;
  for (;;) {
    LineBuffer::Take taken = clientInput_.take(line);
    if (taken == LineBuffer::Take::none) break;
    if (taken == LineBuffer::Take::tooLong) {
      // Never passed on (the application takes no longer line): its request is refused here, by
      // its id; the session goes on with the next line.
      diagnose("the AI app sent a line over " + std::to_string(configuration_.maxLineBytes) + " bytes; skipping it");
      answerVerdict(platform::jsonrpc::judgeRefused(
          line, "the request is over " + std::to_string(configuration_.maxLineBytes) + " bytes"));
      continue;
    }
    receiveFromClient(line);
  }
  if (!stdinClosed_ || !clientInput_.empty()) return;
  if (!relaying()) finish();
  if (!appSendingShut_) {
    // The application sees the end of the requests and still answers those it is running.
    ::shutdown(appFd_, SHUT_WR);
    appSendingShut_ = true;
  }
}

void Session::receiveFromClient(const std::string& line) {
  // The JSON reader stops at a NUL byte and would take what precedes it for the whole request.
  if (line.find('\0') != std::string::npos) {
    writeToClient(encode(parseError()));
    return;
  }
  // Relayed lines are only scanned for their id and method; a line answered here, and initialize
  // (whose params the upgrade reuses), are read whole.
  std::optional<Envelope> envelope = scanEnvelope(line, configuration_.maxJSONDepth);
  std::optional<std::string> method;
  if (envelope && envelope->method && envelope->method->is_string()) method = envelope->method->get<std::string>();
  std::optional<json> message;
  if (!relaying() || method == "initialize") message = parseMessage(line, configuration_.maxJSONDepth);
  if (method == "initialize" && message) {
    auto params = message->find("params");
    clientInitializeParams_ = params != message->end() ? *params : json::object();
  }
  if (!relaying()) {
    answerHere(line, message);
    return;
  }
  if (method) {
    if (auto key = idKey(envelope->id ? &*envelope->id : nullptr)) remember({std::move(*key), *method, line});
  }
  if (!writeToApp(line)) {
    drainApp();
    appConnectionEnded();
  }
}

bool Session::writeToApp(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t written = ::send(appFd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (written > 0) {
      rest.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The application may itself be blocked writing answers to the relay; keep taking them meanwhile
      // so that neither side waits for the other forever.
      pollfd p{appFd_, POLLOUT | POLLIN, 0};
      int ready;
      do {
        ready = ::poll(&p, 1, -1);
      } while (ready < 0 && errno == EINTR);
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) return false;
      if ((p.revents & (POLLIN | POLLHUP)) && !readFromApp()) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool Session::readFromApp() {
  switch (readChunk(appFd_, chunk_, configuration_.readChunkBytes)) {
    case ReadResult::again:
      return true;
    case ReadResult::end:
      return false;
    case ReadResult::data:
      break;
  }
  return takeFromApp();
}

void Session::drainApp() {
  while (readChunk(appFd_, chunk_, configuration_.readChunkBytes) == ReadResult::data && takeFromApp()) {
  }
}

bool Session::takeFromApp() {
  receivedFromApp_ = true;
  appInput_.append(chunk_.data(), chunk_.size());
  std::string line;
  for (;;) {
    LineBuffer::Take taken = appInput_.take(line);
    if (taken == LineBuffer::Take::none) return true;
    if (taken == LineBuffer::Take::tooLong) {
      diagnose("Murmory sent a line over " + std::to_string(configuration_.maxApplicationLineBytes) + " bytes; closing");
      return false;
    }
    if (line.size() > configuration_.maxLineBytes) {
      answerOversized(line);
    } else {
      receiveFromApp(line);
    }
  }
}

void Session::answerOversized(const std::string& line) {
  diagnose("Murmory sent an answer over " + std::to_string(configuration_.maxLineBytes) +
           " bytes; answering its request with an error");
  std::optional<Envelope> message = scanEnvelope(line, INT_MAX);
  if (!message || message->method || !message->id || message->id->is_null()) return;
  std::optional<std::string> key = idKey(&*message->id);
  json answer = {{"jsonrpc", "2.0"},
                 {"id", *message->id},
                 {"error", {{"code", -32603}, {"message", "Murmory's answer was too large to pass on."}}}};
  if (key) settle(*key);
  writeToClient(encode(answer));
}

void Session::settle(const std::string& key) {
  auto entry = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.key == key; });
  if (entry == pending_.end()) return;
  if (entry->method == "initialize") clientInitialized_ = true;
  pendingBytes_ -= entry->line.size();
  pending_.erase(entry);
}

void Session::receiveFromApp(const std::string& line) {
  // Only a connection's first line can be the busy answer; a short one is read whole to see.
  if (linesFromApp_++ == 0 && line.size() <= 4096) {
    if (auto busy = platform::jsonrpc::busyMessage(line)) {
      busy_ = std::move(busy);
      return;
    }
  }
  if (!pending_.empty()) {
    std::optional<Envelope> message = scanEnvelope(line, INT_MAX);
    if (message && !message->method) {
      if (auto key = idKey(message->id ? &*message->id : nullptr)) {
        settle(*key);
      } else if (isParseError(*message)) {
        // The application could not read one of the lines it was sent, so it can never answer it by
        // id. Only a request whose line is not whole JSON can be that one (the oldest such): the
        // error may as well be about a line that was never recorded, a notification or plain noise.
        const auto unreadable = std::find_if(pending_.begin(), pending_.end(), [&](const PendingRequest& p) {
          return !parseMessage(p.line, configuration_.maxJSONDepth);
        });
        if (unreadable != pending_.end()) {
          pendingBytes_ -= unreadable->line.size();
          pending_.erase(unreadable);
        }
      }
    }
  }
  writeToClient(line);
}

void Session::appConnectionEnded() {
  int fd = appFd_;
  ::shutdown(fd, SHUT_RDWR);
  appClosed();
  ::close(fd);
}

void Session::appClosed() {
  // The AI app has gone, and the application has sent all it will.
  if (stdinClosed_) finish();
  appFd_ = -1;
  appInput_.clear();
  if (busy_) {
    diagnose(*busy_ + " Answering so until it has room.");
    fallbackMessage_ = *busy_;
    nextAttempt_ = Clock::now();
  } else if (!receivedFromApp_ && murmoryRefusesConnections(configuration_.refusalTestSeconds)) {
    diagnose(kDifferentCopyDiagnostic);
    fallbackMessage_ = kDifferentCopyFallbackMessage;
    nextAttempt_ = Clock::now() + seconds(configuration_.differentCopyBackoffSeconds);
  } else {
    diagnose("Murmory closed the connection; answering with setup instructions until it is back");
    fallbackMessage_ = setupMessage();
    nextAttempt_ = Clock::now();
  }
  if (clientInitialized_) writeToClient(encode(toolsListChanged()));
  std::deque<PendingRequest> unanswered;
  unanswered.swap(pending_);
  pendingBytes_ = 0;
  // What Murmory was working on when it went is answered with an error (an initialize gets the local
  // answer, so the AI app's session can go on until Murmory is back).
  for (const PendingRequest& request : unanswered) {
    std::optional<json> message = parseMessage(request.line, configuration_.maxJSONDepth);
    if (request.method == "initialize" && message) {
      answerHere(request.line, message);
      continue;
    }
    std::optional<Envelope> envelope = scanEnvelope(request.line, configuration_.maxJSONDepth);
    if (!envelope || !envelope->id) continue;
    if (busy_) {
      answerBusy(*envelope->id);
      continue;
    }
    writeToClient(encode({{"jsonrpc", "2.0"},
                          {"id", *envelope->id},
                          {"error", {{"code", -32603}, {"message", "Murmory closed the connection before answering."}}}}));
  }
}

void Session::tryUpgrade() {
  if (relaying() || stdinClosed_ || !clientInitializeParams_ || Clock::now() < nextAttempt_) return;
  int fd = connectToMurmory();
  if (fd < 0) {
    // Busy no longer: not running.
    if (busy_) {
      busy_.reset();
      fallbackMessage_ = setupMessage();
    }
    return;
  }
  switch (handshake(fd)) {
    case Handshake::upgraded:
      diagnose("Murmory is reachable; relaying");
      fallbackMessage_ = setupMessage();
      startRelay(fd, true);
      writeToClient(encode(toolsListChanged()));
      return;
    case Handshake::closedWithoutAnswer:
      ::close(fd);
      if (murmoryRefusesConnections(configuration_.refusalTestSeconds)) {
        diagnose(kDifferentCopyDiagnostic);
        fallbackMessage_ = kDifferentCopyFallbackMessage;
        nextAttempt_ = Clock::now() + seconds(configuration_.differentCopyBackoffSeconds);
      } else {
        fallbackMessage_ = setupMessage();
      }
      return;
    case Handshake::busy:
      ::close(fd);
      fallbackMessage_ = *busy_;
      return;
    case Handshake::failed:
      ::close(fd);
      return;
  }
}

Session::Handshake Session::handshake(int fd) {
  // One deadline for the whole exchange, so an application that trickles bytes cannot hold the relay.
  const Clock::time_point deadline = Clock::now() + seconds(configuration_.handshakeSeconds);
  json request = {{"jsonrpc", "2.0"},
                  {"id", kUpgradeRequestId},
                  {"method", "initialize"},
                  {"params", *clientInitializeParams_}};
  // An application that answers at once and closes (busy) may have closed before the write: its
  // answer is read all the same.
  const bool sent = writeAll(fd, encode(request) + "\n", deadline);

  std::string received;
  std::size_t newline;
  while ((newline = received.find('\n')) == std::string::npos) {
    if (received.size() > configuration_.maxLineBytes) return Handshake::failed;
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, millisecondsUntil(deadline));
    } while (ready < 0 && errno == EINTR);
    ReadResult result = ready > 0 ? readChunk(fd, chunk_, configuration_.readChunkBytes) : ReadResult::end;
    if (result == ReadResult::again) continue;
    if (result == ReadResult::end) return received.empty() ? Handshake::closedWithoutAnswer : Handshake::failed;
    received.append(chunk_);
  }
  const std::string_view line = std::string_view(received).substr(0, newline);
  if (auto busy = line.size() <= 4096 ? platform::jsonrpc::busyMessage(line) : std::nullopt) {
    if (busy != busy_) diagnose(*busy + " Answering so until it has room.");
    busy_ = std::move(busy);
    return Handshake::busy;
  }
  if (!sent) return Handshake::closedWithoutAnswer;
  std::optional<json> answer = parseEnvelope(line);
  if (!answer || !answer->contains("result")) return Handshake::failed;
  json initialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
  return writeAll(fd, encode(initialized) + "\n", deadline) ? Handshake::upgraded : Handshake::failed;
}

void Session::answerHere(std::string_view line, const std::optional<json>& message) {
  using platform::jsonrpc::Verdict;
  // A line not read whole is not JSON, not an object, or nested too deep to read.
  const Verdict verdict =
      message ? platform::jsonrpc::judge(platform::jsonrpc::outlineOf(*message))
              : platform::jsonrpc::judgeRefused(
                    line, "nested deeper than " + std::to_string(configuration_.maxJSONDepth) + " levels");
  if (verdict.kind != Verdict::Kind::request) return answerVerdict(verdict);
  if (busy_ && message->at("method") == "initialize") return answerBusy(verdict.id);
  LocalAnswer local = localAnswer(*message, fallbackMessage_);
  if (local.answersInitialize) clientInitialized_ = true;
  writeToClient(encode(local.answer));
}

void Session::answerVerdict(const platform::jsonrpc::Verdict& verdict) {
  if (verdict.kind == platform::jsonrpc::Verdict::Kind::error) writeToClient(encode(verdict.errorResponse()));
}

void Session::answerBusy(const json& id) {
  platform::jsonrpc::Verdict verdict = platform::jsonrpc::errorVerdict(id, platform::jsonrpc::busyCode, *busy_);
  writeToClient(encode(verdict.errorResponse()));
}

void Session::writeToClient(std::string_view line) {
  std::string bytes(line);
  bytes.push_back('\n');
  if (writeAll(STDOUT_FILENO, bytes)) return;
  // The AI app has gone when its end of our output is closed; any other refusal loses the answer.
  const int error = errno;
  if (error == EPIPE) finish();
  diagnose(std::string("stopping: the answer could not be written to the AI app: ") + std::strerror(error));
  std::exit(1);
}

void Session::finish() { std::exit(0); }

}  // namespace murmory::relay
