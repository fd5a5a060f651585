#pragma once
// The system speech recognizer: Debian's pocketsphinx with its US English model, entirely on this
// machine. Gives an audio file's words with their times, or those words grouped into sentences. The
// file is read through the asset reader (a movie's tracks mixed to mono) in bounded windows; each
// call has its own decoder, so calls may run at the same time on one instance. Blocking.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

enum class AppleSpeechErrorCode { audioFileNotFound, transcriptionFailed, speechFrameworkUnavailable, unsupportedOSVersion };

class AppleSpeechTranscriber {
 public:
  struct RawSpeechSegment {
    double start = 0;
    double end = 0;
    std::string text;
    float confidence = 1.0f;  // 0 to 1
    bool operator==(const RawSpeechSegment&) const = default;
  };

  class AppleSpeechError : public platform::TypedError<AppleSpeechErrorCode> {
   public:
    using TypedError::TypedError;
    static AppleSpeechError audioFileNotFound(const std::string& path);
    static AppleSpeechError transcriptionFailed(const std::string& detail);
  };

  // Where the recognizer's model lies.
  struct Model {
    std::filesystem::path acousticModel;
    std::filesystem::path dictionary;
    std::filesystem::path languageModel;
    static Model standard();  // pocketsphinx-en-us
    // All three readable.
    bool isAvailable() const;
  };

  // `vocabularyHints` gives the names to listen for (the user's names); none by default.
  // `onDecodingWindow` (tests) is called before each window of audio goes to the decoder, on the
  // recognizing thread.
  explicit AppleSpeechTranscriber(Model model = Model::standard(),
                                  std::function<std::vector<std::string>()> vocabularyHints = {},
                                  std::function<void()> onDecodingWindow = {});

  static std::vector<std::string> supportedLocales();  // "en_US"
  // The decoder's memory grows with an utterance, which otherwise ends only at a pause: audio that
  // never pauses (music, a voice over noise) is cut into utterances of at most this length.
  static constexpr double maxUtteranceSeconds = 30;
  // How much of the track's opening sound the recognizer hears once before the track, to learn its
  // floor: the noise before the first word then reads as noise.
  static constexpr double warmUpSeconds = 1;
  bool isAvailable() const { return model_.isAvailable(); }

  // Sentences in time order. Throws AppleSpeechError, ConcurrencyError(cancelled): a stop is seen
  // before the next window of audio goes to the decoder.
  std::vector<RawSpeechSegment> transcribe(const std::filesystem::path& audio, const std::string& locale,
                                           std::stop_token stop = {}) const;
  // Words in time order (fillers and silences left out).
  std::vector<RawSpeechSegment> transcribeWords(const std::filesystem::path& audio, const std::string& locale,
                                                std::stop_token stop = {}) const;

  // Sentences end at ".", "?" or "!", at a gap of 1 s or more, or after 30 pieces.
  static std::vector<RawSpeechSegment> groupSegmentsIntoSentences(const std::vector<RawSpeechSegment>& segments);

 private:
  Model model_;
  std::function<std::vector<std::string>()> vocabularyHints_;
  std::function<void()> onDecodingWindow_;
};

}  // namespace murmory::ai
