#pragma once
// The two requests that send one AAC chunk to Gemini for transcription (Interactions for
// "transcribe" models, generateContent otherwise), the classification of one exchange and the
// rule for trying again. Stateless; the API key travels only in its header.
#include <asio.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "Intelligence/RAG/AIServiceConfiguration.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

enum class GeminiRequestBuildErrorCode { encodedRequestTooLarge, invalidEndpoint, invalidBody };

class GeminiRequestBuildError : public platform::TypedError<GeminiRequestBuildErrorCode> {
 public:
  static GeminiRequestBuildError encodedRequestTooLarge(std::size_t bytes);
  static GeminiRequestBuildError invalidEndpoint();
  static GeminiRequestBuildError invalidBody();
  std::size_t size() const noexcept { return size_; }

 private:
  GeminiRequestBuildError(GeminiRequestBuildErrorCode code, const std::string& message, std::size_t size)
      : TypedError(code, message), size_(size) {}
  std::size_t size_;
};

enum class GeminiHTTPErrorCode { httpStatus, invalidHTTPResponse };

class GeminiHTTPError : public platform::TypedError<GeminiHTTPErrorCode> {
 public:
  static GeminiHTTPError httpStatus(int status, std::optional<double> retryAfter);
  static GeminiHTTPError invalidHTTPResponse();
  int status() const noexcept { return status_; }
  std::optional<double> retryAfter() const noexcept { return retryAfter_; }
  bool operator==(const GeminiHTTPError& other) const {
    return code() == other.code() && status_ == other.status_ && retryAfter_ == other.retryAfter_;
  }

 private:
  GeminiHTTPError(GeminiHTTPErrorCode code, const std::string& message, int status, std::optional<double> retryAfter)
      : TypedError(code, message), status_(status), retryAfter_(retryAfter) {}
  int status_;
  std::optional<double> retryAfter_;
};

struct GeminiRequestBuilder {
  static constexpr std::size_t maxEncodedBodyBytes = 20'971'520;
  static constexpr double requestTimeout = 360;  // idle limit

  // `baseURL` is the API's scheme and host (a setting). Model ids go into the path unescaped, so
  // only [A-Za-z0-9._-] is accepted; anything else is invalidEndpoint.
  static platform::HttpRequest buildInteractionsRequest(std::string_view audioData, const std::string& apiKey,
                                                        const std::string& model, const std::string& baseURL);
  static platform::HttpRequest buildGenerateContentRequest(std::string_view audioData, const std::string& apiKey,
                                                           const std::string& model, const std::string& prompt,
                                                           const std::string& baseURL);
  static bool isValidModelId(std::string_view model);
  static std::string base64(std::string_view bytes);
};

struct GeminiRequestRetry {
  static constexpr int maxAttempts = 4;
  static constexpr double baseDelay = 2;
  static constexpr double maxDelay = 16;
  static const std::set<int> retryableHTTPStatuses;

  static bool shouldRetry(const std::exception_ptr& error);
  // A cancelled request, wait or audio read.
  static bool isCancellation(const std::exception_ptr& error);
  // The "Retry-After" seconds when the header holds a finite, non-negative decimal number.
  static std::optional<double> retryAfterSeconds(const platform::HttpHead& response);
  // One exchange's outcome: the body for 200, else throws GeminiHTTPError (logging the API's message).
  static std::string classify(const platform::HttpResult& result);
};

// A ServiceClock whose waits are a sleeper function's (the cloud transcribers' tests pass one that
// records the waits), so their retries run through withRetry.
class SleeperServiceClock : public ServiceClock {
 public:
  using Sleeper = std::function<asio::awaitable<void>(double seconds)>;
  explicit SleeperServiceClock(Sleeper sleep) : sleep_(std::move(sleep)) {}
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(Duration duration) override {
    co_await sleep_(std::chrono::duration<double>(duration).count());
  }

 private:
  Sleeper sleep_;
};

// The URL-loading codes that a new attempt may cure: time-outs, unknown or unreachable hosts,
// lost or missing connections, unavailable resources and bad server answers.
bool defaultShouldRetryUrlError(const platform::UrlError& error);

}  // namespace murmory::ai
