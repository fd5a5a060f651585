#pragma once
// The one HTTP client of the system (cloud APIs, uploads, model downloads): libcurl's multi
// interface driven by a thread of the client's own, with a coroutine API. Every awaitable resumes
// on the awaiting coroutine's executor and honours asio cancellation: a cancelled await ends at
// once with UrlError::cancelled and the transfer is dropped. A client is safe for concurrent use
// from any thread; one HttpResponse is read by one coroutine at a time.
//
// Only https URLs are fetched, or http to a loopback host; anything else fails before any
// connection is made. URLs reach the log without user-info, query or fragment; headers never do.
#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

class NetworkMonitor;

// The URL-loading system's error codes; an error for a refused HTTP status carries the status
// itself as its code (httpStatus()).
enum class UrlErrorCode {
  cancelled = -999,
  timedOut = -1001,
  unsupportedURL = -1002,  // not https (nor http to loopback), or not a URL at all
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  httpTooManyRedirects = -1007,
  notConnectedToInternet = -1009,  // no network path and the host could not be reached
  badServerResponse = -1011,       // a reply that is not HTTP, or a line past its cap
  fileDoesNotExist = -1100,        // an upload's body file cannot be read
  dataLengthExceedsMaximum = -1103,  // a body past the caller's cap
  secureConnectionFailed = -1200,
  // A header name or value holding a control character (a key pasted with its line end, say):
  // refused before any connection, for every caller, so no header can be split or smuggled.
  invalidHeader = -2000,
};

class UrlError : public TypedError<UrlErrorCode> {
 public:
  using TypedError::TypedError;
  // An error for a reply whose status the caller refuses (401, 500...).
  static UrlError forStatus(int status);
  // The HTTP status when this error stands for one, else nullopt.
  std::optional<int> httpStatus() const;
  bool isCancellation() const noexcept override { return code() == UrlErrorCode::cancelled; }
};

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;  // never logged
  std::string body;
  // When set, the body is this file's contents, read while sending (uploads); `body` is ignored.
  // The file goes between `bodyFilePrefix` and `bodyFileSuffix` (a multipart upload of a whole
  // recording never holds it in memory).
  std::optional<std::filesystem::path> bodyFile;
  std::string bodyFilePrefix;
  std::string bodyFileSuffix;
  // Seconds without a byte either way, and for the whole exchange; unset: the client's.
  std::optional<double> idleTimeout;
  std::optional<double> totalTimeout;
  // Redirects followed (https, or loopback http), the credentials dropped at each; 0 returns the
  // redirect itself to the caller, as API calls want.
  int maxRedirects = 0;
};

struct HttpHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string url;  // the URL that answered, after any redirects
  // The first header of that name, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpClientConfiguration {
  double idleTimeout = 60;
  double totalTimeout = 300;
  // A proxy for every request, such as "socks5h://127.0.0.1:1080" (names resolved by the proxy);
  // empty: none (proxy variables of the environment are ignored).
  std::string proxy;
  // Received bytes held for a slow reader before the transfer pauses.
  std::size_t maxBufferedBytes = 4u << 20;
  // Longest line readLine() accepts.
  std::size_t maxLineBytes = 1u << 20;

  static const HttpClientConfiguration standard;
};

// Splits a byte stream into lines ended by LF, CR or CRLF, wherever the stream was cut into
// pieces (a CRLF split between two pieces is one line end). Lines come without their end.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}
  // Appends the lines `piece` completes to `lines`; false when a line exceeds the cap.
  bool feed(std::string_view piece, std::deque<std::string>& lines);
  // The last line when the stream ended without a line end.
  std::optional<std::string> finish();

 private:
  std::size_t maxLineBytes_;
  std::string partial_;
  bool afterCR_ = false;
};

struct HttpTransfer;
class HttpEngine;

// A reply whose head has arrived; its body is read through one of the read functions.
// Destroying it drops the transfer.
class HttpResponse {
 public:
  ~HttpResponse();
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;

  const HttpHead& head() const { return head_; }
  int status() const { return head_.status; }

  // The next received bytes; empty at the end of the body. Throws UrlError.
  asio::awaitable<std::string> readSome();
  // The rest of the body; dataLengthExceedsMaximum when it grows past `maxBytes`.
  asio::awaitable<std::string> readAll(std::size_t maxBytes);
  // The next line (server-sent events and other line streams), nullopt at the end;
  // badServerResponse for a line past the client's cap.
  asio::awaitable<std::optional<std::string>> readLine();
  // Drops the transfer; a pending or later read ends with UrlError::cancelled. Any thread.
  void cancel();

 private:
  friend class HttpClient;
  HttpResponse(std::shared_ptr<HttpEngine> engine, std::shared_ptr<HttpTransfer> transfer, HttpHead head,
               std::size_t maxLineBytes);

  std::shared_ptr<HttpEngine> engine_;
  std::shared_ptr<HttpTransfer> transfer_;
  HttpHead head_;
  LineSplitter splitter_;
  std::deque<std::string> lines_;
  bool ended_ = false;
  bool overlong_ = false;  // a line past the cap: refused once the lines before it are read
};

// A whole reply.
struct HttpResult {
  HttpHead head;
  std::string body;
};

class HttpClient {
 public:
  // `monitor` (optional) tells an unreachable host apart from no network at all.
  explicit HttpClient(HttpClientConfiguration configuration = HttpClientConfiguration::standard,
                      std::shared_ptr<NetworkMonitor> monitor = nullptr);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and returns once the head of the final reply has arrived, whatever its status.
  // Throws UrlError.
  asio::awaitable<std::unique_ptr<HttpResponse>> send(HttpRequest request);
  // send() and the whole body, capped at `maxBodyBytes`.
  asio::awaitable<HttpResult> fetch(HttpRequest request, std::size_t maxBodyBytes);

  const HttpClientConfiguration& configuration() const { return configuration_; }

 private:
  asio::awaitable<std::unique_ptr<HttpResponse>> sendOnce(const HttpRequest& request, const std::string& url);

  HttpClientConfiguration configuration_;
  std::shared_ptr<NetworkMonitor> monitor_;
  std::shared_ptr<HttpEngine> engine_;
};

// `url` without user-info, query and fragment, as it may be logged; "<invalid URL>" when unparsable.
std::string redactedUrl(const std::string& url);
// Whether the client would fetch `url` at all: https, or http to this computer's loopback.
bool isFetchableUrl(const std::string& url);

// An HTTP status as a person reads it: "404 Not Found", "503 Service Unavailable"; the number
// alone for a status without a common phrase.
std::string httpStatusText(int status);
// `text` with every byte but the unreserved ones (letters, digits, "-._~", and "/" when
// `keepSlashes`) percent-encoded: a path component, or a path, made from outside text.
std::string percentEncode(std::string_view text, bool keepSlashes);
// The URL's host as written in it (percent-encoded); none for an unparsable URL.
std::optional<std::string> urlHost(const std::string& url);

}  // namespace murmory::platform
