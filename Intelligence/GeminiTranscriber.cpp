#include "Intelligence/GeminiTranscriber.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "Intelligence/CloudWorkFolder.h"
#include "Intelligence/GeminiAudioChunker.h"
#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiTranscriptStitcher.h"
#include "Intelligence/RAG/RetryRoutine.h"
#include "Intelligence/Transcription/TranscriptQualityValidator.h"
#include "Platform/Concurrency.h"
#include "Platform/Runtime/AudioFileDecoder.h"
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
  auto attempt = [&client, &request]() -> asio::awaitable<std::string> {
    platform::HttpResult result;
    try {
      result = co_await client.fetch(request, maxAnswerBytes);
    } catch (const platform::UrlError& error) {
      // An answer past the cap is unreadable, not a network failure worth another try.
      if (error.code() == platform::UrlErrorCode::dataLengthExceedsMaximum) throw GeminiHTTPError::invalidHTTPResponse();
      throw;
    }
    co_return GeminiRequestRetry::classify(result);
  };
  std::function<bool(std::exception_ptr)> shouldRetry = GeminiRequestRetry::shouldRetry;
  RetryServerDelay serverDelay = [](std::exception_ptr error) -> std::optional<double> {
    try {
      std::rethrow_exception(error);
    } catch (const GeminiHTTPError& e) {
      return e.retryAfter();
    } catch (...) {
      return std::nullopt;
    }
  };
  RetryObserver onRetry = [](int number, std::exception_ptr, double wait) {
    logger().debug("{}", platform::pub(fmt::format("[Gemini] Transient request failure after attempt {}; retrying in {:.2f}s",
                                                   number, wait)));
  };
  std::shared_ptr<ServiceClock> clock = std::make_shared<SleeperServiceClock>(sleep);
  const RetryPolicy policy{GeminiRequestRetry::maxAttempts, GeminiRequestRetry::baseDelay, GeminiRequestRetry::maxDelay};
  std::exception_ptr failure;
  try {
    co_return co_await withRetry(policy, std::move(shouldRetry), std::move(serverDelay), std::move(onRetry),
                                 std::move(attempt), std::move(clock));
  } catch (...) {
    failure = std::current_exception();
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

namespace murmory::ai {

const GeminiTranscriber::Configuration GeminiTranscriber::Configuration::standard{};

GeminiTranscriber::GeminiTranscriber(std::shared_ptr<platform::HttpClient> client, std::string baseURL,
                                     IdentityReader identity, Configuration configuration, Sleeper sleep,
                                     std::filesystem::path temporaryDirectory)
    : client_(std::move(client)),
      baseURL_(std::move(baseURL)),
      identity_(std::move(identity)),
      configuration_(configuration),
      sleep_(sleep ? std::move(sleep) : realSleeper()),
      temporaryDirectory_(std::move(temporaryDirectory)) {}

namespace {

asio::awaitable<void> checkCancelled() {
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) platform::throwCancelled();
}

}  // namespace

asio::awaitable<std::vector<TranscriptionSegment>> GeminiTranscriber::transcribe(std::filesystem::path audio,
                                                                                  std::string apiKey, std::string model) {
  const std::string key = platform::unicode::trim(apiKey);
  if (key.empty()) throw GeminiError::missingAPIKey();
  logger().info("Starting chunked Gemini transcription with model {}", platform::pub(model));
  logger().debug("[Gemini] Starting chunked transcription: {}, model={}", audio.filename().string(),
                 platform::pub(model));

  std::shared_ptr<const GeminiAudioChunker> chunker;
  std::exception_ptr loadFailure;
  try {
    auto load = [audio](std::stop_token stop) {
      return std::make_shared<const GeminiAudioChunker>(GeminiAudioChunker::load(audio, stop));
    };
    chunker = co_await platform::offload(std::move(load));
  } catch (...) {
    loadFailure = std::current_exception();
  }
  if (loadFailure) {
    if (GeminiRequestRetry::isCancellation(loadFailure)) platform::throwCancelled();
    logger().debug("{}", platform::pub(std::string("[Gemini] Native audio preparation failed before chunking")));
    throw GeminiError::audioEncodingFailed();
  }
  const auto ranges =
      GeminiAudioChunkPlanner::ranges(chunker->duration(), configuration_.chunkDuration, configuration_.chunkOverlap);
  if (ranges.empty()) throw GeminiError::audioEncodingFailed();
  // Shared with the encoder: a cancelled encoding still finishing on its worker keeps the folder
  // until it returns, and the folder goes with the last owner.
  const auto folder = std::make_shared<CloudWorkFolder>("Murmory_Gemini_", temporaryDirectory_);

  std::vector<GeminiChunkTranscript> chunks;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    co_await checkCancelled();
    const GeminiAudioChunkRange range = ranges[i];
    const auto file = folder->path() / ("chunk-" + std::to_string(i) + ".m4a");
    logger().debug("{}", platform::pub(fmt::format("[Gemini] Preparing chunk {}/{} ({:.1f}-{:.1f}s)", i + 1,
                                                   ranges.size(), range.start, range.end)));
    std::exception_ptr encodeFailure;
    try {
      auto write = [chunker, folder, range, file](std::stop_token stop) { chunker->writeChunk(range, file, stop); };
      co_await platform::offload(std::move(write));
    } catch (...) {
      encodeFailure = std::current_exception();
    }
    if (encodeFailure) {
      if (GeminiRequestRetry::isCancellation(encodeFailure)) platform::throwCancelled();
      logger().debug("{}", platform::pub("[Gemini] Native AAC preparation failed for chunk " + std::to_string(i + 1)));
      throw GeminiError::audioEncodingFailed();
    }
    auto segments = co_await transcribePreparedChunk(file, range.end - range.start, key, model,
                                                     static_cast<std::int64_t>(i));
    for (auto& segment : segments) segment.speaker = chunkScopedLabel(segment.speaker, static_cast<std::int64_t>(i));
    chunks.push_back({range, std::move(segments)});
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
  }
  const auto stitched = GeminiTranscriptStitcher::stitch(std::move(chunks));
  logger().debug("{}", platform::pub(fmt::format("[Gemini] Chunked transcription complete: {} chunks, {} segments",
                                                 ranges.size(), stitched.size())));
  std::vector<TranscriptionSegment> out;
  out.reserve(stitched.size());
  for (const auto& segment : stitched) {
    const auto identity = identity_ ? identity_() : std::nullopt;
    auto matchesUser = [&identity](std::string_view label) { return identity && identity->matches(label); };
    out.push_back({segment.start, segment.end, segment.text, parseSpeaker(segment.speaker, matchesUser), std::nullopt});
  }
  co_return out;
}

asio::awaitable<std::vector<GeminiRelativeSegment>> GeminiTranscriber::transcribePreparedChunk(
    const std::filesystem::path& chunk, double duration, const std::string& apiKey, const std::string& model,
    std::int64_t chunkIndex) {
  std::error_code sizeError;
  const auto size = std::filesystem::file_size(chunk, sizeError);
  if (sizeError) throw GeminiError::audioEncodingFailed();
  if (size > configuration_.maxChunkBytes) throw GeminiError::audioChunkTooLarge(size);
  co_await checkCancelled();
  std::string audio;
  {
    std::ifstream in(chunk, std::ios::binary);
    audio.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw GeminiError::audioEncodingFailed();
  }
  co_await checkCancelled();
  const std::string number = std::to_string(chunkIndex + 1);
  for (bool retryAllowed = true;; retryAllowed = false) {
    const auto identity = identity_ ? identity_() : std::nullopt;
    const std::string prompt = identity ? transcriptionPrompt(identity->name, identity->allNames())
                                        : transcriptionPrompt(std::nullopt, {});
    const std::string body = co_await requestTranscription(*client_, audio, apiKey, model, prompt, baseURL_, sleep_);
    // What a reply's check says can quote the reply, so the log shows its type and code only.
    platform::Failure failure;
    bool quality = false;
    try {
      const auto parsed = GeminiStructuredResponseParser::parse(body);
      if (parsed.empty()) co_return parsed;
      const auto sanitized = GeminiTimestampSanitizer::sanitize(parsed, duration);
      co_return TranscriptQualityValidator::validateAndDeduplicate(sanitized, duration);
    } catch (const GeminiStructuredResponseError& e) {
      failure = platform::failure(e);
    } catch (const TranscriptQualityError& e) {
      failure = platform::failure(e);
      quality = true;
    }
    if (!retryAllowed) {
      if (!quality) throw GeminiError::invalidResponse();
      logger().debug("[Gemini] Chunk {} rejected after retry: {}", platform::pub(number), failure);
      throw GeminiError::invalidTranscript();
    }
    logger().debug("[Gemini] Chunk {} failed {} validation: {}; retrying once", platform::pub(number),
                   platform::pub(quality ? "quality" : "structured response"), failure);
    co_await checkCancelled();
  }
}

}  // namespace murmory::ai
