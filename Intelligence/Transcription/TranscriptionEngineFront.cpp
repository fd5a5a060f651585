#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <thread>

#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/Transcription/WhisperTextCleaning.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("Transcription");
  return logger;
}

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Recognizer output is outside input: non-finite times dropped, the rest kept within the audio.
void keepWithinAudio(std::vector<TranscriptionEngine::Segment>& lines, double audioSeconds) {
  std::erase_if(lines, [](const TranscriptionEngine::Segment& s) { return !std::isfinite(s.start) || !std::isfinite(s.end); });
  for (auto& s : lines) {
    s.start = std::clamp(s.start, 0.0, std::max(0.0, audioSeconds));
    s.end = std::clamp(s.end, s.start, std::max(s.start, audioSeconds));
  }
}

std::string joinedText(const std::vector<TranscriptionEngine::Segment>& lines) {
  std::string text;
  for (const auto& l : lines) text += (text.empty() ? "" : " ") + l.text;
  return platform::unicode::trim(text);
}

// The engine's own recognizer paths. The speaker-attribution stages (diarization, roster naming,
// microphone split, voice naming, reconciling) belong to the speaker subsystem and join here when
// they land; until then lines keep the speakers the recognizer side gives them.
class StandardPaths : public TranscriptionEngine::Paths {
 public:
  TranscriptionEngine::TranscriptionResult run(TranscriptionEngine& engine, TranscriptionProvider provider,
                                               const TranscriptionEngine::TranscriptionRequest& request,
                                               const TranscriptionEngine::TranscriptionContext&, std::stop_token stop) override {
    switch (provider) {
      case TranscriptionProvider::local: return whisper(engine, request, stop);
      case TranscriptionProvider::apple: return systemSpeech(engine, request, stop);
      case TranscriptionProvider::gemini:
        if (!engine.isGeminiConfigured())
          throw TranscriptionEngine::TranscriptionError::configurationError("Gemini API key is not configured");
        throw TranscriptionEngine::TranscriptionError::geminiError("The Gemini transcriber is not available.");
      case TranscriptionProvider::deepgram:
        if (!engine.isDeepgramConfigured())
          throw TranscriptionEngine::TranscriptionError::configurationError("Deepgram API key is not configured");
        throw TranscriptionEngine::TranscriptionError::deepgramError("The Deepgram transcriber is not available.");
      case TranscriptionProvider::murmoryCloud: break;
    }
    throw TranscriptionEngine::TranscriptionError::cloudError(
        "Sign in to Murmory Cloud in Settings → Plans to use cloud transcription.");
  }

 private:
  TranscriptionEngine::TranscriptionResult whisper(TranscriptionEngine& engine,
                                                   const TranscriptionEngine::TranscriptionRequest& request,
                                                   std::stop_token stop) {
    const auto recognizer = engine.whisperRecognizer();
    if (!recognizer) throw TranscriptionEngine::TranscriptionError::modelNotLoaded();
    log().info("Starting Whisper transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    fs::path audio = request.audioURL;
    std::optional<AudioTrackExtractor::ExtractedTracks> tracks;
    auto extractor = engine.trackExtractor();
    if (request.roster || request.enableDiarization) {
      try {
        tracks = extractor->extractTracks(request.audioURL, stop);
        if (tracks->mixedURL) {
          audio = *tracks->mixedURL;
          log().info("Using mixed audio for transcription: {}", audio.filename().string());
        }
      } catch (const platform::ConcurrencyError&) {
        throw;
      } catch (const std::exception& e) {
        log().error("Track extraction failed; transcribing the recording itself: {}", e.what());
      }
    }
    // The folder goes on every way out.
    struct Cleanup {
      std::shared_ptr<AudioTrackExtractor> extractor;
      std::optional<AudioTrackExtractor::ExtractedTracks>& tracks;
      ~Cleanup() {
        if (tracks) extractor->cleanup(*tracks);
      }
    } cleanup{extractor, tracks};
    log().info("Transcribing with model: {}, options: wordTimestamps={}", pub(engine.currentModelVariant()), true);
    std::vector<float> samples;
    try {
      samples = platform::decodeAudioFile(audio, {}, stop);
    } catch (const platform::AudioFileError& e) {
      if (e.code() == platform::AudioFileErrorCode::cancelled)
        throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
      throw TranscriptionEngine::TranscriptionError::audioConversionFailed();
    }
    const auto result = recognizer->transcribe(samples, platform::WhisperOptions::standard, {}, stop);
    std::vector<TranscriptionEngine::Segment> lines;
    for (const auto& s : result.segments) {
      std::string text = cleanWhisperText(s.text);
      if (text.empty()) continue;
      lines.emplace_back(s.start, s.end, std::move(text), TranscriptionEngine::Speaker::unknown(), s.averageLogProbability,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    }
    keepWithinAudio(lines, static_cast<double>(samples.size()) / platform::AudioFileDecoding::sampleRate);
    TranscriptionEngine::TranscriptionResult out;
    out.text = joinedText(lines);
    out.segments = std::move(lines);
    if (!result.language.empty()) out.language = result.language;
    out.processingTime = secondsSince(started);
    log().info("Transcription complete: {} segments in {}s", static_cast<std::int64_t>(out.segments.size()), out.processingTime);
    return out;
  }

  // Both tracks at once: the microphone's sentences are the user's, the system audio's the callers'.
  TranscriptionEngine::TranscriptionResult systemSpeech(TranscriptionEngine& engine,
                                                        const TranscriptionEngine::TranscriptionRequest& request,
                                                        std::stop_token stop) {
    log().info("Starting system speech transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    AppleSpeechTranscriber transcriber(AppleSpeechTranscriber::Model::standard(),
                                       [] {
                                         auto identity = UserIdentity::load(platform::UserDefaults::standard());
                                         return identity ? identity->allNames() : std::vector<std::string>{};
                                       });
    auto extractor = engine.trackExtractor();
    std::vector<TranscriptionEngine::Segment> lines;
    auto toLines = [&](const std::vector<AppleSpeechTranscriber::RawSpeechSegment>& raw, TranscriptionEngine::Speaker who) {
      for (const auto& r : raw)
        lines.emplace_back(r.start, r.end, r.text, who, r.confidence, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt);
    };
    try {
      std::optional<AudioTrackExtractor::ExtractedTracks> tracks;
      try {
        tracks = extractor->extractTracks(request.audioURL, stop);
      } catch (const platform::ConcurrencyError&) {
        throw;
      } catch (const std::exception& e) {
        log().error("Track extraction failed; transcribing the recording itself: {}", e.what());
      }
      if (tracks) {
        struct Cleanup {
          std::shared_ptr<AudioTrackExtractor> extractor;
          AudioTrackExtractor::ExtractedTracks tracks;
          ~Cleanup() { extractor->cleanup(tracks); }
        } cleanup{extractor, *tracks};
        std::vector<AppleSpeechTranscriber::RawSpeechSegment> microphone, system;
        std::exception_ptr microphoneFailure;
        {
          std::jthread other([&] {
            try {
              microphone = transcriber.transcribe(tracks->microphoneURL, "en_US", stop);
            } catch (...) {
              microphoneFailure = std::current_exception();
            }
          });
          system = AppleSpeechTranscriber::groupSegmentsIntoSentences(transcriber.transcribeWords(tracks->systemAudioURL, "en_US", stop));
        }
        if (microphoneFailure) std::rethrow_exception(microphoneFailure);
        toLines(microphone, TranscriptionEngine::Speaker::user());
        toLines(system, TranscriptionEngine::Speaker::unknown());
        keepWithinAudio(lines, tracks->duration);
      } else {
        toLines(transcriber.transcribe(request.audioURL, "en_US", stop), TranscriptionEngine::Speaker::unknown());
      }
    } catch (const AppleSpeechTranscriber::AppleSpeechError& e) {
      throw TranscriptionEngine::TranscriptionError::appleSpeechError(e.what());
    }
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    TranscriptionEngine::TranscriptionResult out;
    out.text = joinedText(lines);
    out.segments = std::move(lines);
    out.language = "en";
    out.processingTime = secondsSince(started);
    return out;
  }
};

}  // namespace

TranscriptionEngine::TranscriptionEngine(std::shared_ptr<LocalSpeechModelInventory> inventory, platform::UserDefaults& defaults,
                                         platform::Keychain& keychain, std::shared_ptr<Paths> paths, WhisperLoader loader)
    : inventory_(std::move(inventory)), defaults_(defaults), keychain_(keychain),
      paths_(paths ? std::move(paths) : std::make_shared<StandardPaths>()),
      loader_(loader ? std::move(loader)
                     : WhisperLoader([](const fs::path& file) -> std::shared_ptr<platform::WhisperRecognizer> {
                         return platform::loadWhisperRecognizer(file);
                       })),
      config_(TranscriptionConfig::load(defaults, keychain)) {}

TranscriptionEngine::~TranscriptionEngine() = default;

TranscriptionConfig TranscriptionEngine::currentConfig() const {
  std::lock_guard lock(mutex_);
  return config_;
}

void TranscriptionEngine::setConfig(const TranscriptionConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
  config_.save(defaults_, keychain_);
  log().info("Transcription config updated: provider={}", pub(std::string(TranscriptionProviders::rawValue(config.provider))));
}

void TranscriptionEngine::setProvider(TranscriptionProvider provider) {
  std::lock_guard lock(mutex_);
  config_.provider = provider;
  config_.save(defaults_, keychain_);
  log().info("Transcription provider set to: {}", pub(std::string(TranscriptionProviders::rawValue(provider))));
}

void TranscriptionEngine::configureGemini(const std::string& apiKey, const GeminiModel& model) {
  std::lock_guard lock(mutex_);
  config_.geminiAPIKey = apiKey;
  config_.geminiModel = model;
  config_.save(defaults_, keychain_);
  log().info("Gemini configured: model={}", pub(model.rawValue));
}

bool TranscriptionEngine::isGeminiConfigured() const { return !currentConfig().geminiAPIKey.empty(); }
bool TranscriptionEngine::isDeepgramConfigured() const { return !currentConfig().deepgramAPIKey.empty(); }

std::string TranscriptionEngine::currentModelVariant() const {
  return defaults_.optionalText("whisperModel").value_or("small.en");
}

std::vector<SpeechModel> TranscriptionEngine::requiredSpeechModels(TranscriptionProvider provider) const {
  return SpeechModelRequirements::models(provider, currentModelVariant());
}

std::vector<SpeechModel> TranscriptionEngine::requiredSpeechModels() const {
  return requiredSpeechModels(currentConfig().provider);
}

void TranscriptionEngine::loadModel() {
  std::shared_future<std::shared_ptr<platform::WhisperRecognizer>> shared;
  std::promise<std::shared_ptr<platform::WhisperRecognizer>> promise;
  bool mine = false;
  std::string variant;
  {
    std::lock_guard lock(mutex_);
    if (config_.provider != TranscriptionProvider::local || whisper_) return;
    if (loading_.valid()) {
      shared = loading_;  // a load is under way: share its outcome
    } else {
      loading_ = promise.get_future().share();
      shared = loading_;
      mine = true;
    }
    variant = currentModelVariant();
  }
  if (mine) {
    try {
      const auto& inv = *inventory_;
      const bool downloaded = inv.isOnDisk(SpeechModel::whisper(variant)) &&
                              !inv.journal().isUnfinished(SpeechModel::whisperTokenizer(variant)) &&
                              inv.isWhisperTokenizerOnDisk(variant) && inv.whisperModelFolder(variant).has_value();
      if (!downloaded) {
        log().info("Whisper model {} isn't downloaded; not loading it", pub(variant));
        throw SpeechModelsNotDownloadedError({SpeechModel::whisper(variant), SpeechModel::whisperTokenizer(variant)});
      }
      log().info("Loading Whisper model: {}", pub(variant));
      const auto started = Clock::now();
      auto recognizer = loader_(*inv.whisperModelFile(variant));
      log().info("Whisper model loaded in {}s", secondsSince(started));
      promise.set_value(recognizer);
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }
  try {
    auto recognizer = shared.get();
    std::lock_guard lock(mutex_);
    if (mine) {
      whisper_ = recognizer;
      loading_ = {};
    }
  } catch (...) {
    if (mine) {
      std::lock_guard lock(mutex_);
      loading_ = {};
    }
    throw;
  }
}

void TranscriptionEngine::unloadModel() {
  std::lock_guard lock(mutex_);
  whisper_.reset();
  log().info("Whisper model unloaded");
}

void TranscriptionEngine::reloadModel() {
  log().info("Reloading Whisper model...");
  unloadModel();
  loadModel();
}

bool TranscriptionEngine::isReady() const {
  const auto config = currentConfig();
  switch (config.provider) {
    case TranscriptionProvider::apple: return TranscriptionProviders::isAppleSpeechAvailable();
    case TranscriptionProvider::local: return whisperRecognizer() != nullptr;
    case TranscriptionProvider::murmoryCloud: return true;
    case TranscriptionProvider::gemini: return !config.geminiAPIKey.empty();
    case TranscriptionProvider::deepgram: break;
  }
  return !config.deepgramAPIKey.empty();
}

std::shared_ptr<platform::WhisperRecognizer> TranscriptionEngine::whisperRecognizer() const {
  std::lock_guard lock(mutex_);
  return whisper_;
}

std::shared_ptr<AudioTrackExtractor> TranscriptionEngine::trackExtractor() {
  std::lock_guard lock(mutex_);
  if (!extractor_) extractor_ = std::make_shared<AudioTrackExtractor>();
  return extractor_;
}

TranscriptionEngine::TranscriptionResult TranscriptionEngine::transcribe(const TranscriptionRequest& request,
                                                                        std::stop_token stop) {
  TranscriptionContext context;
  context.voiceProfileLibrary = request.voiceProfiles;
  context.calendarAttendeeHints = request.attendeeHints;
  TranscriptionRequest forPath = request;
  if (request.roster && !request.roster->namesSpeakers()) {
    const auto remote = request.roster->remoteParticipants();
    log().info("The {} roster has no speaking marks for {} remote participants; separating speakers by voice",
               pub(std::string(ai::rawValue(request.roster->platform))), static_cast<std::int64_t>(remote.size()));
    for (const auto& p : remote)
      if (!RosterNameNormalizer::isPlaceholder(p.name)) context.rosterNameHints.push_back(p.name);
    context.rosterWithoutSpeakingMarks = request.roster;
    forPath.roster.reset();
  }
  const TranscriptionProvider provider = request.provider.value_or(currentConfig().provider);
  if (provider == TranscriptionProvider::local && !whisperRecognizer()) {
    try {
      loadModel();
    } catch (const SpeechModelsNotDownloadedError&) {
      throw;
    } catch (const std::exception&) {
      throw TranscriptionError::modelNotLoaded();
    }
  }
  return paths_->run(*this, provider, forPath, context, stop);
}

}  // namespace murmory::ai
