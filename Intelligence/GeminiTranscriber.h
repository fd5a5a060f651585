#pragma once
// The Gemini transcriber's rules around its chunk requests: its errors, the prompt, the
// chunk-scoped speaker labels and the mapping of labels to the engine's speakers.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/GeminiStructuredResponseParser.h"
#include "Intelligence/RAG/AIServiceConfiguration.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/Transcription/CloudTranscribing.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/TranscriptionSegment.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

enum class GeminiErrorCode {
  audioChunkTooLarge,
  encodedRequestTooLarge,
  apiError,
  missingAPIKey,
  audioEncodingFailed,
  invalidResponse,
  networkError,
  invalidTranscript
};

class GeminiError : public platform::TypedError<GeminiErrorCode> {
 public:
  static GeminiError audioChunkTooLarge(std::size_t bytes);
  static GeminiError encodedRequestTooLarge(std::size_t bytes);
  static GeminiError apiError(int status);
  static GeminiError missingAPIKey();
  static GeminiError audioEncodingFailed();
  static GeminiError invalidResponse();
  static GeminiError networkError();
  static GeminiError invalidTranscript();
  int status() const noexcept { return status_; }

 private:
  GeminiError(GeminiErrorCode code, const std::string& message, int status = 0)
      : TypedError(code, message), status_(status) {}
  int status_;
};

// Transcribes a recording with Gemini: overlapping chunks encoded one at a time into a private
// "Murmory_Gemini_<UUID>" folder, sent one after another, each answer checked (once more on a bad
// one), stitched, and the labels mapped to speakers. All or nothing; the folder goes on every way
// out. One transcription at a time per instance.
class GeminiTranscriber : public GeminiTranscribing {
 public:
  using IdentityReader = std::function<std::optional<UserIdentity>()>;
  // Waits `seconds`; cancellable. Tests pass a recording clock.
  using Sleeper = std::function<asio::awaitable<void>(double seconds)>;
  struct Configuration {
    double chunkDuration = 300;
    double chunkOverlap = 3;
    std::size_t maxChunkBytes = 20'971'520;
    static const Configuration standard;
  };

  // `client` carries the user's SOCKS proxy (GeminiSOCKSProxy::apply); `baseURL` is the API's
  // scheme and host; `identity` is read afresh for every prompt and label.
  GeminiTranscriber(std::shared_ptr<platform::HttpClient> client, std::string baseURL, IdentityReader identity,
                    Configuration configuration = Configuration::standard, Sleeper sleep = realSleeper(),
                    std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path());

  // Throws GeminiError, or the cancellation (ConcurrencyError or UrlError cancelled).
  asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio, std::string apiKey,
                                                                 std::string model) override;
  // One chunk's checked segments, relative to the chunk: one more request when the answer fails
  // its structure or quality checks.
  asio::awaitable<std::vector<GeminiRelativeSegment>> transcribePreparedChunk(const std::filesystem::path& chunk,
                                                                              double duration, const std::string& apiKey,
                                                                              const std::string& model,
                                                                              std::int64_t chunkIndex);

 private:
  std::shared_ptr<platform::HttpClient> client_;
  std::string baseURL_;
  IdentityReader identity_;
  Configuration configuration_;
  Sleeper sleep_;
  std::filesystem::path temporaryDirectory_;

 public:
  static constexpr double chunkDuration = 300;
  static constexpr double chunkOverlap = 3;
  static constexpr std::size_t maxChunkBytes = 20'971'520;

  // The 13-line prompt; with a user's name, two more lines naming the local voice and spelling
  // the user's names (`allNames` in their order).
  static std::string transcriptionPrompt(const std::optional<std::string>& name, const std::vector<std::string>& allNames);
  // A remote speaker's label made unique across chunks: "spk:" + (chunk × 100 + k). A number k of
  // 100 or more would collide with the next chunk's (or overflow): such labels become "Unknown".
  // Labels that name no remote speaker stay as they are.
  static std::string chunkScopedLabel(std::string_view label, std::int64_t chunkIndex);
  // You/me/host/local, or a label `matchesUser` accepts: the user; "unknown": unknown; a remote
  // number: remote(n); anything else: unknown.
  static TranscriptionEngine::Speaker parseSpeaker(std::string_view label,
                                                   const std::function<bool(std::string_view)>& matchesUser);

  static Sleeper realSleeper();
  // Sends one request with up to four attempts (2 s, 4 s, 8 s backoff with jitter; a longer
  // Retry-After wins, at most 300 s) and returns the body of the 200 answer. Throws GeminiError
  // (apiError, invalidResponse, networkError) or the cancellation as it came.
  static asio::awaitable<std::string> executeDataRequest(platform::HttpClient& client, const platform::HttpRequest& request,
                                                         const Sleeper& sleep);
  // One chunk's answer: the Interactions request for "transcribe" models (no prompt), else
  // generateContent with the prompt; an Interactions 404 falls back to generateContent once.
  static asio::awaitable<std::string> requestTranscription(platform::HttpClient& client, const std::string& audio,
                                                           const std::string& apiKey, const std::string& model,
                                                           const std::string& prompt, const std::string& baseURL,
                                                           const Sleeper& sleep);
  static constexpr double maxRetryWait = 300;
  static constexpr std::size_t maxAnswerBytes = 32u << 20;
};

}  // namespace murmory::ai
