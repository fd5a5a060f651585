#pragma once
// Deepgram's pre-recorded transcription: the request address and the reading of its answer
// (channel 0 is the microphone, the user; other channels are remote speakers).
#include <asio.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/Transcription/CloudTranscribing.h"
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

// Transcribes a recording with Deepgram in one request: the recording's two tracks exported as
// one two-channel AAC file into a private "Murmory_Deepgram_<UUID>" folder (gone on every way
// out), streamed to the service, the answer read into user and remote lines. No retry.
class DeepgramTranscriber : public DeepgramTranscribing {
 public:
  explicit DeepgramTranscriber(std::shared_ptr<platform::HttpClient> client, std::string host = defaultHost,
                               std::filesystem::path temporaryDirectory = std::filesystem::temp_directory_path());

  // Throws DeepgramError, platform::AudioFileError when the recording cannot be read, or the
  // cancellation.
  asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio, std::string apiKey,
                                                                 std::string model,
                                                                 std::vector<std::string> keyterms) override;

 private:
  std::shared_ptr<platform::HttpClient> client_;
  std::string host_;
  std::filesystem::path temporaryDirectory_;

 public:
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

  static constexpr int exportSampleRate = 44100;
  static constexpr int exportBitRatePerChannel = 64000;

  // The recording's first two audio tracks as one AAC file at `target` (created 0600): channel 0
  // the first track (the microphone), channel 1 the second, each down-mixed to mono and placed on
  // the recording's line (holes are silence); one channel for a one-track recording. False, with
  // nothing written, when the recording has no audio track (it is then sent as it is). Throws
  // platform::AudioFileError (unreadable, or encodingFailed) or ConcurrencyError(cancelled); the
  // target may then hold a partial file.
  static bool exportAudio(const std::filesystem::path& recording, const std::filesystem::path& target,
                          std::stop_token stop = {});

  // Sends a prepared audio file (streamed from disk, never held whole) and reads the answer.
  // `temporary` files are removed on every way out; the recording's own file never is. Throws
  // DeepgramError.
  static asio::awaitable<std::vector<TranscriptionSegment>> sendPrepared(
      platform::HttpClient& client, const std::filesystem::path& file, bool temporary, const std::string& apiKey,
      const std::string& model, const std::vector<std::string>& keyterms, const std::string& host = defaultHost);
};

}  // namespace murmory::ai
