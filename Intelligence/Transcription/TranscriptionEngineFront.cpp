#include <algorithm>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "Intelligence/AccountManager.h"
#include "Intelligence/DeepgramTranscriber.h"
#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiSOCKSProxy.h"
#include "Intelligence/GeminiTranscriber.h"
#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MicSpeakerSplitter.h"
#include "Intelligence/MurmoryCloudTranscriber.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/TranscriptionSegment.h"
#include "Intelligence/MeetingRoster/RosterSpeakerAssignment.h"
#include "Intelligence/RAG/LLMSpeakerReconciler.h"
#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/Transcription/SpeakerAttributionStages.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/Transcription/WhisperTextCleaning.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Runtime/HttpClient.h"
#include "Platform/Runtime/ServiceEndpoints.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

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

using Stages = SpeakerAttributionStages;
using Segment = TranscriptionEngine::Segment;
using Speaker = TranscriptionEngine::Speaker;

// Extracted tracks belong to the path that received them; they go on every way out.
struct TracksCleanup {
  std::shared_ptr<AudioTrackExtractor> extractor;
  std::optional<AudioTrackExtractor::ExtractedTracks>& tracks;
  ~TracksCleanup() {
    if (tracks) extractor->cleanup(*tracks);
  }
};

// A path runs on a worker thread and the cloud transcribers are coroutines: each gets a loop of its
// own here. A stop request cancels it, which ends its uploads, waits and encoding at once.
std::vector<TranscriptionSegment> runCloudTranscription(asio::awaitable<std::vector<TranscriptionSegment>> work,
                                                        std::stop_token stop) {
  asio::io_context loop;
  asio::cancellation_signal cancel;
  std::vector<TranscriptionSegment> answer;
  std::exception_ptr failure;
  auto done = [&answer, &failure](std::exception_ptr error, std::vector<TranscriptionSegment> value) {
    failure = error;
    answer = std::move(value);
  };
  asio::co_spawn(loop, std::move(work), asio::bind_cancellation_slot(cancel.slot(), std::move(done)));
  {
    std::stop_callback onStop(stop, [&loop, &cancel] {
      asio::post(loop, [&cancel] { cancel.emit(asio::cancellation_type::all); });
    });
    loop.run();
  }
  if (failure) std::rethrow_exception(failure);
  return answer;
}

// The engine's own recognizer paths; each ends with the shared attribution stages.
class StandardPaths : public TranscriptionEngine::Paths {
 public:
  TranscriptionEngine::TranscriptionResult run(TranscriptionEngine& engine, TranscriptionProvider provider,
                                               const TranscriptionEngine::TranscriptionRequest& request,
                                               const TranscriptionEngine::TranscriptionContext& context,
                                               std::stop_token stop) override {
    switch (provider) {
      case TranscriptionProvider::local: return whisper(engine, request, context, stop);
      case TranscriptionProvider::apple: return systemSpeech(engine, request, context, stop);
      case TranscriptionProvider::gemini: return gemini(engine, request, context, stop);
      case TranscriptionProvider::deepgram: return deepgram(engine, request, context, stop);
      case TranscriptionProvider::murmoryCloud: break;
    }
    return makerCloud(engine, request, context, stop);
  }

 private:
  using Error = TranscriptionEngine::TranscriptionError;

  // A transcriber's answer. Its failure becomes the path's error with the transcriber's text; a
  // cancellation stays one.
  static std::vector<TranscriptionSegment> cloudAnswer(asio::awaitable<std::vector<TranscriptionSegment>> work,
                                                       std::stop_token stop, Error (*failure)(const std::string&)) {
    auto cancelled = [&stop](const std::exception_ptr& error) {
      return stop.stop_requested() || GeminiRequestRetry::isCancellation(error);
    };
    std::string text = "unknown error";
    try {
      return runCloudTranscription(std::move(work), stop);
    } catch (const std::exception& e) {
      if (cancelled(std::current_exception())) platform::throwCancelled();
      text = e.what();
    } catch (...) {
      if (cancelled(std::current_exception())) platform::throwCancelled();
    }
    throw failure(text);
  }

  static std::vector<Segment> engineLines(const std::vector<TranscriptionSegment>& raw) {
    std::vector<Segment> lines;
    lines.reserve(raw.size());
    for (const auto& r : raw) lines.push_back(r.toEngineSegment(0.9f));
    return lines;
  }

  static TranscriptionEngine::TranscriptionResult cloudResult(std::vector<Segment> lines, std::string text,
                                                              Clock::time_point started) {
    TranscriptionEngine::TranscriptionResult out;
    out.text = std::move(text);
    out.segments = std::move(lines);
    out.language = "en";
    out.processingTime = secondsSince(started);
    return out;
  }

  TranscriptionEngine::TranscriptionResult makerCloud(TranscriptionEngine& engine,
                                                      const TranscriptionEngine::TranscriptionRequest& request,
                                                      const TranscriptionEngine::TranscriptionContext& context,
                                                      std::stop_token stop) {
    const auto token = engine.cloudSessionToken();
    if (!token || token->empty())
      throw Error::cloudError("Sign in to Murmory Cloud in Settings → Plans to use cloud transcription.");
    log().info("Starting Murmory Cloud transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    std::optional<std::string> prompt;
    for (const auto& name : engine.userNames()) prompt = prompt ? *prompt + ", " + name : name;
    auto transcriber = engine.makerCloudTranscriber(std::move(prompt));
    auto lines = engineLines(cloudAnswer(transcriber->transcribe(request.audioURL, *token), stop, &Error::cloudError));
    Stages stages(engine, context, stop);
    lines = stages.markingUserLines(lines, request.audioURL, request.roster);
    lines = Stages::applyMeetingRoster(request.roster, lines, false);
    lines = stages.reconciling(lines, request.audioURL, request.roster);
    auto text = joinedText(lines);
    auto out = cloudResult(std::move(lines), std::move(text), started);
    log().info("Murmory Cloud transcription complete: {} segments in {}s", static_cast<std::int64_t>(out.segments.size()),
               pub(fmt::format("{:.2f}", out.processingTime)));
    return out;
  }

  TranscriptionEngine::TranscriptionResult gemini(TranscriptionEngine& engine,
                                                  const TranscriptionEngine::TranscriptionRequest& request,
                                                  const TranscriptionEngine::TranscriptionContext& context,
                                                  std::stop_token stop) {
    const auto config = engine.currentConfig();
    if (config.geminiAPIKey.empty()) throw Error::configurationError("Gemini API key is not configured");
    log().info("Starting Gemini transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    auto transcriber = engine.geminiTranscriber();
    auto lines = engineLines(cloudAnswer(
        transcriber->transcribe(request.audioURL, config.geminiAPIKey, config.geminiModel.rawValue), stop, &Error::geminiError));
    Stages stages(engine, context, stop);
    lines = stages.markingUserLines(lines, request.audioURL, request.roster);
    lines = Stages::applyMeetingRoster(request.roster, lines, false);
    lines = stages.reconciling(lines, request.audioURL, request.roster);
    // Speaker numbers are chunk-scoped (chunk × 100 + k); the transcript shows k.
    for (auto& line : lines) {
      auto speaker = line.speaker;
      if (speaker.kind == Speaker::Kind::remote) speaker = Speaker::remote(speaker.index % 100);
      line = line.replacingSpeaker(speaker, line.nameSource, line.voiceProfileId, line.voiceCluster);
    }
    std::string text;
    for (const auto& l : lines) text += (text.empty() ? "" : " ") + l.text;
    auto out = cloudResult(std::move(lines), std::move(text), started);
    log().info("Gemini transcription complete: {} segments in {}s", static_cast<std::int64_t>(out.segments.size()),
               out.processingTime);
    return out;
  }

  TranscriptionEngine::TranscriptionResult deepgram(TranscriptionEngine& engine,
                                                    const TranscriptionEngine::TranscriptionRequest& request,
                                                    const TranscriptionEngine::TranscriptionContext& context,
                                                    std::stop_token stop) {
    const auto config = engine.currentConfig();
    if (config.deepgramAPIKey.empty()) throw Error::configurationError("Deepgram API key is not configured");
    log().info("Starting Deepgram transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    auto transcriber = engine.deepgramTranscriber();
    const auto raw = cloudAnswer(transcriber->transcribe(request.audioURL, config.deepgramAPIKey, "nova-3", engine.userNames()),
                                 stop, &Error::deepgramError);
    auto lines = engineLines(raw);
    lines = Stages::applyMeetingRoster(request.roster, lines, false);
    if (context.voiceProfileLibrary && engine.voiceProfileAccess()) {
      std::vector<std::optional<std::int64_t>> microphoneSpeakers;
      microphoneSpeakers.reserve(raw.size());
      for (const auto& r : raw) microphoneSpeakers.push_back(r.microphoneSpeaker);
      lines = MicSpeakerSplitter::splitByMicrophoneSpeakerNumbers(lines, microphoneSpeakers, VoiceProfileConfiguration::standard);
    }
    Stages stages(engine, context, stop);
    lines = stages.reconciling(lines, request.audioURL, request.roster);
    auto text = joinedText(lines);
    auto out = cloudResult(std::move(lines), std::move(text), started);
    log().info("Deepgram transcription complete: {} segments in {}s", static_cast<std::int64_t>(out.segments.size()),
               pub(fmt::format("{:.2f}", out.processingTime)));
    return out;
  }

  TranscriptionEngine::TranscriptionResult whisper(TranscriptionEngine& engine,
                                                   const TranscriptionEngine::TranscriptionRequest& request,
                                                   const TranscriptionEngine::TranscriptionContext& context,
                                                   std::stop_token stop) {
    const auto recognizer = engine.whisperRecognizer();
    if (!recognizer) throw TranscriptionEngine::TranscriptionError::modelNotLoaded();
    log().info("Starting Whisper transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    Stages stages(engine, context, stop);
    const auto& roster = request.roster;
    fs::path audio = request.audioURL;
    std::optional<AudioTrackExtractor::ExtractedTracks> tracks;
    std::optional<SpeakerDiarizationEngine::DiarizationResult> diarization;
    std::optional<RosterSpeakerAssignment::TrackLevels> levels;
    TracksCleanup cleanup{engine.trackExtractor(), tracks};
    if (roster) {
      tracks = stages.extractTracksWithoutDiarization(request.audioURL);
      if (tracks) {
        try {
          levels = engine.trackExtractor()->trackLevels(*tracks, stop);
        } catch (const platform::ConcurrencyError&) {
          throw;
        } catch (const std::exception& e) {
          log().error("Track levels unreadable; transcribing at the recorded levels: {}", platform::failure(e));
        }
        if (tracks->mixedURL) audio = *tracks->mixedURL;
      }
      log().info("Speakers from the {} roster; diarization skipped (track levels {})",
                 pub(std::string(ai::rawValue(roster->platform))), pub(std::string(levels ? "read" : "missing")));
    } else if (request.enableDiarization) {
      auto [extracted, result] = stages.extractTracksAndRunDiarization(request.audioURL, request.diarizationOptions);
      tracks = std::move(extracted);
      diarization = std::move(result);
      if (tracks && tracks->mixedURL) {
        audio = *tracks->mixedURL;
        log().info("Using mixed audio for transcription: {}", audio.filename().string());
      }
    }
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
    std::vector<Segment> lines;
    auto add = [&](double start, double end, std::string text, Speaker speaker, float confidence) {
      lines.emplace_back(start, end, std::move(text), std::move(speaker), confidence, std::nullopt, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt);
    };
    for (const auto& s : result.segments) {
      std::string text = cleanWhisperText(s.text);
      if (text.empty()) continue;
      if (roster && s.words.size() >= 2) {
        std::vector<RosterSpeakerAssignment::TimedWord> words;
        for (const auto& w : s.words) words.push_back({w.word, w.start, w.end});
        for (const auto& turn : RosterSpeakerAssignment::turns(words, *roster, levels)) {
          std::string turnText = cleanWhisperText(turn.text);
          if (!turnText.empty()) add(turn.start, turn.end, std::move(turnText), turn.speaker, s.averageLogProbability);
        }
      } else if (roster) {
        add(s.start, s.end, std::move(text), RosterSpeakerAssignment::speaker(s.start, s.end, *roster, levels),
            s.averageLogProbability);
      } else if (diarization) {
        add(s.start, s.end, std::move(text), Stages::identifySpeakerFromDiarization(s.start, s.end, *diarization),
            s.averageLogProbability);
      } else {
        add(s.start, s.end, std::move(text), Speaker::unknown(), s.averageLogProbability);
      }
    }
    keepWithinAudio(lines, static_cast<double>(samples.size()) / platform::AudioFileDecoding::sampleRate);
    if (roster) lines = RosterSpeakerAssignment::guardingShortSwitches(lines, *roster, MeetingRosterConfiguration::standard);
    lines = Stages::applyMeetingRoster(roster, lines, true);
    const auto callVoices = diarization ? diarization->remoteVoices : std::vector<SpeakerDiarizationEngine::RemoteVoice>{};
    auto split = stages.splittingMicrophone(lines, tracks, levels, callVoices);
    if (split.segments) lines = std::move(*split.segments);
    lines = stages.namingVoices(lines, diarization, split.roomVoices);
    lines = stages.reconciling(lines, request.audioURL, roster);
    TranscriptionEngine::TranscriptionResult out;
    out.text = joinedText(lines);
    out.segments = std::move(lines);
    if (!result.language.empty()) out.language = result.language;
    out.processingTime = secondsSince(started);
    log().info("Transcription complete: {} segments in {}s", static_cast<std::int64_t>(out.segments.size()), out.processingTime);
    out.microphoneSpeech = std::move(split.microphoneSpeech);
    out.voiceClusters = stages.clusterVoices(diarization, split.roomVoices);
    return out;
  }

  // Both tracks at once: the microphone's sentences are the user's, the system audio's words go to
  // the roster's or the diarization's speakers.
  TranscriptionEngine::TranscriptionResult systemSpeech(TranscriptionEngine& engine,
                                                        const TranscriptionEngine::TranscriptionRequest& request,
                                                        const TranscriptionEngine::TranscriptionContext& context,
                                                        std::stop_token stop) {
    log().info("Starting Apple Speech decoupled dual-stream transcription: {}", request.audioURL.filename().string());
    const auto started = Clock::now();
    Stages stages(engine, context, stop);
    const auto& roster = request.roster;
    AppleSpeechTranscriber transcriber(AppleSpeechTranscriber::Model::standard(),
                                       [] {
                                         auto identity = UserIdentity::load(platform::UserDefaults::standard());
                                         return identity ? identity->allNames() : std::vector<std::string>{};
                                       });
    std::optional<AudioTrackExtractor::ExtractedTracks> tracks;
    TracksCleanup cleanup{engine.trackExtractor(), tracks};
    if (request.enableDiarization) {
      try {
        tracks = engine.trackExtractor()->extractTracks(request.audioURL, stop);
      } catch (const platform::ConcurrencyError&) {
        throw;
      } catch (const std::exception& e) {
        log().error("Tracks not separated; transcribing the recording as one: {}", platform::failure(e));
      }
    }
    std::vector<Segment> lines;
    std::optional<SpeakerDiarizationEngine::DiarizationResult> diarization;
    auto toLines = [&](const std::vector<AppleSpeechTranscriber::RawSpeechSegment>& raw, const Speaker& who) {
      for (const auto& r : raw)
        lines.emplace_back(r.start, r.end, r.text, who, r.confidence, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt);
    };
    if (!tracks) {
      log().info("Single track recording, transcribing directly...");
      try {
        toLines(transcriber.transcribe(request.audioURL, "en_US", stop), Speaker::user());
      } catch (const AppleSpeechTranscriber::AppleSpeechError& e) {
        throw TranscriptionEngine::TranscriptionError::appleSpeechError(e.what());
      }
    } else {
      log().info("Transcribing dual tracks in parallel (Mic=Ground-truth User, System=Remote)...");
      auto diarizer = engine.diarizationEngine(request.diarizationOptions);
      // A track whose recognition fails gives no lines; the call goes on.
      auto microphone = std::async(std::launch::async, [&] {
        try {
          return transcriber.transcribe(tracks->microphoneURL, "en_US", stop);
        } catch (const std::exception&) {
          return std::vector<AppleSpeechTranscriber::RawSpeechSegment>{};
        }
      });
      auto system = std::async(std::launch::async, [&] {
        try {
          return transcriber.transcribeWords(tracks->systemAudioURL, "en_US", stop);
        } catch (const std::exception&) {
          return std::vector<AppleSpeechTranscriber::RawSpeechSegment>{};
        }
      });
      if (!roster) {
        try {
          diarization = diarizer->diarizeTrack(tracks->systemAudioURL);
        } catch (const std::exception& e) {
          log().error("The call's voices were not told apart: {}", platform::failure(e));
        }
      }
      const auto microphoneSentences = microphone.get();
      const auto systemWords = system.get();
      if (stop.stop_requested())
        throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
      toLines(microphoneSentences, Speaker::user());
      std::vector<Segment> systemLines;
      if (roster && !systemWords.empty()) {
        std::vector<RosterSpeakerAssignment::TimedWord> words;
        for (const auto& w : systemWords) words.push_back({w.text, w.start, w.end});
        const auto speakers = RosterSpeakerAssignment::remoteWordSpeakers(words, *roster);
        std::vector<Stages::TaggedWord> tagged;
        for (std::size_t i = 0; i < std::min(systemWords.size(), speakers.size()); ++i)
          tagged.push_back({systemWords[i].start, systemWords[i].end, systemWords[i].text, systemWords[i].confidence, speakers[i]});
        systemLines = Stages::groupWordsBySpeaker(tagged);
      } else if (diarization) {
        std::vector<Stages::TaggedWord> tagged;
        for (const auto& w : systemWords)
          tagged.push_back({w.start, w.end, w.text, w.confidence, Stages::matchRemoteSpeaker(w.start, w.end, *diarization)});
        systemLines = Stages::groupWordsBySpeaker(tagged);
      } else {
        for (const auto& r : AppleSpeechTranscriber::groupSegmentsIntoSentences(systemWords))
          systemLines.emplace_back(r.start, r.end, r.text, Speaker::remote(0), r.confidence, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt, std::optional<std::int64_t>{});
        // A remote(0) line of this case belongs to no diarization cluster.
        for (auto& l : systemLines) l.diarizationCluster.reset();
      }
      lines.insert(lines.end(), systemLines.begin(), systemLines.end());
      std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      keepWithinAudio(lines, tracks->duration);
    }
    if (roster) lines = RosterSpeakerAssignment::guardingShortSwitches(lines, *roster, MeetingRosterConfiguration::standard);
    lines = Stages::applyMeetingRoster(roster, lines, roster.has_value());
    const auto callVoices = diarization ? diarization->remoteVoices : std::vector<SpeakerDiarizationEngine::RemoteVoice>{};
    auto split = stages.splittingMicrophone(lines, tracks, std::nullopt, callVoices);
    if (split.segments) lines = std::move(*split.segments);
    lines = stages.namingVoices(lines, diarization, split.roomVoices);
    lines = stages.reconciling(lines, request.audioURL, roster);
    TranscriptionEngine::TranscriptionResult out;
    out.text = joinedText(lines);
    out.segments = std::move(lines);
    out.language = "en";
    out.processingTime = secondsSince(started);
    log().info("Apple Speech decoupled transcription complete: {} segments in {}s",
               static_cast<std::int64_t>(out.segments.size()), pub(fmt::format("{:.2f}", out.processingTime)));
    out.microphoneSpeech = std::move(split.microphoneSpeech);
    out.voiceClusters = stages.clusterVoices(diarization, split.roomVoices);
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
  const auto before = std::exchange(config_, config);
  config_.saveChanges(defaults_, keychain_, before);
  log().info("Transcription config updated: provider={}", pub(std::string(TranscriptionProviders::rawValue(config.provider))));
}

void TranscriptionEngine::useStoredConfig(const TranscriptionConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
  log().info("Transcription config updated: provider={}", pub(std::string(TranscriptionProviders::rawValue(config.provider))));
}

void TranscriptionEngine::setProvider(TranscriptionProvider provider) {
  std::lock_guard lock(mutex_);
  const auto before = config_;
  config_.provider = provider;
  config_.saveChanges(defaults_, keychain_, before);
  log().info("Transcription provider set to: {}", pub(std::string(TranscriptionProviders::rawValue(provider))));
}

void TranscriptionEngine::configureGemini(const std::string& apiKey, const GeminiModel& model) {
  std::lock_guard lock(mutex_);
  const auto before = config_;
  config_.geminiAPIKey = apiKey;
  config_.geminiModel = model;
  config_.saveChanges(defaults_, keychain_, before);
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
      // Its bytes, not its manifest's word for them: a damaged copy is no model, and is fetched again.
      if (!inv.isIntact(SpeechModel::whisper(variant))) {
        log().error("Whisper model {} is damaged (its file doesn't match its digest); not loading it", pub(variant));
        throw SpeechModelsNotDownloadedError({SpeechModel::whisper(variant)});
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
  if (!extractor_) extractor_ = std::make_shared<AudioTrackExtractor>(AudioTrackExtractor::microphoneEchoGate());
  return extractor_;
}

void TranscriptionEngine::setSpeakerServices(SpeakerServices services) {
  std::lock_guard lock(mutex_);
  speakerServices_ = std::move(services);
}

bool TranscriptionEngine::voiceProfileAccess() const {
  std::function<bool()> access;
  {
    std::lock_guard lock(mutex_);
    access = speakerServices_.voiceProfileAccess;
  }
  return access ? access() : VoiceProfileAccess::isEnabled(platform::UserDefaults::standard());
}

std::shared_ptr<SpeakerReconcilerModel> TranscriptionEngine::speakerReconcilerModel() const {
  std::lock_guard lock(mutex_);
  return speakerServices_.reconcilerModel;
}

std::shared_ptr<SpeakerDiarizationEngine> TranscriptionEngine::diarizationEngine(
    const SpeakerDiarizationEngine::DiarizationOptions& optionsIfNew) {
  std::lock_guard lock(mutex_);
  if (diarizationEngine_) return diarizationEngine_;
  auto inventory = inventory_;
  SpeakerDiarizationEngine::ToolkitLoader loader = speakerServices_.toolkitLoader;
  if (!loader)
    loader = [inventory](const std::optional<fs::path>&) -> std::shared_ptr<platform::SpeechToolkit> {
      return platform::loadSherpaSpeechToolkit(inventory->speakerModels());
    };
  diarizationEngine_ = std::make_shared<SpeakerDiarizationEngine>(
      optionsIfNew, [inventory] { return inventory->isIntact(SpeechModel::speakerSeparation()); }, std::move(loader));
  return diarizationEngine_;
}

void TranscriptionEngine::setCloudServices(CloudServices services) {
  std::lock_guard lock(mutex_);
  cloudServices_ = std::move(services);
}

namespace {

// A long recording's upload outlasts any fixed total: only idleness ends a transcriber's transfer.
std::shared_ptr<platform::HttpClient> transcriptionClient(platform::HttpClientConfiguration configuration = {}) {
  configuration.totalTimeout = 7 * 24 * 3600;
  return std::make_shared<platform::HttpClient>(configuration);
}

}  // namespace

std::shared_ptr<GeminiTranscribing> TranscriptionEngine::geminiTranscriber() {
  std::lock_guard lock(mutex_);
  if (!cloudServices_.gemini) {
    platform::HttpClientConfiguration configuration;
    GeminiSOCKSProxy::apply(configuration, defaults_);
    auto& defaults = defaults_;
    cloudServices_.gemini = std::make_shared<GeminiTranscriber>(
        transcriptionClient(configuration), platform::ServiceEndpoints::standard.geminiBase,
        [&defaults] { return UserIdentity::load(defaults); });
  }
  return cloudServices_.gemini;
}

std::shared_ptr<DeepgramTranscribing> TranscriptionEngine::deepgramTranscriber() {
  std::lock_guard lock(mutex_);
  if (!cloudServices_.deepgram) cloudServices_.deepgram = std::make_shared<DeepgramTranscriber>(transcriptionClient());
  return cloudServices_.deepgram;
}

std::shared_ptr<MurmoryCloudTranscribing> TranscriptionEngine::makerCloudTranscriber(std::optional<std::string> prompt) {
  std::function<std::shared_ptr<MurmoryCloudTranscribing>(std::optional<std::string>)> make;
  {
    std::lock_guard lock(mutex_);
    make = cloudServices_.makerCloud;
  }
  if (make) return make(std::move(prompt));
  return std::make_shared<MurmoryCloudTranscriber>(transcriptionClient(), platform::ServiceEndpoints::configuredMakerBase(defaults_),
                                                   &LLMEngine::rejectCloudSessionOnLiveAccount, std::move(prompt),
                                                   CloudChunkingConfiguration::standard);
}

std::optional<std::string> TranscriptionEngine::cloudSessionToken() const {
  std::function<std::optional<std::string>()> read;
  {
    std::lock_guard lock(mutex_);
    read = cloudServices_.sessionToken;
  }
  return read ? read() : AccountManager::shared().sessionToken();
}

std::vector<std::string> TranscriptionEngine::userNames() const {
  const auto identity = UserIdentity::load(defaults_);
  return identity ? identity->allNames() : std::vector<std::string>{};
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
