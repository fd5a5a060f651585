#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Intelligence/Transcription/PocketsphinxDecoder.h"

#include <err.h>  // sphinxbase's, on the recognizer's include path
#include <pocketsphinx.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <span>

#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AudioFileDecoder.h"

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("AppleSpeechTranscriber");
  return logger;
}

constexpr double frameSeconds = 0.01;
// Half of the voice detector's shortest start of speech (its standard 10 frames of 10 ms).
constexpr std::size_t voicePieceSamples = 800;
constexpr std::size_t decodingWindowSamples = 4096;

// Silences, sentence marks and noises the decoder reports as words.
bool isFiller(const std::string& word) {
  return word.empty() || word == "<s>" || word == "</s>" || word == "<sil>" || word.front() == '[' ||
         (word.size() >= 2 && word.compare(0, 2, "++") == 0);
}

// "word(2)" is the dictionary's second pronunciation of "word".
std::string plainWord(const char* word) {
  std::string w = word ? word : "";
  const auto paren = w.find('(');
  if (paren != std::string::npos && paren > 0 && w.back() == ')') w.erase(paren);
  return w;
}

bool readable(const fs::path& p) { return ::access(p.c_str(), R_OK) == 0; }

}  // namespace

AppleSpeechTranscriber::AppleSpeechError AppleSpeechTranscriber::AppleSpeechError::audioFileNotFound(const std::string& path) {
  return {AppleSpeechErrorCode::audioFileNotFound, "Audio file not found at: " + path};
}
AppleSpeechTranscriber::AppleSpeechError AppleSpeechTranscriber::AppleSpeechError::transcriptionFailed(const std::string& detail) {
  return {AppleSpeechErrorCode::transcriptionFailed, "Apple Speech transcription failed: " + detail};
}

AppleSpeechTranscriber::Model AppleSpeechTranscriber::Model::standard() {
  const fs::path root = "/usr/share/pocketsphinx/model/en-us";
  return {root / "en-us", root / "cmudict-en-us.dict", root / "en-us.lm.bin"};
}

bool AppleSpeechTranscriber::Model::isAvailable() const {
  return readable(acousticModel / "mdef") && readable(dictionary) && readable(languageModel);
}

void PocketsphinxDecoderRelease::operator()(ps_decoder_s* decoder) const {
  if (decoder) ps_free(decoder);
}

PocketsphinxDecoder openPocketsphinxDecoder(const AppleSpeechTranscriber::Model& model) {
  if (!model.isAvailable())
    throw AppleSpeechTranscriber::AppleSpeechError::transcriptionFailed("The speech recognizer's model is not installed");
  // The recognizer's log is one process-wide file: a "-logfn" per decoder closes the file another
  // decoder is writing to, which corrupts the heap when two recognitions run at once.
  static std::once_flag quiet;
  std::call_once(quiet, [] { err_set_logfp(nullptr); });
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", model.acousticModel.c_str(), "-lm",
                                 model.languageModel.c_str(), "-dict", model.dictionary.c_str(), nullptr);
  if (!config) throw AppleSpeechTranscriber::AppleSpeechError::transcriptionFailed("The speech recognizer could not be configured");
  PocketsphinxDecoder decoder(ps_init(config));
  cmd_ln_free_r(config);
  if (!decoder) throw AppleSpeechTranscriber::AppleSpeechError::transcriptionFailed("The speech recognizer could not be started");
  return decoder;
}

AppleSpeechTranscriber::AppleSpeechTranscriber(Model model, std::function<std::vector<std::string>()> vocabularyHints,
                                               std::function<void()> onDecodingWindow)
    : model_(std::move(model)), vocabularyHints_(std::move(vocabularyHints)), onDecodingWindow_(std::move(onDecodingWindow)) {}

std::vector<std::string> AppleSpeechTranscriber::supportedLocales() { return {"en_US"}; }

std::vector<AppleSpeechTranscriber::RawSpeechSegment> AppleSpeechTranscriber::transcribe(const fs::path& audio,
                                                                                         const std::string& locale,
                                                                                         std::stop_token stop) const {
  const auto started = std::chrono::steady_clock::now();
  auto sentences = groupSegmentsIntoSentences(transcribeWords(audio, locale, stop));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log().info("Apple Speech transcription completed: {} sentences in {}s", static_cast<std::int64_t>(sentences.size()),
             pub(fmt::format("{:.2f}", elapsed)));
  return sentences;
}

std::vector<AppleSpeechTranscriber::RawSpeechSegment> AppleSpeechTranscriber::transcribeWords(
    const fs::path& audio, const std::string& locale, std::stop_token stop) const {
  std::error_code ec;
  if (!fs::exists(audio, ec)) throw AppleSpeechError::audioFileNotFound(audio.string());
  log().info("Starting speech recognition for: {}", audio.filename().string());
  // Only US English is installed; every locale is recognized with it.
  log().debug("Using locale: {}", pub(std::string(locale.rfind("en", 0) == 0 ? "en_US" : "en_US")));
  const PocketsphinxDecoder owned = openPocketsphinxDecoder(model_);
  ps_decoder_t* const decoder = owned.get();

  if (vocabularyHints_) {
    // The model's vocabulary is fixed: a name it does not know cannot be listened for.
    std::vector<std::string> unknown;
    for (const auto& name : vocabularyHints_()) {
      std::string word;
      for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == ' ') {
          if (!word.empty()) {
            std::string lower = word;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            char* found = ps_lookup_word(decoder, lower.c_str());
            if (found) ckd_free(found);
            else unknown.push_back(word);
          }
          word.clear();
        } else {
          word.push_back(name[i]);
        }
      }
    }
    if (!unknown.empty())
      log().error("Could not set contextual strings: {}", fmt::format("{} names are not in the dictionary", unknown.size()));
  }

  std::vector<RawSpeechSegment> words;
  constexpr std::int64_t rate = platform::AudioFileDecoding::sampleRate;
  std::int64_t fed = 0;         // samples given to the decoder, the warm-up's among them
  std::int64_t warmedUpOn = 0;  // the warm-up's samples, which lie before the file's first
  std::int64_t silentStart = 0;  // the file's leading digital silence, never given to the decoder
  std::int64_t utteranceStart = 0;
  const auto maxUtteranceSamples = static_cast<std::int64_t>(maxUtteranceSeconds * rate);
  bool inUtterance = false;
  bool heardSpeech = false;
  auto collect = [&] {
    ps_end_utt(decoder);
    inUtterance = false;
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg; seg = ps_seg_next(seg)) {
      const std::string word = plainWord(ps_seg_word(seg));
      if (isFiller(word)) continue;
      int sf = 0, ef = 0;
      ps_seg_frames(seg, &sf, &ef);
      // The decoder counts frames from the start of its stream, across utterances.
      const double prob = logmath_exp(ps_get_logmath(decoder), ps_seg_prob(seg, nullptr, nullptr, nullptr));
      const double offset = static_cast<double>(warmedUpOn - silentStart) / rate;
      words.push_back({sf * frameSeconds - offset, (ef + 1) * frameSeconds - offset, word,
                       static_cast<float>(std::isfinite(prob) ? std::clamp(prob, 0.0, 1.0) : 1.0)});
    }
  };
  const auto feed = [&](std::span<const std::int16_t> pcm) {
    // The decoder's voice detector can end one stretch of speech and begin the next within
    // one feed, and then stamps the whole utterance from the later start, seconds late: fed
    // less than its shortest start of speech at a time, every pause is seen as it ends.
    for (std::size_t at = 0; at < pcm.size(); at += voicePieceSamples) {
      const std::size_t piece = std::min(voicePieceSamples, pcm.size() - at);
      if (!inUtterance) {
        if (ps_start_utt(decoder) < 0) throw AppleSpeechError::transcriptionFailed("The recognizer could not start");
        inUtterance = true;
        heardSpeech = false;
        utteranceStart = fed;
      }
      if (ps_process_raw(decoder, pcm.data() + at, piece, FALSE, FALSE) < 0)
        throw AppleSpeechError::transcriptionFailed("The recognizer could not process the audio");
      fed += static_cast<std::int64_t>(piece);
      const bool inSpeech = ps_get_in_speech(decoder) != 0;
      if (inSpeech) heardSpeech = true;
      // An utterance ends at a pause, or at its longest, which keeps the decoder's memory bounded.
      if (!inSpeech && heardSpeech) {
        collect();
      } else if (fed - utteranceStart >= maxUtteranceSamples) {
        if (heardSpeech) log().info("No pause in {} s of speech: the utterance ends there", maxUtteranceSeconds);
        collect();
      }
    }
  };
  // Every loop below looks at the stop before each decoding window it gives the decoder: what is
  // held before the track (up to an utterance's length, where its sound is sparse) takes seconds
  // to decode.
  const auto stopIfAsked = [&] {
    if (stop.stop_requested())
      throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
  };
  const auto nextWindow = [&] {
    stopIfAsked();
    if (onDecodingWindow_) onDecodingWindow_();
  };
  // The decoder learns the track's floor and its mean spectrum as it goes, starting from its first
  // frame: a steady hum or fan heard first passes for speech for most of a second, and a word is
  // made of it. So it first hears the track's opening sound once (digital silence left out, which
  // teaches it nothing), its words dropped, and then the track from its first sound: the silence a
  // capture starts with would undo what it learned, its floor falling to nothing over exact zeros.
  const auto warmUpSamples = static_cast<std::size_t>(warmUpSeconds * rate);
  std::vector<std::int16_t> head, sound;
  bool warmedUp = false;
  const auto warmUp = [&] {
    warmedUp = true;
    log().debug("Hearing {} s of the track's opening sound, from the {} s held, before the track",
                pub(fmt::format("{:.1f}", static_cast<double>(sound.size()) / rate)),
                pub(fmt::format("{:.1f}", static_cast<double>(head.size()) / rate)));
    if (!sound.empty()) {
      if (ps_start_utt(decoder) < 0) throw AppleSpeechError::transcriptionFailed("The recognizer could not start");
      for (std::size_t at = 0; at < sound.size(); at += decodingWindowSamples) {
        nextWindow();
        if (ps_process_raw(decoder, sound.data() + at, std::min(decodingWindowSamples, sound.size() - at), FALSE, FALSE) < 0)
          throw AppleSpeechError::transcriptionFailed("The recognizer could not process the audio");
      }
      ps_end_utt(decoder);
      fed = warmedUpOn = static_cast<std::int64_t>(sound.size());
      silentStart = std::find_if(head.begin(), head.end(), [](std::int16_t v) { return v != 0; }) - head.begin();
    }
    for (auto at = static_cast<std::size_t>(silentStart); at < head.size(); at += decodingWindowSamples) {
      nextWindow();
      feed(std::span(head).subspan(at, std::min(decodingWindowSamples, head.size() - at)));
    }
    head = {};
    sound = {};
  };
  std::vector<std::int16_t> pcm;
  platform::AudioFileDecoding decoding;
  decoding.windowSamples = decodingWindowSamples;
  try {
    platform::decodeAudioFile(
        audio, decoding,
        [&](std::span<const float> window) {
          stopIfAsked();
          pcm.resize(window.size());
          // The extracted tracks are 16-bit: the decoder hears their samples unchanged.
          std::transform(window.begin(), window.end(), pcm.begin(), platform::pcm16Sample);
          if (warmedUp) {
            nextWindow();
            return feed(pcm);
          }
          // Held until the opening sound is heard, or for at most an utterance's length.
          head.insert(head.end(), pcm.begin(), pcm.end());
          for (const auto v : pcm)
            if (v != 0 && sound.size() < warmUpSamples) sound.push_back(v);
          if (sound.size() >= warmUpSamples || static_cast<std::int64_t>(head.size()) >= maxUtteranceSamples) warmUp();
        },
        stop);
  } catch (const platform::AudioFileError& e) {
    if (e.code() == platform::AudioFileErrorCode::cancelled)
      throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
    log().error("Failed to read audio file: {}", platform::failure(e));
    throw AppleSpeechError::transcriptionFailed(std::string("Could not open audio file: ") + e.what());
  }
  if (!warmedUp) warmUp();
  if (inUtterance) collect();
  // The recognizer's times are outside input: kept within the audio, never ending before they start.
  const double audioEnd = static_cast<double>(fed - warmedUpOn + silentStart) / platform::AudioFileDecoding::sampleRate;
  std::erase_if(words, [](const RawSpeechSegment& w) { return !std::isfinite(w.start) || !std::isfinite(w.end); });
  for (auto& w : words) {
    w.start = std::clamp(w.start, 0.0, audioEnd);
    w.end = std::clamp(w.end, w.start, audioEnd);
  }
  log().info("Speech recognition completed: {} raw word segments", static_cast<std::int64_t>(words.size()));
  return words;
}

std::vector<AppleSpeechTranscriber::RawSpeechSegment> AppleSpeechTranscriber::groupSegmentsIntoSentences(
    const std::vector<RawSpeechSegment>& segments) {
  std::vector<RawSpeechSegment> sentences;
  if (segments.empty()) return sentences;
  std::vector<std::string> words{segments[0].text};
  double start = segments[0].start;
  double sum = segments[0].confidence;
  std::size_t members = 1;
  auto joined = [&] {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) text += (i ? " " : "") + words[i];
    return text;
  };
  auto close = [&](double end) {
    sentences.push_back({start, end, joined(), static_cast<float>(sum / static_cast<double>(members))});
  };
  for (std::size_t i = 1; i < segments.size(); ++i) {
    const auto& s = segments[i];
    const std::string text = joined();
    const bool ended = !text.empty() && (text.back() == '.' || text.back() == '?' || text.back() == '!');
    if (ended || s.start - segments[i - 1].end >= 1.0 || members >= 30) {
      close(segments[i - 1].end);
      words = {s.text};
      start = s.start;
      sum = s.confidence;
      members = 1;
    } else {
      words.push_back(s.text);
      sum += s.confidence;
      ++members;
    }
  }
  close(segments.back().end);
  return sentences;
}

}  // namespace murmory::ai
