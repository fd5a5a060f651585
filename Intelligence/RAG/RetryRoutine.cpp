#include "Intelligence/RAG/RetryRoutine.h"

#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

const RetryPolicy RetryPolicy::none{1, 0, 0};
const RetryPolicy RetryPolicy::llmDefault{3, 0.5, 8.0};

double RetryPolicy::backoff(std::int64_t attempt, double unit) const {
  const double doubling = baseDelay * std::pow(2.0, static_cast<double>(attempt - 1));
  const double wait = std::min(maxDelay, doubling) * (0.5 + 0.5 * std::clamp(unit, 0.0, 1.0));
  return std::isfinite(wait) && wait > 0 ? wait : 0;
}

bool RetryClassifier::defaultShouldRetry(std::exception_ptr error) {
  if (platform::isCancellation(error)) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::UrlError& e) {
    using C = platform::UrlErrorCode;
    switch (e.code()) {
      case C::timedOut:
      case C::cannotFindHost:
      case C::cannotConnectToHost:
      case C::networkConnectionLost:
      case C::notConnectedToInternet:
      case C::badServerResponse: return true;
      default: break;
    }
    // The two transient codes the client has no name for: a failed DNS lookup, an unavailable resource.
    return e.rawCode() == -1006 || e.rawCode() == -1008;
  } catch (...) {
    return true;
  }
}

bool RetryClassifier::isTransientHTTPStatus(int status) {
  return status == 408 || status == 425 || status == 429 || (status >= 500 && status <= 599);
}

double RetryDelaySelector::select(double backoff, std::optional<double> serverDelay) {
  double wait = std::isfinite(backoff) && backoff >= 0 ? backoff : 0;
  if (wait == 0) wait = 0;  // negative zero
  if (serverDelay && std::isfinite(*serverDelay) && *serverDelay >= 0) wait = std::max(wait, *serverDelay);
  return std::min(wait, maxServerDelaySeconds);
}

}  // namespace murmory::ai
