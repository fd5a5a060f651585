#include "Intelligence/LiveRecap/PocketsphinxStreamingRecognizer.h"

#include <err.h>  // sphinxbase's, on the recognizer's include path
#include <pocketsphinx.h>

#include <algorithm>
#include <cctype>
#include <deque>

#include "Intelligence/Transcription/PocketsphinxDecoder.h"

namespace murmory::ai {

namespace {

using platform::StreamingSpeechError;
using platform::StreamingSpeechErrorCode;
using platform::StreamingSpeechResult;

constexpr std::int64_t samplesPerFrame = platform::StreamingRecognition::sampleRate / 100;

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "en-us" as "en-US".
std::string tagFromFolder(const std::string& folder) {
  std::string tag = lowered(folder);
  const auto dash = tag.find('-');
  if (dash != std::string::npos) {
    std::transform(tag.begin() + static_cast<std::ptrdiff_t>(dash), tag.end(), tag.begin() + static_cast<std::ptrdiff_t>(dash),
                   [](unsigned char c) { return std::toupper(c); });
  }
  return tag;
}

// Language and region of a BCP 47 tag, lower case: "en-us" of "en-US-u-va-posix".
std::string languageAndRegion(std::string_view tag) {
  const std::string t = lowered(tag);
  const auto first = t.find('-');
  if (first == std::string::npos) return t;
  const auto second = t.find('-', first + 1);
  const std::string region = t.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  return region.size() == 2 ? t.substr(0, first) + "-" + region : t.substr(0, first);
}

class PocketsphinxRecognition final : public platform::StreamingRecognition {
 public:
  explicit PocketsphinxRecognition(PocketsphinxDecoder decoder) : decoder_(std::move(decoder)) {}
  ~PocketsphinxRecognition() override {
    if (inUtterance_) ps_end_utt(decoder_.get());
  }

  std::vector<StreamingSpeechResult> feed(std::span<const std::int16_t> samples, std::optional<double> start) override {
    std::vector<StreamingSpeechResult> results;
    if (samples.empty()) return results;
    if (start || spans_.empty()) spans_.push_back({fed_, start.value_or(0)});
    ps_decoder_t* ps = decoder_.get();
    if (!inUtterance_) {
      if (ps_start_utt(ps) < 0) throw StreamingSpeechError(StreamingSpeechErrorCode::decodingFailed, "The recognizer could not start an utterance");
      inUtterance_ = true;
      heardSpeech_ = false;
      utteranceStart_ = fed_;
      partial_.clear();
    }
    if (ps_process_raw(ps, samples.data(), samples.size(), FALSE, FALSE) < 0)
      throw StreamingSpeechError(StreamingSpeechErrorCode::decodingFailed, "The recognizer could not process the audio");
    fed_ += static_cast<std::int64_t>(samples.size());
    const bool inSpeech = ps_get_in_speech(ps) != 0;
    if (inSpeech) heardSpeech_ = true;
    const bool tooLong = fed_ - utteranceStart_ > static_cast<std::int64_t>(AppleSpeechTranscriber::maxUtteranceSeconds * sampleRate);
    if (heardSpeech_ && (!inSpeech || tooLong)) {
      ps_end_utt(ps);
      inUtterance_ = false;
      auto [text, firstFrame] = hypothesis();
      results.push_back({timeline(firstFrame), std::move(text), true});
      forgetSpansBefore(fed_);
    } else if (tooLong) {
      // A long stretch without speech: start afresh so the decoder keeps no history of it.
      ps_end_utt(ps);
      inUtterance_ = false;
      forgetSpansBefore(fed_);
    } else if (heardSpeech_) {
      auto [text, firstFrame] = hypothesis();
      if (text != partial_) {
        partial_ = text;
        results.push_back({timeline(firstFrame), std::move(text), false});
      }
    }
    return results;
  }

 private:
  struct Span {
    std::int64_t firstSample;  // in the decoder's count
    double start;              // on the caller's timeline
  };

  // The current hypothesis's words and its first word's frame (the decoder counts frames from its
  // creation, across utterances).
  std::pair<std::string, std::int64_t> hypothesis() {
    ps_decoder_t* ps = decoder_.get();
    std::int32_t score = 0;
    const char* hyp = ps_get_hyp(ps, &score);
    std::optional<std::int64_t> first;
    for (ps_seg_t* seg = ps_seg_iter(ps); seg; seg = ps_seg_next(seg)) {
      const char* word = ps_seg_word(seg);
      if (!word || word[0] == '<' || word[0] == '[' || (word[0] == '+' && word[1] == '+')) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      first = sf;
      ps_seg_free(seg);
      break;
    }
    return {hyp ? std::string(hyp) : std::string(), first.value_or(utteranceStart_ / samplesPerFrame)};
  }

  double timeline(std::int64_t frame) const {
    const std::int64_t sample = frame * samplesPerFrame;
    const Span* span = &spans_.front();
    for (const auto& s : spans_) {
      if (s.firstSample <= sample) span = &s;
    }
    return span->start + static_cast<double>(sample - span->firstSample) / sampleRate;
  }

  // Keeps the span that holds `sample` and those after it.
  void forgetSpansBefore(std::int64_t sample) {
    while (spans_.size() > 1 && spans_[1].firstSample <= sample) spans_.pop_front();
  }

  PocketsphinxDecoder decoder_;
  std::deque<Span> spans_;
  std::int64_t fed_ = 0;
  std::int64_t utteranceStart_ = 0;
  bool inUtterance_ = false;
  bool heardSpeech_ = false;
  std::string partial_;
};

}  // namespace

PocketsphinxStreamingRecognizer::PocketsphinxStreamingRecognizer(AppleSpeechTranscriber::Model model) : model_(std::move(model)) {}

bool PocketsphinxStreamingRecognizer::isAvailable() const { return model_.isAvailable(); }

std::vector<std::string> PocketsphinxStreamingRecognizer::installedLocales() const {
  if (!model_.isAvailable()) return {};
  return {tagFromFolder(model_.acousticModel.parent_path().filename().string())};
}

std::optional<std::string> PocketsphinxStreamingRecognizer::supportedLocale(std::string_view locale) const {
  const auto wanted = languageAndRegion(locale);
  for (const auto& installed : installedLocales()) {
    if (languageAndRegion(installed) == wanted) return installed;
  }
  return std::nullopt;
}

std::unique_ptr<platform::StreamingRecognition> PocketsphinxStreamingRecognizer::start(const std::string& locale) {
  (void)locale;  // one model per installation: the locale was resolved against it
  try {
    return std::make_unique<PocketsphinxRecognition>(openPocketsphinxDecoder(model_));
  } catch (const AppleSpeechTranscriber::AppleSpeechError& e) {
    throw StreamingSpeechError(StreamingSpeechErrorCode::startFailed, e.what());
  }
}

}  // namespace murmory::ai
