#pragma once
// Tells the call's speakers apart and finds the user's speech: the speech toolkit's diarizer on a
// track, its voice-activity detector on the microphone, and one unit-length voice per remote
// speaker. The engine never downloads: without the speaker models on disk it refuses to load. It
// loads once and reuses the models until unloaded; options change only by reloading.
// Thread-safe: one call runs at a time (each blocks; coroutines call it through platform::offload).
// The value types and the two static rules are pure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Error.h"
#include "Platform/Logger.h"
#include "Platform/Runtime/SpeechToolkit.h"

namespace murmory::ai {

class SpeakerDiarizationEngine {
 public:
  struct DiarizationOptions {
    double clusteringThreshold = 0.7;
    double minDurationOn = 0.5;
    double minDurationOff = 0.3;
    std::optional<std::int64_t> expectedSpeakerCount;
    std::int64_t maxSpeakers = 6;
    float vadThreshold = 0.7f;

    static const DiarizationOptions defaultPreset;
    static const DiarizationOptions meetings;
    static const DiarizationOptions oneOnOne;
    static const DiarizationOptions largeMeeting;
    bool operator==(const DiarizationOptions&) const = default;
  };

  struct DiarizationSegment {
    double start = 0;
    double end = 0;
    std::string speakerLabel;  // "USER" for the user's microphone speech
    bool isUser = false;
    float confidence = 1.0f;

    // -1 for the user's speech, else the number the label ends with.
    std::int64_t speakerIndex() const { return isUser ? -1 : speakerIndex(speakerLabel); }
    // The number of the label's trailing ASCII digits; without them (or when they overflow), a
    // stable hash of the label in -99...99, the same for the same label within one run.
    static std::int64_t speakerIndex(std::string_view label);
    bool operator==(const DiarizationSegment&) const = default;
  };

  struct RemoteVoice {
    std::int64_t speakerIndex = 0;
    std::vector<float> centroid;  // unit length
    double speechSeconds = 0;
    bool operator==(const RemoteVoice&) const = default;
  };

  struct DiarizationResult {
    std::vector<DiarizationSegment> segments;
    std::int64_t remoteSpeakerCount = 0;
    double processingTime = 0;
    std::vector<RemoteVoice> remoteVoices;
    bool operator==(const DiarizationResult&) const = default;
  };

  // The diarizer's voice per label, in its own order.
  using SpeakerDatabase = std::vector<std::pair<std::string, std::vector<float>>>;

  // One unit-length voice per label with a usable vector (non-empty, finite, non-zero), with the
  // seconds of that label's number's remote segments; sorted by speaker number, stable.
  static std::vector<RemoteVoice> remoteVoices(const std::optional<SpeakerDatabase>& speakerDatabase,
                                               const std::vector<DiarizationSegment>& segments);

  // Whether the speaker-separation models are on disk; never downloads.
  using ModelsOnDisk = std::function<bool()>;
  // Makes a toolkit from the models folder (none: the default location); throws on failure.
  using ToolkitLoader =
      std::function<std::shared_ptr<platform::SpeechToolkit>(const std::optional<std::filesystem::path>& modelsDirectory)>;
  // Segmentation and embedding models in the folder, the voice-activity model in its parent.
  static ToolkitLoader sherpaToolkitLoader();

  SpeakerDiarizationEngine(ModelsOnDisk modelsOnDisk, std::optional<std::filesystem::path> modelsDirectory,
                           ToolkitLoader loader = sherpaToolkitLoader());
  SpeakerDiarizationEngine(const DiarizationOptions& options, ModelsOnDisk modelsOnDisk,
                           ToolkitLoader loader = sherpaToolkitLoader());
  SpeakerDiarizationEngine(const SpeakerDiarizationEngine&) = delete;
  SpeakerDiarizationEngine& operator=(const SpeakerDiarizationEngine&) = delete;

  // Throws DiarizationError(modelLoadFailed). A loaded engine keeps its options.
  void loadModels(const DiarizationOptions& options);
  void reloadModels(const DiarizationOptions& options);
  void unloadModels();
  bool isModelLoaded() const;
  DiarizationOptions currentOptions() const;

  // Remote speakers of the system track and the user's speech on the microphone, sorted by start
  // (system first on equal starts). Only loading fails the call; a failure on either track leaves
  // that track out.
  DiarizationResult processDualTrack(const std::filesystem::path& microphoneURL,
                                     const std::filesystem::path& systemAudioURL);
  DiarizationResult diarizeSystemAudio(const std::filesystem::path& systemAudioURL) { return diarizeTrack(systemAudioURL); }
  // The track's speakers sorted by start; the toolkit's failure reaches the caller.
  DiarizationResult diarizeTrack(const std::filesystem::path& url);
  // As diarizeTrack, in the diarizer's order.
  DiarizationResult processSingleTrack(const std::filesystem::path& audioURL);

  // The toolkit's speech padding is ours: each region widened by this much, clamped, overlaps merged.
  static constexpr double speechPadding = 0.15;

 private:
  struct TrackDiarization {
    std::vector<DiarizationSegment> segments;  // in the diarizer's order
    SpeakerDatabase speakers;
  };
  // REQUIRES: callMutex_ held.
  void loadLocked(const DiarizationOptions& options);
  void ensureLoadedLocked();
  TrackDiarization runDiarizer(platform::SpeechToolkit& toolkit, const DiarizationOptions& options,
                               const std::vector<float>& samples) const;
  std::vector<DiarizationSegment> microphoneSpeech(platform::SpeechToolkit& toolkit, const DiarizationOptions& options,
                                                   const std::filesystem::path& url) const;
  DiarizationResult oneTrack(const std::filesystem::path& url, bool sorted, const char* missing);

  platform::Logger logger_{"SpeakerDiarization"};
  ModelsOnDisk modelsOnDisk_;
  std::optional<std::filesystem::path> modelsDirectory_;
  ToolkitLoader loader_;
  std::mutex callMutex_;  // one operation at a time
  mutable std::mutex stateMutex_;
  std::shared_ptr<platform::SpeechToolkit> diarizerManager_;
  std::shared_ptr<platform::SpeechToolkit> vadManager_;
  bool isModelLoaded_ = false;
  DiarizationOptions currentOptions_ = DiarizationOptions::meetings;
};

enum class DiarizationErrorCode { modelLoadFailed, processingFailed, audioLoadFailed };

// The description is the case's prefix followed by the text it carries.
class DiarizationError : public platform::TypedError<DiarizationErrorCode> {
 public:
  DiarizationError(DiarizationErrorCode code, std::string_view text);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace murmory::ai
