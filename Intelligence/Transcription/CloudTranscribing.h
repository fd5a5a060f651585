#pragma once
// What the transcription engine's cloud paths need of the three cloud transcribers (the maker's
// cloud, Gemini, Deepgram), so that the paths can be driven by fakes. The transcribers and their line
// record, TranscriptionSegment (Intelligence/TranscriptionSegment.h), are the cloud services'.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace murmory::ai {

struct TranscriptionSegment;

class MurmoryCloudTranscribing {
 public:
  virtual ~MurmoryCloudTranscribing() = default;
  // The session token is a credential: never logged, never in an error text.
  virtual asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio,
                                                                         std::string sessionToken) = 0;
};

class GeminiTranscribing {
 public:
  virtual ~GeminiTranscribing() = default;
  virtual asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio, std::string apiKey,
                                                                         std::string model) = 0;
};

class DeepgramTranscribing {
 public:
  virtual ~DeepgramTranscribing() = default;
  virtual asio::awaitable<std::vector<TranscriptionSegment>> transcribe(std::filesystem::path audio, std::string apiKey,
                                                                         std::string model,
                                                                         std::vector<std::string> keyterms) = 0;
};

}  // namespace murmory::ai
