#pragma once
// Live recognition on Debian's pocketsphinx, on the same model as recorded transcription. The
// decoder's speech detection marks utterances: the unsettled words are the partial hypothesis
// (answered when it changes), the settled ones the hypothesis at the utterance's end. An utterance
// is cut after 30 s of unbroken speech so that the cost of each partial stays bounded.
#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Platform/StreamingSpeechRecognizer.h"

namespace murmory::ai {

class PocketsphinxStreamingRecognizer final : public platform::StreamingSpeechRecognizer {
 public:
  explicit PocketsphinxStreamingRecognizer(AppleSpeechTranscriber::Model model = AppleSpeechTranscriber::Model::standard());

  bool isAvailable() const override;
  // The model's folder names its locale ("en-us" is en-US); none while the model is unreadable.
  std::vector<std::string> installedLocales() const override;
  // An installed locale of the same language and region.
  std::optional<std::string> supportedLocale(std::string_view locale) const override;
  std::unique_ptr<platform::StreamingRecognition> start(const std::string& locale) override;

 private:
  AppleSpeechTranscriber::Model model_;
};

}  // namespace murmory::ai
