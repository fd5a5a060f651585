#pragma once
// Deepgram's pre-recorded transcription: the request address and the reading of its answer
// (channel 0 is the microphone, the user; other channels are remote speakers).
#include <asio.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/TranscriptionSegment.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HttpClient.h"

namespace murmory::ai {

enum class DeepgramErrorCode { networkError, invalidResponse, apiError, parseError, missingAPIKey, audioEncodingFailed };

class DeepgramError : public platform::TypedError<DeepgramErrorCode> {
 public:
  static DeepgramError networkError(const std::string& underlying);
  static DeepgramError invalidResponse(const std::string& text);
  static DeepgramError apiError(const std::string& text);
  static DeepgramError parseError(const std::string& text);
  static DeepgramError missingAPIKey();
  static DeepgramError audioEncodingFailed();

 private:
  using TypedError::TypedError;
};

struct DeepgramTranscriber {
  static constexpr const char* defaultHost = "https://api.deepgram.com";
  // Answers are read at most this far.
  static constexpr std::size_t maxTranscriptBytes = 32u << 20;

  // `host` + "/v1/listen" with model, multichannel, diarize, punctuate, utterances and one
  // keyterm per term, values percent-encoded; none for a host that is not an http(s) address.
  static std::optional<std::string> requestURL(const std::string& model, const std::vector<std::string>& keyterms,
                                               const std::string& host = defaultHost);
  // Throws DeepgramError::parseError. Sorted by start.
  static std::vector<TranscriptionSegment> parseDeepgramResponse(std::string_view body);
  // The apiError text of a refused status: the body as text (at most 300 characters), or
  // "Status code " and the status when it is not UTF-8.
  static std::string errorText(int status, std::string_view body);

  // Sends a prepared audio file (streamed from disk, never held whole) and reads the answer.
  // `temporary` files are removed on every way out; the recording's own file never is. Throws
  // DeepgramError.
  static asio::awaitable<std::vector<TranscriptionSegment>> sendPrepared(
      platform::HttpClient& client, const std::filesystem::path& file, bool temporary, const std::string& apiKey,
      const std::string& model, const std::vector<std::string>& keyterms, const std::string& host = defaultHost);
};

}  // namespace murmory::ai
