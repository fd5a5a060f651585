#include "Platform/Runtime/HttpClient.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/Logger.h"
#include "Platform/Runtime/NetworkMonitor.h"

namespace murmory::platform {

const HttpClientConfiguration HttpClientConfiguration::standard{};

namespace {

const Logger log("Network");
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(UrlErrorCode code, const std::string& message) { throw UrlError(code, message); }

UrlError cancelledError() { return UrlError(UrlErrorCode::cancelled, "The request was cancelled."); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

// The parts of a URL the client decides on.
struct UrlParts {
  std::string scheme;
  std::string host;
};

std::optional<UrlParts> parseUrl(const std::string& url) {
  ensureCurl();
  CURLU* handle = curl_url();
  UrlParts parts;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* value = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_SCHEME, &value, 0) == CURLUE_OK) {
    parts.scheme = value;
    curl_free(value);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(handle, CURLUPART_HOST, &value, 0) == CURLUE_OK) {
    parts.host = value;
    curl_free(value);
  } else {
    ok = false;
  }
  curl_url_cleanup(handle);
  if (!ok) return std::nullopt;
  return parts;
}

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.substr(0, 4) != "127.") return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

// Throws unsupportedURL unless `url` may be fetched.
void checkUrl(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) fail(UrlErrorCode::unsupportedURL, "The address is not a valid URL.");
  if (parts->scheme == "https") return;
  if (parts->scheme == "http" && isLoopbackHost(parts->host)) return;
  fail(UrlErrorCode::unsupportedURL, "Only secure (https) addresses can be used.");
}

// `location` resolved against `base`.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& location) {
  CURLU* handle = curl_url();
  std::optional<std::string> result;
  if (curl_url_set(handle, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(handle, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* value = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &value, 0) == CURLUE_OK) {
      result = value;
      curl_free(value);
    }
  }
  curl_url_cleanup(handle);
  return result;
}

UrlError errorFor(CURLcode code) {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return UrlError(UrlErrorCode::unsupportedURL, "The address is not supported.");
    case CURLE_COULDNT_RESOLVE_HOST:
      return UrlError(UrlErrorCode::cannotFindHost, "The server could not be found.");
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return UrlError(UrlErrorCode::cannotConnectToHost, "Could not connect to the server.");
    case CURLE_OPERATION_TIMEDOUT:
      return UrlError(UrlErrorCode::timedOut, "The request timed out.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return UrlError(UrlErrorCode::secureConnectionFailed, "A secure connection to the server could not be made.");
    case CURLE_READ_ERROR:
      return UrlError(UrlErrorCode::fileDoesNotExist, "The file to send could not be read.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return UrlError(UrlErrorCode::badServerResponse, "The server's reply could not be read.");
    default:
      return UrlError(UrlErrorCode::networkConnectionLost, "The network connection was lost.");
  }
}

}  // namespace

UrlError UrlError::forStatus(int status) {
  return UrlError(static_cast<UrlErrorCode>(status), "The server answered " + httpStatusText(status) + ".");
}

std::string httpStatusText(int status) {
  static const std::pair<int, const char*> phrases[] = {
      {400, "Bad Request"},       {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"},         {405, "Method Not Allowed"},    {408, "Request Timeout"},
      {410, "Gone"},              {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"},   {502, "Bad Gateway"},
      {503, "Service Unavailable"},   {504, "Gateway Timeout"},
  };
  for (const auto& [code, phrase] : phrases)
    if (code == status) return std::to_string(status) + " " + phrase;
  return std::to_string(status);
}

std::optional<int> UrlError::httpStatus() const {
  if (rawCode() > 0) return rawCode();
  return std::nullopt;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoringCase(h.name, name)) return h.value;
  }
  return std::nullopt;
}

bool isFetchableUrl(const std::string& url) {
  ensureCurl();
  try {
    checkUrl(url);
    return true;
  } catch (const UrlError&) {
    return false;
  }
}

std::string percentEncode(std::string_view text, bool keepSlashes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.' || c == '~' || (keepSlashes && c == '/');
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xf]);
    }
  }
  return out;
}

std::optional<std::string> urlHost(const std::string& url) {
  auto parts = parseUrl(url);
  if (!parts) return std::nullopt;
  return parts->host;
}

std::string redactedUrl(const std::string& url) {
  ensureCurl();
  CURLU* handle = curl_url();
  std::string result = "<invalid URL>";
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle, CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(handle, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
    char* value = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &value, 0) == CURLUE_OK) {
      result = value;
      curl_free(value);
    }
  }
  curl_url_cleanup(handle);
  return result;
}

bool LineSplitter::feed(std::string_view piece, std::deque<std::string>& lines) {
  for (char c : piece) {
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') continue;  // the second half of a CRLF
    }
    if (c == '\n' || c == '\r') {
      lines.push_back(std::move(partial_));
      partial_.clear();
      afterCR_ = c == '\r';
      continue;
    }
    if (partial_.size() >= maxLineBytes_) return false;
    partial_.push_back(c);
  }
  return true;
}

std::optional<std::string> LineSplitter::finish() {
  afterCR_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string line = std::move(partial_);
  partial_.clear();
  return line;
}

// One exchange, shared by the engine's thread and the reading coroutine.
struct HttpTransfer {
  // Set before the transfer starts, then read-only.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string uploadBody;
  int uploadFd = -1;
  bool uploadFileDone = false;
  std::string uploadSuffix;
  std::size_t uploadSuffixOffset = 0;
  std::size_t uploadOffset = 0;
  std::string logUrl;
  std::string url;
  Clock::duration idleLimit{};
  Clock::duration totalLimit{};
  std::size_t maxBuffered = 0;
  std::shared_ptr<NetworkMonitor> monitor;

  // The engine's thread only.
  Clock::time_point started;
  Clock::time_point lastActivity;
  bool inMulti = false;
  int pendingStatus = 0;
  std::vector<HttpHeader> pendingHeaders;

  // Shared, under `mutex`.
  std::mutex mutex;
  bool headReady = false;
  HttpHead head;
  std::string buffered;
  bool paused = false;
  bool resumeRequested = false;
  bool finished = false;
  bool cancelled = false;
  std::exception_ptr error;
  std::function<void()> waiter;  // wakes the awaiting coroutine once

  ~HttpTransfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headerList != nullptr) curl_slist_free_all(headerList);
    if (uploadFd >= 0) ::close(uploadFd);
  }

  // REQUIRES: mutex held. The waiter to call once the mutex is released.
  std::function<void()> takeWaiter() {
    auto w = std::move(waiter);
    waiter = nullptr;
    return w;
  }
};

// The libcurl multi handle and the thread that drives it. Every curl call happens on that thread.
class HttpEngine {
 public:
  explicit HttpEngine(std::string proxy) : proxy_(std::move(proxy)) {
    ensureCurl();
    multi_ = curl_multi_init();
    thread_ = std::thread([this] { run(); });
  }

  ~HttpEngine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  const std::string& proxy() const { return proxy_; }

  void post(std::function<void()> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
  }

  void start(std::shared_ptr<HttpTransfer> transfer) {
    post([this, transfer] {
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->cancelled || transfer->finished) return;
      }
      transfer->started = transfer->lastActivity = Clock::now();
      curl_multi_add_handle(multi_, transfer->easy);
      transfer->inMulti = true;
      active_[transfer->easy] = transfer;
    });
  }

  // Ends the transfer with `error` unless it has ended already.
  void drop(std::shared_ptr<HttpTransfer> transfer, UrlError error) {
    post([this, transfer, error] { finish(transfer, std::make_exception_ptr(error)); });
  }

  void resume(std::shared_ptr<HttpTransfer> transfer) {
    post([transfer] {
      {
        std::lock_guard lock(transfer->mutex);
        transfer->resumeRequested = false;
        if (!transfer->paused || transfer->finished) return;
        transfer->paused = false;
      }
      transfer->lastActivity = Clock::now();
      // May call the write callback at once with the bytes it held back.
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    });
  }

 private:
  void run() {
    for (bool stopping = false;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        stopping = stopping_;
        if (stopping && commands.empty()) break;
      }
      for (auto& command : commands) command();
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = active_.find(message->easy_handle);
        if (it == active_.end()) continue;
        auto transfer = it->second;
        CURLcode result = message->data.result;
        finish(transfer, result == CURLE_OK ? nullptr : std::make_exception_ptr(mapError(*transfer, result)));
      }
      checkLimits();
      // Short waits keep the idle and total limits precise without timers of their own; with
      // nothing to watch the thread sleeps until a command wakes it.
      // The wake-up that announced the stop may have been consumed already: never sleep then.
      if (!stopping) curl_multi_poll(multi_, nullptr, 0, active_.empty() ? 60000 : 50, nullptr);
    }
    auto remaining = active_;
    for (auto& [easy, transfer] : remaining) finish(transfer, std::make_exception_ptr(cancelledError()));
  }

  UrlError mapError(HttpTransfer& transfer, CURLcode code) {
    {
      std::lock_guard lock(transfer.mutex);
      if (transfer.error) {
        try {
          std::rethrow_exception(transfer.error);
        } catch (const UrlError& e) {
          return e;
        } catch (...) {
          // Not one of the kinds above: the held failure is decided on below.
        }
      }
    }
    UrlError error = errorFor(code);
    if ((error.code() == UrlErrorCode::cannotFindHost || error.code() == UrlErrorCode::cannotConnectToHost) &&
        transfer.monitor && !transfer.monitor->currentStatus().available) {
      return UrlError(UrlErrorCode::notConnectedToInternet, "The internet connection appears to be offline.");
    }
    return error;
  }

  void checkLimits() {
    auto now = Clock::now();
    std::vector<std::shared_ptr<HttpTransfer>> late;
    for (auto& [easy, transfer] : active_) {
      bool paused;
      {
        std::lock_guard lock(transfer->mutex);
        paused = transfer->paused;
      }
      // A transfer paused for a slow reader is not idle on the network's side.
      if ((!paused && now - transfer->lastActivity > transfer->idleLimit) ||
          now - transfer->started > transfer->totalLimit) {
        late.push_back(transfer);
      }
    }
    for (auto& transfer : late) {
      log.notice("Request to {} timed out", pub(transfer->logUrl));
      finish(transfer, std::make_exception_ptr(UrlError(UrlErrorCode::timedOut, "The request timed out.")));
    }
  }

  void finish(const std::shared_ptr<HttpTransfer>& transfer, std::exception_ptr error) {
    if (transfer->inMulti) {
      curl_multi_remove_handle(multi_, transfer->easy);
      transfer->inMulti = false;
      active_.erase(transfer->easy);
    }
    std::function<void()> waiter;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->finished) return;
      transfer->finished = true;
      if (!error && !transfer->headReady) {
        error = std::make_exception_ptr(UrlError(UrlErrorCode::badServerResponse, "The server sent no reply."));
      }
      if (!transfer->error) transfer->error = error;
      waiter = transfer->takeWaiter();
    }
    if (waiter) waiter();
  }

  std::string proxy_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;
  bool stopping_ = false;
  std::map<CURL*, std::shared_ptr<HttpTransfer>> active_;  // the engine's thread only
};

namespace {

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  std::string_view line(data, size * count);
  transfer->lastActivity = Clock::now();
  if (line.substr(0, 5) == "HTTP/") {
    // A new reply begins (an interim 1xx reply came before it, or this is the first).
    auto space = line.find(' ');
    int status = 0;
    if (space != std::string_view::npos) {
      auto digits = line.substr(space + 1, 3);
      std::from_chars(digits.data(), digits.data() + digits.size(), status);
    }
    transfer->pendingStatus = status;
    transfer->pendingHeaders.clear();
    return line.size();
  }
  auto content = trim(line);
  if (content.empty()) {
    if (transfer->pendingStatus >= 100 && transfer->pendingStatus < 200) return line.size();
    std::function<void()> waiter;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->pendingStatus < 200 || transfer->pendingStatus > 599) {
        transfer->error =
            std::make_exception_ptr(UrlError(UrlErrorCode::badServerResponse, "The server's reply could not be read."));
        return 0;
      }
      transfer->head.status = transfer->pendingStatus;
      transfer->head.headers = std::move(transfer->pendingHeaders);
      transfer->head.url = transfer->url;
      transfer->headReady = true;
      waiter = transfer->takeWaiter();
    }
    transfer->pendingHeaders.clear();
    if (waiter) waiter();
    return line.size();
  }
  if ((line.front() == ' ' || line.front() == '\t') && !transfer->pendingHeaders.empty()) {
    transfer->pendingHeaders.back().value += " " + std::string(content);
    return line.size();
  }
  auto colon = content.find(':');
  if (colon == std::string_view::npos) return line.size();
  transfer->pendingHeaders.push_back(
      {std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
  return line.size();
}

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  size_t length = size * count;
  transfer->lastActivity = Clock::now();
  std::function<void()> waiter;
  {
    std::lock_guard lock(transfer->mutex);
    if (transfer->cancelled) return 0;
    if (!transfer->buffered.empty() && transfer->buffered.size() + length > transfer->maxBuffered) {
      transfer->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    transfer->buffered.append(data, length);
    waiter = transfer->takeWaiter();
  }
  if (waiter) waiter();
  return length;
}

size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<HttpTransfer*>(user);
  size_t room = size * count;
  transfer->lastActivity = Clock::now();
  // The body in up to three parts: the in-memory body (or file prefix), the file, the suffix.
  if (transfer->uploadOffset < transfer->uploadBody.size()) {
    size_t n = std::min(room, transfer->uploadBody.size() - transfer->uploadOffset);
    std::copy_n(transfer->uploadBody.data() + transfer->uploadOffset, n, buffer);
    transfer->uploadOffset += n;
    return n;
  }
  if (transfer->uploadFd >= 0 && !transfer->uploadFileDone) {
    for (;;) {
      ssize_t n = ::read(transfer->uploadFd, buffer, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return CURL_READFUNC_ABORT;
      if (n > 0) return static_cast<size_t>(n);
      transfer->uploadFileDone = true;
      break;
    }
  }
  size_t n = std::min(room, transfer->uploadSuffix.size() - transfer->uploadSuffixOffset);
  std::copy_n(transfer->uploadSuffix.data() + transfer->uploadSuffixOffset, n, buffer);
  transfer->uploadSuffixOffset += n;
  return n;
}

Clock::duration toDuration(double seconds) {
  seconds = std::clamp(seconds, 0.0, 1e7);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Waits until the transfer has something for the reader (`ready` under its mutex) or has ended;
// throws UrlError::cancelled when the awaiting coroutine is cancelled.
template <class Ready>
asio::awaitable<void> waitFor(std::shared_ptr<HttpEngine> engine, std::shared_ptr<HttpTransfer> transfer, Ready ready) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    {
      std::lock_guard lock(transfer->mutex);
      transfer->cancelled = true;
    }
    engine->drop(transfer, cancelledError());
    throw cancelledError();
  }
  bool cancelled = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&](auto handler) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto held = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto fired = std::make_shared<std::atomic<bool>>(false);
        // Runs at most once, from the engine's thread or the cancelling one; the handler itself
        // always runs on the coroutine's executor.
        auto complete = [held, fired, work](bool wasCancelled) {
          if (fired->exchange(true)) return;
          asio::post(work, [held, wasCancelled]() mutable {
            Handler h = std::move(**held);
            held->reset();
            asio::get_associated_cancellation_slot(h).clear();
            std::move(h)(wasCancelled);
          });
        };
        {
          std::unique_lock lock(transfer->mutex);
          if (transfer->finished || ready(*transfer)) {
            lock.unlock();
            complete(false);
            return;
          }
          transfer->waiter = [complete] { complete(false); };
        }
        if (slot.is_connected()) {
          slot.assign([complete, engine, transfer](asio::cancellation_type) {
            {
              std::lock_guard lock(transfer->mutex);
              transfer->cancelled = true;
            }
            engine->drop(transfer, cancelledError());
            complete(true);
          });
        }
      },
      asio::use_awaitable);
  if (cancelled) throw cancelledError();
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<HttpEngine> engine, std::shared_ptr<HttpTransfer> transfer, HttpHead head,
                           std::size_t maxLineBytes)
    : engine_(std::move(engine)), transfer_(std::move(transfer)), head_(std::move(head)), splitter_(maxLineBytes) {}

HttpResponse::~HttpResponse() {
  bool finished;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
    transfer_->cancelled = true;
  }
  if (!finished) engine_->drop(transfer_, cancelledError());
}

void HttpResponse::cancel() {
  std::function<void()> waiter;
  {
    std::lock_guard lock(transfer_->mutex);
    transfer_->cancelled = true;
    if (!transfer_->error) transfer_->error = std::make_exception_ptr(cancelledError());
    waiter = transfer_->takeWaiter();
  }
  if (waiter) waiter();
  engine_->drop(transfer_, cancelledError());
}

asio::awaitable<std::string> HttpResponse::readSome() {
  co_await waitFor(engine_, transfer_, [](HttpTransfer& t) { return !t.buffered.empty() || t.cancelled; });
  std::string bytes;
  bool resume = false;
  std::exception_ptr error;
  {
    std::lock_guard lock(transfer_->mutex);
    if (transfer_->cancelled) {
      error = std::make_exception_ptr(cancelledError());
    } else {
      bytes.swap(transfer_->buffered);
      if (bytes.empty() && transfer_->finished) error = transfer_->error;
      if (transfer_->paused && !transfer_->resumeRequested) {
        transfer_->resumeRequested = true;
        resume = true;
      }
    }
  }
  if (resume) engine_->resume(transfer_);
  if (error) std::rethrow_exception(error);
  co_return bytes;
}

asio::awaitable<std::string> HttpResponse::readAll(std::size_t maxBytes) {
  std::string body;
  for (;;) {
    std::string piece = co_await readSome();
    if (piece.empty()) break;
    if (body.size() + piece.size() > maxBytes) {
      cancel();
      fail(UrlErrorCode::dataLengthExceedsMaximum, "The reply is larger than allowed.");
    }
    body += piece;
  }
  co_return body;
}

asio::awaitable<std::optional<std::string>> HttpResponse::readLine() {
  for (;;) {
    if (!lines_.empty()) {
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      co_return line;
    }
    if (overlong_) fail(UrlErrorCode::badServerResponse, "A line of the reply is longer than allowed.");
    if (ended_) co_return splitter_.finish();
    std::string piece = co_await readSome();
    if (piece.empty()) {
      ended_ = true;
    } else if (!splitter_.feed(piece, lines_)) {
      // The lines completed before it in this piece still reach the reader.
      cancel();
      overlong_ = true;
    }
  }
}

HttpClient::HttpClient(HttpClientConfiguration configuration, std::shared_ptr<NetworkMonitor> monitor)
    : configuration_(std::move(configuration)),
      monitor_(std::move(monitor)),
      engine_(std::make_shared<HttpEngine>(configuration_.proxy)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<std::unique_ptr<HttpResponse>> HttpClient::send(HttpRequest request) {
  for (const auto& header : request.headers) {
    auto hasControl = [](const std::string& text) {
      return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      });
    };
    // The value is a secret as often as not: the message names the header, never its value.
    if (header.name.empty() || hasControl(header.name) || hasControl(header.value)) {
      fail(UrlErrorCode::invalidHeader, "The request header " + (hasControl(header.name) ? std::string("name") : header.name) +
                                            " holds a character that cannot be sent.");
    }
  }
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    auto response = co_await sendOnce(request, url);
    int status = response->status();
    bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    auto location = response->head().header("Location");
    if (request.maxRedirects <= 0 || !isRedirect || !location) co_return response;
    if (redirects >= request.maxRedirects) {
      fail(UrlErrorCode::httpTooManyRedirects, "The server redirected too many times.");
    }
    auto next = resolveUrl(url, *location);
    if (!next) fail(UrlErrorCode::badServerResponse, "The server redirected to an invalid address.");
    response.reset();
    url = *next;
    // Credentials stay with the host they were meant for.
    std::erase_if(request.headers, [](const HttpHeader& h) {
      return equalsIgnoringCase(h.name, "Authorization") || equalsIgnoringCase(h.name, "Cookie");
    });
    if (status == 303) {
      request.method = "GET";
      request.body.clear();
      request.bodyFile.reset();
    }
  }
}

asio::awaitable<HttpResult> HttpClient::fetch(HttpRequest request, std::size_t maxBodyBytes) {
  auto response = co_await send(std::move(request));
  HttpResult result;
  result.body = co_await response->readAll(maxBodyBytes);
  result.head = response->head();
  co_return result;
}

asio::awaitable<std::unique_ptr<HttpResponse>> HttpClient::sendOnce(const HttpRequest& request, const std::string& url) {
  auto transfer = std::make_shared<HttpTransfer>();
  transfer->url = url;
  transfer->logUrl = redactedUrl(url);
  checkUrl(url);
  transfer->idleLimit = toDuration(request.idleTimeout.value_or(configuration_.idleTimeout));
  transfer->totalLimit = toDuration(request.totalTimeout.value_or(configuration_.totalTimeout));
  transfer->maxBuffered = std::max<std::size_t>(configuration_.maxBufferedBytes, CURL_MAX_WRITE_SIZE);
  transfer->monitor = monitor_;

  bool hasBody = false;
  curl_off_t bodySize = 0;
  if (request.bodyFile) {
    transfer->uploadFd = ::open(request.bodyFile->c_str(), O_RDONLY | O_CLOEXEC);
    std::error_code ec;
    auto size = std::filesystem::file_size(*request.bodyFile, ec);
    if (transfer->uploadFd < 0 || ec) fail(UrlErrorCode::fileDoesNotExist, "The file to send could not be read.");
    transfer->uploadBody = request.bodyFilePrefix;
    transfer->uploadSuffix = request.bodyFileSuffix;
    hasBody = true;
    bodySize = static_cast<curl_off_t>(size + request.bodyFilePrefix.size() + request.bodyFileSuffix.size());
  } else if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
             request.method == "PATCH") {
    transfer->uploadBody = request.body;
    hasBody = true;
    bodySize = static_cast<curl_off_t>(request.body.size());
  }

  CURL* easy = curl_easy_init();
  transfer->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROXY, engine_->proxy().c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // No Accept-Encoding is sent: bodies arrive as stored, so byte ranges and sizes mean what the
  // model hub's listing says.
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onWrite);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  // curl sends a request again, unasked, when a kept-alive connection it reused closes before any
  // answer; the first copy may have been carried out all the same. Only a request that may safely
  // arrive twice goes over a reused connection: any other takes a new one, where a drop is an error
  // its caller sees.
  if (request.method != "GET" && request.method != "HEAD") curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &onRead);
    curl_easy_setopt(easy, CURLOPT_READDATA, transfer.get());
    if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  for (const auto& h : request.headers) {
    std::string line = h.name + ": " + h.value;
    if (h.value.empty()) line = h.name + ";";  // curl's spelling of a header sent empty
    transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
  }
  // Bodies go at once rather than after a 100-continue round trip.
  transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");
  // No form type invented for a body the caller did not type.
  bool typed = std::any_of(request.headers.begin(), request.headers.end(),
                           [](const HttpHeader& h) { return equalsIgnoringCase(h.name, "Content-Type"); });
  if (hasBody && !typed) transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

  log.debug("{} {}", pub(request.method), pub(transfer->logUrl));
  engine_->start(transfer);
  co_await waitFor(engine_, transfer, [](HttpTransfer& t) { return t.headReady; });
  HttpHead head;
  {
    std::lock_guard lock(transfer->mutex);
    if (!transfer->headReady) {
      auto error = transfer->error ? transfer->error : std::make_exception_ptr(cancelledError());
      std::rethrow_exception(error);
    }
    head = transfer->head;
  }
  log.debug("{} {}: status {}", pub(request.method), pub(transfer->logUrl), pub(head.status));
  co_return std::unique_ptr<HttpResponse>(
      new HttpResponse(engine_, std::move(transfer), std::move(head), configuration_.maxLineBytes));
}

}  // namespace murmory::platform
