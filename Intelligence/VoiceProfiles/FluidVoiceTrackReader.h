#pragma once
// Voice learning's audio on the speech toolkit: opens a recording into its extracted tracks, gives
// voice vectors for spans of either track, and finds the microphone's speech by voice. A reader
// is shared and thread-safe; it makes one toolkit for vectors and one diarization engine, each on
// first use, and keeps them. Blocking calls, made from the worker pool.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"

namespace murmory::ai {

enum class FluidVoiceTrackReaderErrorCode { modelsNotDownloaded };

class FluidVoiceTrackReaderError : public platform::TypedError<FluidVoiceTrackReaderErrorCode> {
 public:
  using TypedError::TypedError;
};

class FluidVoiceTrackReader : public VoiceLearningTrackReader,
                              public std::enable_shared_from_this<FluidVoiceTrackReader> {
 public:
  // How a recording becomes its 16 kHz mono WAV tracks: the audio-track component's extraction
  // into a folder the caller owns, its frame levels, and the folder's removal.
  struct TrackExtraction {
    struct Tracks {
      std::filesystem::path microphone;
      std::filesystem::path system;
      std::filesystem::path folder;
    };
    std::function<Tracks(const std::filesystem::path& recording)> extract;
    std::function<RosterSpeakerAssignment::TrackLevels(const Tracks&)> levels;  // throws when it cannot
    std::function<void(const std::filesystem::path& folder)> remove;           // never throws
  };

  FluidVoiceTrackReader(SpeakerDiarizationEngine::ModelsOnDisk modelsOnDisk,
                        std::optional<std::filesystem::path> modelsDirectory, TrackExtraction extraction,
                        SpeakerDiarizationEngine::ToolkitLoader loader = SpeakerDiarizationEngine::sherpaToolkitLoader());

  // The audio-track component's extraction (aligned WAVs in a private folder, echo muted), its
  // 10 ms frame levels and its folder removal.
  static TrackExtraction trackExtraction(std::shared_ptr<AudioTrackExtractor> extractor);
  // A reader on the inventory's speaker models and the audio-track component's extraction.
  static std::shared_ptr<FluidVoiceTrackReader> make(std::shared_ptr<LocalSpeechModelInventory> inventory,
                                                     std::shared_ptr<AudioTrackExtractor> extractor);
  // The application's one reader, on the standard models folder; made on first use.
  static std::shared_ptr<FluidVoiceTrackReader> shared();

  // Throws FluidVoiceTrackReaderError(modelsNotDownloaded) before extracting anything, the
  // extraction's error, or the WAV read error (the folder removed first).
  std::shared_ptr<VoiceLearningTrack> open(const std::filesystem::path& recordingURL) override;

  // One vector per span in span order. Spans are clamped to the track; a span that is not finite
  // or holds no samples, or that the extractor finds too short, gets an empty vector.
  std::vector<std::vector<float>> embed(const PCM16WAVSampleSource& source,
                                        const std::vector<VoiceLearningSpans::Span>& spans);
  std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech(const std::filesystem::path& url);

 private:
  SpeakerDiarizationEngine::ModelsOnDisk modelsOnDisk_;
  std::optional<std::filesystem::path> modelsDirectory_;
  TrackExtraction extraction_;
  SpeakerDiarizationEngine::ToolkitLoader loader_;
  std::mutex mutex_;
  std::shared_ptr<platform::SpeechToolkit> manager_;        // GUARDED_BY(mutex_)
  std::shared_ptr<SpeakerDiarizationEngine> diarizer_;     // GUARDED_BY(mutex_)
};

// One opened recording. Its folder goes on close(), or when the last reference to an unclosed
// track goes.
class FluidVoiceTrack : public VoiceLearningTrack {
 public:
  FluidVoiceTrack(double duration, std::optional<RosterSpeakerAssignment::TrackLevels> levels,
                  PCM16WAVSampleSource source, PCM16WAVSampleSource microphone, std::filesystem::path microphoneURL,
                  std::shared_ptr<FluidVoiceTrackReader> reader, std::function<void()> cleanup);
  ~FluidVoiceTrack() override;
  FluidVoiceTrack(const FluidVoiceTrack&) = delete;
  FluidVoiceTrack& operator=(const FluidVoiceTrack&) = delete;

  double duration() const override { return duration_; }
  std::optional<RosterSpeakerAssignment::TrackLevels> levels() const override { return levels_; }
  std::vector<std::vector<float>> embed(const std::vector<VoiceLearningSpans::Span>& spans,
                                        VoiceLearningSpans::Track track) override;
  using VoiceLearningTrack::embed;
  std::vector<VoiceLearningSpans::MicSpeech> microphoneSpeech() override;
  void close() override;

 private:
  double duration_;
  std::optional<RosterSpeakerAssignment::TrackLevels> levels_;
  PCM16WAVSampleSource source_;
  PCM16WAVSampleSource microphone_;
  std::filesystem::path microphoneURL_;
  std::shared_ptr<FluidVoiceTrackReader> reader_;
  std::once_flag closed_;
  std::function<void()> cleanup_;
};

}  // namespace murmory::ai
