#include "Intelligence/GeminiTranscriber.h"

#include <fmt/format.h>

#include <cmath>
#include <random>

#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiStructuredResponseParser.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"

// g++ 12 reports asio's coroutine frames as a mismatched new and delete; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

namespace {
std::string megabytes(std::size_t bytes) { return std::to_string(bytes / 1'000'000); }
}  // namespace

GeminiError GeminiError::audioChunkTooLarge(std::size_t bytes) {
  return GeminiError(GeminiErrorCode::audioChunkTooLarge, "Prepared audio chunk is too large (" + megabytes(bytes) + " MB).");
}
GeminiError GeminiError::encodedRequestTooLarge(std::size_t bytes) {
  return GeminiError(GeminiErrorCode::encodedRequestTooLarge,
                     "Encoded Gemini request is too large (" + megabytes(bytes) + " MB).");
}
GeminiError GeminiError::apiError(int status) {
  return GeminiError(GeminiErrorCode::apiError,
                     "Gemini transcription request failed with HTTP " + std::to_string(status) + ".", status);
}
GeminiError GeminiError::missingAPIKey() {
  return GeminiError(GeminiErrorCode::missingAPIKey, "Gemini API key is not configured.");
}
GeminiError GeminiError::audioEncodingFailed() {
  return GeminiError(GeminiErrorCode::audioEncodingFailed, "Failed to prepare audio for Gemini transcription.");
}
GeminiError GeminiError::invalidResponse() {
  return GeminiError(GeminiErrorCode::invalidResponse, "Gemini returned an invalid transcription response.");
}
GeminiError GeminiError::networkError() {
  return GeminiError(GeminiErrorCode::networkError, "Gemini transcription could not reach the service.");
}
GeminiError GeminiError::invalidTranscript() {
  return GeminiError(GeminiErrorCode::invalidTranscript, "Gemini returned an invalid or repetitive transcript chunk.");
}

std::string GeminiTranscriber::transcriptionPrompt(const std::optional<std::string>& name,
                                                   const std::vector<std::string>& allNames) {
  std::string prompt =
      "Transcribe only the speech that is actually audible in this audio chunk.\n"
      "Return segments with numeric start and end times in seconds relative to the\n"
      "beginning of this chunk, plus a speaker label and the spoken text.\n"
      "\n"
      "Rules:\n"
      "- Omit silence, music, noise, and unclear or unintelligible audio.\n"
      "- Never invent speech.\n"
      "- Never repeat speech or continue a phrase that is not audible.\n"
      "- Keep timestamps within this audio chunk and ensure end is greater than start.\n"
      "- Use \"You\" for the clearest local/host voice when identifiable.\n"
      "- Use \"Speaker 1\", \"Speaker 2\", and so on for other identifiable voices.\n"
      "- Use \"Unknown\" only when a speaker cannot be identified.\n"
      "- Keep segments concise while preserving the spoken meaning.";
  if (!name) return prompt;
  std::string names;
  for (const auto& n : allNames) names += (names.empty() ? "" : ", ") + n;
  prompt += "\n- The local/host voice is " + *name + "; label it \"You\".";
  prompt += "\n- Spell the user's names as: " + names + ".";
  return prompt;
}

std::string GeminiTranscriber::chunkScopedLabel(std::string_view label, std::int64_t chunkIndex) {
  const auto k = GeminiSpeakerLabel::remoteIndex(label);
  if (!k) return std::string(label);
  if (*k >= 100 || chunkIndex < 0 || chunkIndex > (INT64_MAX - 99) / 100) return "Unknown";
  return "spk:" + std::to_string(chunkIndex * 100 + *k);
}

TranscriptionEngine::Speaker GeminiTranscriber::parseSpeaker(std::string_view label,
                                                             const std::function<bool(std::string_view)>& matchesUser) {
  using Speaker = TranscriptionEngine::Speaker;
  const std::string lowered = platform::unicode::lowercased(platform::unicode::trim(label));
  if (lowered == "you" || lowered == "me" || lowered == "host" || lowered == "local") return Speaker::user();
  if (matchesUser && matchesUser(label)) return Speaker::user();
  if (lowered == "unknown") return Speaker::unknown();
  if (const auto n = GeminiSpeakerLabel::remoteIndex(label)) return Speaker::remote(*n);
  return Speaker::unknown();
}

}  // namespace murmory::ai

namespace murmory::ai {

namespace {

const platform::Logger& logger() {
  static const platform::Logger log("GeminiTranscriber");
  return log;
}

double jitter() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.5, std::nextafter(1.0, 2.0))(engine);
}

}  // namespace

GeminiTranscriber::Sleeper GeminiTranscriber::realSleeper() {
  return [](double seconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(seconds, 0.0, maxRetryWait))));
    co_await timer.async_wait(asio::use_awaitable);
  };
}

asio::awaitable<std::string> GeminiTranscriber::executeDataRequest(platform::HttpClient& client,
                                                                   const platform::HttpRequest& request,
                                                                   const Sleeper& sleep) {
  std::exception_ptr failure;
  for (int attempt = 1;; ++attempt) {
    failure = nullptr;
    try {
      platform::HttpResult result = co_await client.fetch(request, maxAnswerBytes);
      co_return GeminiRequestRetry::classify(result);
    } catch (const platform::UrlError& error) {
      // An answer past the cap is unreadable, not a network failure worth another try.
      failure = error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum
                    ? std::make_exception_ptr(GeminiHTTPError::invalidHTTPResponse())
                    : std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    if (attempt >= GeminiRequestRetry::maxAttempts || !GeminiRequestRetry::shouldRetry(failure)) break;
    double backoff = std::min(GeminiRequestRetry::maxDelay, GeminiRequestRetry::baseDelay * std::pow(2.0, attempt - 1)) *
                     jitter();
    if (!std::isfinite(backoff) || backoff < 0) backoff = 0;
    double wait = backoff;
    try {
      std::rethrow_exception(failure);
    } catch (const GeminiHTTPError& e) {
      if (e.retryAfter() && backoff <= *e.retryAfter()) wait = std::min(*e.retryAfter(), maxRetryWait);
    } catch (...) {
    }
    logger().debug("{}", platform::pub(fmt::format(
                             "[Gemini] Transient request failure after attempt {}; retrying in {:.2f}s", attempt, wait)));
    co_await sleep(wait);
  }
  if (GeminiRequestRetry::isCancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const GeminiHTTPError& e) {
    if (e.code() == GeminiHTTPErrorCode::invalidHTTPResponse) throw GeminiError::invalidResponse();
    throw GeminiError::apiError(e.status());
  } catch (const GeminiError&) {
    throw;
  } catch (...) {
    throw GeminiError::networkError();
  }
}

asio::awaitable<std::string> GeminiTranscriber::requestTranscription(platform::HttpClient& client,
                                                                     const std::string& audio, const std::string& apiKey,
                                                                     const std::string& model, const std::string& prompt,
                                                                     const std::string& baseURL, const Sleeper& sleep) {
  const bool transcribeModel = platform::unicode::lowercased(model).find("transcribe") != std::string::npos;
  platform::HttpRequest request;
  try {
    request = transcribeModel ? GeminiRequestBuilder::buildInteractionsRequest(audio, apiKey, model, baseURL)
                              : GeminiRequestBuilder::buildGenerateContentRequest(audio, apiKey, model, prompt, baseURL);
  } catch (const GeminiRequestBuildError& error) {
    if (error.code() == GeminiRequestBuildErrorCode::encodedRequestTooLarge) {
      throw GeminiError::encodedRequestTooLarge(error.size());
    }
    throw GeminiError::invalidResponse();
  }
  try {
    co_return co_await executeDataRequest(client, request, sleep);
  } catch (const GeminiError& error) {
    if (!(transcribeModel && error.code() == GeminiErrorCode::apiError && error.status() == 404)) throw;
  }
  logger().debug("{}", platform::pub(std::string("[Gemini] Interactions API returned 404; trying generateContent fallback")));
  platform::HttpRequest fallback = GeminiRequestBuilder::buildGenerateContentRequest(audio, apiKey, model, prompt, baseURL);
  co_return co_await executeDataRequest(client, fallback, sleep);
}

}  // namespace murmory::ai
