// The Whisper recognizer on whisper.cpp, CPU only, sharing llama.cpp's ggml.
#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/RuntimeSupport.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Unicode.h"

namespace murmory::platform {

const WhisperOptions WhisperOptions::standard{};

namespace {

const Logger& log() {
  static const Logger l("WhisperRecognizer");
  return l;
}

void forwardWhisperLine(ggml_log_level level, const char* text, void*) {
  if (text == nullptr || level == GGML_LOG_LEVEL_CONT) return;
  logRuntimeLine(log(), text);
}

struct ContextDeleter {
  void operator()(whisper_context* c) const { whisper_free(c); }
};
struct StateDeleter {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

struct CallbackState {
  const WhisperProgress* progress;
  std::stop_token* stop;
};

void onProgress(whisper_context*, whisper_state*, int percent, void* data) {
  auto* s = static_cast<CallbackState*>(data);
  if (*s->progress) (*s->progress)(std::clamp(percent, 0, 100) / 100.0);
}

bool shouldAbort(void* data) { return static_cast<CallbackState*>(data)->stop->stop_requested(); }

bool encoderMayBegin(whisper_context*, whisper_state*, void* data) {
  return !static_cast<CallbackState*>(data)->stop->stop_requested();
}

float seconds(std::int64_t centiseconds) { return static_cast<float>(centiseconds) / 100.0f; }

// The weights of the model's matrices, from its sizes: per encoder layer attention (4) and
// feed-forward (8) matrices of the audio width squared, per decoder layer self and cross attention
// (8) and feed-forward (8) of the text width squared, and the vocabulary's embedding.
std::uint64_t weightsOf(whisper_context* ctx) {
  const auto n = [](int v) { return static_cast<std::uint64_t>(std::max(0, v)); };
  const std::uint64_t audio = n(whisper_model_n_audio_state(ctx)), text = n(whisper_model_n_text_state(ctx));
  return n(whisper_model_n_audio_layer(ctx)) * 12 * audio * audio + n(whisper_model_n_text_layer(ctx)) * 16 * text * text +
         n(whisper_model_n_vocab(ctx)) * text;
}

class WhisperCppRecognizer final : public WhisperRecognizer {
 public:
  explicit WhisperCppRecognizer(std::unique_ptr<whisper_context, ContextDeleter> context)
      : ownThreads_(ComputeThreadBudget::threadsForWeights(ComputeThreadBudget::defaultThreads(), weightsOf(context.get()))),
        context_(std::move(context)) {}

  WhisperResult transcribe(std::span<const float> samples, const WhisperOptions& options, const WhisperProgress& progress,
                           std::stop_token stop) override {
    checkOptions(options);
    const double maxSamples = std::min(options.maxDurationSeconds * sampleRate, static_cast<double>(INT32_MAX));
    if (static_cast<double>(samples.size()) > maxSamples)
      throw WhisperError(WhisperErrorCode::invalidAudio, "The audio is longer than allowed.");
    for (float s : samples)
      if (!std::isfinite(s)) throw WhisperError(WhisperErrorCode::invalidAudio, "The audio holds a sample that is not a number.");
    if (stop.stop_requested()) throw WhisperError(WhisperErrorCode::cancelled, "Transcription was cancelled.");
    WhisperResult result;
    if (samples.empty()) {
      result.language = options.language == "auto" ? "en" : options.language;
      return result;
    }

    std::lock_guard lock(mutex_);
    auto* ctx = context_.get();
    // A fresh decoder state per call: nothing of an earlier audio (its text context, the fallback
    // sampler's random sequence) reaches this one, so the same audio always gives the same answer.
    std::unique_ptr<whisper_state, StateDeleter> decoder(whisper_init_state(ctx));
    if (!decoder) throw WhisperError(WhisperErrorCode::failed, "The recognizer could not allocate its state.");
    auto* ws = decoder.get();
    CallbackState state{&progress, &stop};
    auto params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.translate = false;
    params.no_timestamps = false;
    params.print_special = options.keepSpecialTokens;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.token_timestamps = options.wordTimestamps;
    params.suppress_blank = options.suppressBlank;
    // An English-only model cannot detect a language; it speaks English.
    const std::string language = options.language == "auto" && !whisper_is_multilingual(ctx) ? "en" : options.language;
    params.language = language.c_str();
    params.detect_language = false;
    params.temperature = static_cast<float>(options.temperature);
    // whisper.cpp steps from the first temperature up to 1.0, so the step sets how many fallbacks run.
    params.temperature_inc = options.temperatureFallbacks > 0 ? static_cast<float>(options.temperatureIncrement) : 0.0f;
    params.entropy_thold = static_cast<float>(options.entropyThreshold);
    params.logprob_thold = static_cast<float>(options.logProbabilityThreshold);
    params.no_speech_thold = static_cast<float>(options.noSpeechThreshold);
    params.progress_callback = onProgress;
    params.progress_callback_user_data = &state;
    params.abort_callback = shouldAbort;
    params.abort_callback_user_data = &state;
    params.encoder_begin_callback = encoderMayBegin;
    params.encoder_begin_callback_user_data = &state;

    int rc = 0;
    const int wanted = options.threads > 0 ? options.threads : ownThreads_;
    // Whisper's text depends on how many threads computed it (its sums split by thread), so it runs
    // at the width it asks for whatever the machine's load or the budget's other computations: the
    // same audio gives the same transcript on a busy machine as on a quiet one.
    auto& budget = options.threadBudget ? *options.threadBudget : ComputeThreadBudget::shared();
    budget.run(
        wanted, stop,
        [&](int threads) {
          params.n_threads = threads;
          rc = whisper_full_with_state(ctx, ws, params, samples.data(), static_cast<int>(samples.size()));
        },
        {.niceness = 0, .fixedWidth = true});
    if (stop.stop_requested()) throw WhisperError(WhisperErrorCode::cancelled, "Transcription was cancelled.");
    if (rc != 0) throw WhisperError(WhisperErrorCode::failed, "Transcription failed (" + std::to_string(rc) + ").");

    const int langId = whisper_full_lang_id_from_state(ws);
    const char* lang = langId >= 0 ? whisper_lang_str(langId) : nullptr;
    result.language = lang ? lang : "en";
    const whisper_token eot = whisper_token_eot(ctx);
    // The decoder can stamp times anywhere in its 30 s window, past the end of shorter audio.
    const float duration = static_cast<float>(samples.size()) / sampleRate;
    const auto at = [duration](std::int64_t centiseconds) { return std::clamp(seconds(centiseconds), 0.0f, duration); };
    const int segments = whisper_full_n_segments_from_state(ws);
    for (int i = 0; i < segments; ++i) {
      WhisperSegment segment;
      segment.start = at(whisper_full_get_segment_t0_from_state(ws, i));
      segment.end = std::max(segment.start, at(whisper_full_get_segment_t1_from_state(ws, i)));
      const char* text = whisper_full_get_segment_text_from_state(ws, i);
      segment.text = unicode::sanitizeUtf8(text ? text : "");
      double logProbability = 0;
      int textTokens = 0;
      std::string wordBytes;
      WhisperWordTiming word;
      auto finishWord = [&] {
        if (!wordBytes.empty()) {
          word.word = unicode::trim(unicode::sanitizeUtf8(wordBytes));
          if (!word.word.empty()) segment.words.push_back(word);
        }
        wordBytes.clear();
      };
      const int tokens = whisper_full_n_tokens_from_state(ws, i);
      for (int j = 0; j < tokens; ++j) {
        const auto data = whisper_full_get_token_data_from_state(ws, i, j);
        if (data.id >= eot) continue;  // special and timestamp tokens carry no words
        logProbability += std::isfinite(data.plog) ? data.plog : 0.0;
        ++textTokens;
        if (!options.wordTimestamps) continue;
        const char* piece = whisper_full_get_token_text_from_state(ctx, ws, i, j);
        const std::string_view p = piece ? piece : "";
        // A token that starts with a space starts a new word; the others continue the current one.
        if (!p.empty() && p.front() == ' ') finishWord();
        if (wordBytes.empty()) word.start = at(data.t0);
        wordBytes += p;
        word.end = std::max(word.start, at(data.t1));
      }
      finishWord();
      segment.averageLogProbability = textTokens > 0 ? static_cast<float>(logProbability / textTokens) : 0.0f;
      result.segments.push_back(std::move(segment));
    }
    if (progress) progress(1.0);
    return result;
  }

 private:
  static void checkOptions(const WhisperOptions& o) {
    const bool finite = std::isfinite(o.temperature) && std::isfinite(o.temperatureIncrement) &&
                        std::isfinite(o.entropyThreshold) && std::isfinite(o.logProbabilityThreshold) &&
                        std::isfinite(o.noSpeechThreshold) && std::isfinite(o.maxDurationSeconds);
    if (!finite || o.temperature < 0 || o.temperature > 1 || o.temperatureIncrement < 0 || o.temperatureFallbacks < 0 ||
        o.maxDurationSeconds <= 0 || o.language.empty() || o.language.size() > 8)
      throw WhisperError(WhisperErrorCode::invalidAudio, "The decoding options are out of range.");
  }

  const int ownThreads_;  // the threads a transcription asks for when its caller names none
  std::mutex mutex_;
  std::unique_ptr<whisper_context, ContextDeleter> context_;
};

}  // namespace

std::unique_ptr<WhisperRecognizer> loadWhisperRecognizer(const std::filesystem::path& modelFile) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(modelFile, ec))
    throw WhisperError(WhisperErrorCode::fileUnreadable, "The Whisper model is missing or not a regular file.");
  const auto problem = checkWhisperModelFile(modelFile);
  if (!problem.empty()) {
    log().error("Whisper model rejected: {}", pub(problem));
    throw WhisperError(WhisperErrorCode::invalidModelFile, "The Whisper model is damaged: " + problem + ".");
  }
  static std::once_flag once;
  std::call_once(once, [] {
    routeRuntimeLogs();
    whisper_log_set(forwardWhisperLine, nullptr);
  });
  auto params = whisper_context_default_params();
  params.use_gpu = false;
  std::unique_ptr<whisper_context, ContextDeleter> ctx(
      whisper_init_from_file_with_params_no_state(modelFile.c_str(), params));
  if (!ctx) throw WhisperError(WhisperErrorCode::unsupportedModel, "The runtime could not load this Whisper model.");
  return std::make_unique<WhisperCppRecognizer>(std::move(ctx));
}

}  // namespace murmory::platform
