#pragma once
// The transcription engine's values: a transcript's timed lines, their speakers and where a name came
// from, the engine's error, and what a transcription hands back (TranscriptionResult.h). Plain values;
// they cross threads freely.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Platform/Error.h"

namespace murmory::platform {
class WhisperRecognizer;
}

namespace murmory::ai {

class VoiceProfileLibrary;
class LocalSpeechModelInventory;
class AudioTrackExtractor;
class SpeakerReconcilerModel;
class MurmoryCloudTranscribing;
class GeminiTranscribing;
class DeepgramTranscribing;

enum class TranscriptionErrorCode {
  configurationError,
  geminiError,
  appleSpeechError,
  deepgramError,
  cloudError,
  modelNotLoaded,
  audioConversionFailed,
  transcriptionFailed,
};

class TranscriptionEngine {
 public:
  struct Speaker {
    enum class Kind { remote, custom, user, unknown };
    Kind kind = Kind::unknown;
    std::int64_t index = 0;  // remote: numbers from 0
    std::string name;        // custom
    static Speaker remote(std::int64_t n) { return {Kind::remote, n, {}}; }
    static Speaker custom(std::string name) { return {Kind::custom, 0, std::move(name)}; }
    static Speaker user() { return {Kind::user, 0, {}}; }
    static Speaker unknown() { return {Kind::unknown, 0, {}}; }
    bool operator==(const Speaker&) const = default;
    // "Speaker <n + 1>", the name, "You" or "Unknown".
    std::string displayName() const;
  };

  enum class NameSource { roster, user, voice, llm };
  static std::string_view rawValue(NameSource source);
  // Exact match with "roster", "user", "voice" or "llm"; anything else gives none.
  static std::optional<NameSource> nameSource(std::string_view rawValue);

  struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
    Speaker speaker;
    float confidence = 0;
    std::optional<NameSource> nameSource;
    std::optional<std::int64_t> voiceProfileId;
    std::optional<std::int64_t> voiceCluster;
    std::optional<std::int64_t> roomCluster;
    std::optional<std::int64_t> diarizationCluster;

    Segment() = default;
    // A remote speaker's number becomes the diarization cluster when none is given.
    Segment(double start, double end, std::string text, Speaker speaker, float confidence,
            std::optional<NameSource> nameSource, std::optional<std::int64_t> voiceProfileId,
            std::optional<std::int64_t> voiceCluster, std::optional<std::int64_t> roomCluster,
            std::optional<std::int64_t> diarizationCluster);
    bool operator==(const Segment&) const = default;

    // A copy with another speaker; the voice profile and voice cluster stay only with name source voice.
    Segment replacingSpeaker(Speaker speaker, std::optional<NameSource> nameSource,
                             std::optional<std::int64_t> voiceProfileId = std::nullopt,
                             std::optional<std::int64_t> voiceCluster = std::nullopt) const;
    // The line as a transcript row of the recordings database.
    db::TranscriptSegment saved() const;
  };

  class TranscriptionError : public platform::TypedError<TranscriptionErrorCode> {
   public:
    static TranscriptionError configurationError(const std::string& message);
    static TranscriptionError geminiError(const std::string& message);
    static TranscriptionError appleSpeechError(const std::string& message);
    static TranscriptionError deepgramError(const std::string& message);
    static TranscriptionError cloudError(const std::string& message);
    static TranscriptionError modelNotLoaded();
    static TranscriptionError audioConversionFailed();
    static TranscriptionError transcriptionFailed();
    // The payload of the message cases; empty for the others.
    const std::string& message() const { return message_; }
    // One line for the recording's failure record.
    std::string failureDetail() const;

   private:
    TranscriptionError(TranscriptionErrorCode code, std::string message);
    std::string message_;
  };

  struct TranscriptionResult;  // TranscriptionResult.h

  // --- The engine. One per application; thread-safe; its operations block (call them through
  // platform::offload). ---

  // One transcription's context, handed to every stage of that transcription and to nothing else:
  // two transcriptions at once never see each other's hints, library or roster.
  struct TranscriptionContext {
    std::shared_ptr<VoiceProfileLibrary> voiceProfileLibrary;
    std::vector<std::string> calendarAttendeeHints;
    std::vector<std::string> rosterNameHints;  // remote participants of a roster without speaking marks
    std::optional<MeetingRosterTimeline> rosterWithoutSpeakingMarks;
  };

  struct TranscriptionRequest {
    std::filesystem::path audioURL;
    bool enableDiarization = true;
    std::optional<MeetingRosterTimeline> roster;
    std::optional<TranscriptionProvider> provider;  // none: the configured one
    std::vector<std::string> attendeeHints;
    std::shared_ptr<VoiceProfileLibrary> voiceProfiles;
    // Used only when the engine makes its diarization engine for this call; a made one keeps its own.
    SpeakerDiarizationEngine::DiarizationOptions diarizationOptions = SpeakerDiarizationEngine::DiarizationOptions::meetings;
  };

  // What the speaker-attribution stages work with besides the engine's own models.
  struct SpeakerServices {
    // Whether voice-profile features may run; none: the user's switch in the standard settings.
    std::function<bool()> voiceProfileAccess;
    // The language model the reconciler asks; none: no model answers, so the reconciler only drops
    // the call's bleed from the microphone lines and keeps the earlier passes' names.
    std::shared_ptr<SpeakerReconcilerModel> reconcilerModel;
    // How the diarization engine makes its toolkit; none: sherpa-onnx on the inventory's speaker models.
    SpeakerDiarizationEngine::ToolkitLoader toolkitLoader;
  };

  // The recognizer paths, one per provider; the engine dispatches to them. The standard paths are
  // the engine's own (the cloud ones call the transcribers of CloudServices); tests give theirs.
  class Paths {
   public:
    virtual ~Paths() = default;
    // `roster` is one that names speakers, or none.
    virtual TranscriptionResult run(TranscriptionEngine& engine, TranscriptionProvider provider,
                                    const TranscriptionRequest& request, const TranscriptionContext& context,
                                    std::stop_token stop) = 0;
  };

  // The cloud transcribers the cloud paths call and where the maker cloud's session comes from.
  // Each left empty takes the live one: Gemini on its public API through the user's SOCKS proxy
  // and Deepgram on its public host (each made on first use and kept), a maker-cloud transcriber on
  // the configured maker host that hands a refused session to the shared account, and that
  // account's token.
  struct CloudServices {
    std::shared_ptr<GeminiTranscribing> gemini{};
    std::shared_ptr<DeepgramTranscribing> deepgram{};
    // A new one for every run: the prompt (the user's names, or none) is that run's.
    std::function<std::shared_ptr<MurmoryCloudTranscribing>(std::optional<std::string> prompt)> makerCloud{};
    std::function<std::optional<std::string>()> sessionToken{};
  };

  using WhisperLoader = std::function<std::shared_ptr<platform::WhisperRecognizer>(const std::filesystem::path& modelFile)>;

  TranscriptionEngine(std::shared_ptr<LocalSpeechModelInventory> inventory, platform::UserDefaults& defaults,
                      platform::Keychain& keychain, std::shared_ptr<Paths> paths = nullptr, WhisperLoader loader = {});
  ~TranscriptionEngine();
  TranscriptionEngine(const TranscriptionEngine&) = delete;
  TranscriptionEngine& operator=(const TranscriptionEngine&) = delete;

  TranscriptionConfig currentConfig() const;
  // These three save only what they change (see TranscriptionConfig::saveChanges).
  void setConfig(const TranscriptionConfig& config);
  // The stored settings as they now are, taken into the running engine: changes the configuration
  // and saves nothing, since they came from there (a save would put back what another program
  // changed in the meantime).
  void useStoredConfig(const TranscriptionConfig& config);
  void setProvider(TranscriptionProvider provider);
  void configureGemini(const std::string& apiKey, const GeminiModel& model);
  bool isGeminiConfigured() const;
  bool isDeepgramConfigured() const;
  std::vector<SpeechModel> requiredSpeechModels() const;
  std::vector<SpeechModel> requiredSpeechModels(TranscriptionProvider provider) const;
  std::string currentModelVariant() const;

  // Loads the configured Whisper model when the provider is local and none is loaded. Loads only a
  // complete, verified model (SpeechModelsNotDownloadedError otherwise); overlapping calls share one
  // load. Throws the loader's error when loading fails.
  void loadModel();
  void unloadModel();
  void reloadModel();
  bool isReady() const;
  // The loaded recognizer, if any.
  std::shared_ptr<platform::WhisperRecognizer> whisperRecognizer() const;
  // The engine's track extractor (made on first use, muting the call's echo on the microphone).
  std::shared_ptr<AudioTrackExtractor> trackExtractor();

  // Replaces the attribution stages' services; a diarization engine made before keeps its toolkit.
  void setSpeakerServices(SpeakerServices services);
  bool voiceProfileAccess() const;
  std::shared_ptr<SpeakerReconcilerModel> speakerReconcilerModel() const;
  // The engine's diarization engine, made on first use with these options and then kept; it never
  // downloads and loads only when the inventory has the speaker-separation models.
  std::shared_ptr<SpeakerDiarizationEngine> diarizationEngine(
      const SpeakerDiarizationEngine::DiarizationOptions& optionsIfNew = SpeakerDiarizationEngine::DiarizationOptions::meetings);

  // Replaces the cloud paths' transcribers; a run under way keeps the ones it took.
  void setCloudServices(CloudServices services);
  std::shared_ptr<GeminiTranscribing> geminiTranscriber();
  std::shared_ptr<DeepgramTranscribing> deepgramTranscriber();
  std::shared_ptr<MurmoryCloudTranscribing> makerCloudTranscriber(std::optional<std::string> prompt);
  // The maker cloud's session token; never logged.
  std::optional<std::string> cloudSessionToken() const;
  // The user's names (name, first name, nicknames) from the engine's settings; empty without an identity.
  std::vector<std::string> userNames() const;

  // Transcribes one recording with the chosen recognizer; no fallback to another. Throws
  // TranscriptionError, SpeechModelsNotDownloadedError (unchanged) or the path's error.
  TranscriptionResult transcribe(const TranscriptionRequest& request, std::stop_token stop = {});

 private:
  std::shared_ptr<LocalSpeechModelInventory> inventory_;
  platform::UserDefaults& defaults_;
  platform::Keychain& keychain_;
  std::shared_ptr<Paths> paths_;
  WhisperLoader loader_;
  mutable std::mutex mutex_;
  TranscriptionConfig config_;
  std::shared_ptr<platform::WhisperRecognizer> whisper_;
  std::shared_future<std::shared_ptr<platform::WhisperRecognizer>> loading_;
  std::shared_ptr<AudioTrackExtractor> extractor_;
  SpeakerServices speakerServices_;
  std::shared_ptr<SpeakerDiarizationEngine> diarizationEngine_;
  CloudServices cloudServices_;
};

}  // namespace murmory::ai
