#include "Intelligence/VoiceProfiles/FluidVoiceTrackReader.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/MicSpeakerSplitter.h"

namespace murmory::ai {

FluidVoiceTrackReader::FluidVoiceTrackReader(SpeakerDiarizationEngine::ModelsOnDisk modelsOnDisk,
                                             std::optional<std::filesystem::path> modelsDirectory,
                                             TrackExtraction extraction, SpeakerDiarizationEngine::ToolkitLoader loader)
    : modelsOnDisk_(std::move(modelsOnDisk)),
      modelsDirectory_(std::move(modelsDirectory)),
      extraction_(std::move(extraction)),
      loader_(std::move(loader)) {}

FluidVoiceTrackReader::TrackExtraction FluidVoiceTrackReader::trackExtraction(std::shared_ptr<AudioTrackExtractor> extractor) {
  TrackExtraction extraction;
  extraction.extract = [extractor](const std::filesystem::path& recording) {
    const auto tracks = extractor->extractTracks(recording);
    return TrackExtraction::Tracks{tracks.microphoneURL, tracks.systemAudioURL, tracks.tempDirectory};
  };
  extraction.levels = [extractor](const TrackExtraction::Tracks& tracks) {
    AudioTrackExtractor::ExtractedTracks extracted;
    extracted.microphoneURL = tracks.microphone;
    extracted.systemAudioURL = tracks.system;
    extracted.tempDirectory = tracks.folder;
    return extractor->trackLevels(extracted);
  };
  extraction.remove = [extractor](const std::filesystem::path& folder) {
    extractor->cleanupTemporaryDirectory(folder, "extracted tracks");
  };
  return extraction;
}

std::shared_ptr<FluidVoiceTrackReader> FluidVoiceTrackReader::make(std::shared_ptr<LocalSpeechModelInventory> inventory,
                                                                   std::shared_ptr<AudioTrackExtractor> extractor) {
  // Asked before the models are loaded: their bytes are held to their digests.
  auto modelsOnDisk = [inventory] { return inventory->isIntact(SpeechModel::speakerSeparation()); };
  auto loader = [inventory](const std::optional<std::filesystem::path>&) -> std::shared_ptr<platform::SpeechToolkit> {
    return platform::loadSherpaSpeechToolkit(inventory->speakerModels());
  };
  return std::make_shared<FluidVoiceTrackReader>(std::move(modelsOnDisk), std::nullopt, trackExtraction(std::move(extractor)),
                                                 std::move(loader));
}

std::shared_ptr<FluidVoiceTrackReader> FluidVoiceTrackReader::shared() {
  static const auto reader = make(LocalSpeechModelInventory::standard(), std::make_shared<AudioTrackExtractor>());
  return reader;
}

std::shared_ptr<VoiceLearningTrack> FluidVoiceTrackReader::open(const std::filesystem::path& recordingURL) {
  if (!modelsOnDisk_ || !modelsOnDisk_())
    throw FluidVoiceTrackReaderError(FluidVoiceTrackReaderErrorCode::modelsNotDownloaded,
                                     "The speaker models aren't downloaded yet.");
  const auto tracks = extraction_.extract(recordingURL);
  std::optional<RosterSpeakerAssignment::TrackLevels> levels;
  try {
    levels = extraction_.levels(tracks);
  } catch (const std::exception&) {
    levels.reset();
  }
  auto remove = extraction_.remove;
  const auto folder = tracks.folder;
  std::optional<PCM16WAVSampleSource> system, microphone;
  try {
    system.emplace(tracks.system);
    microphone.emplace(tracks.microphone);
  } catch (...) {
    remove(folder);
    throw;
  }
  const double duration = static_cast<double>(system->sampleCount()) / platform::SpeechToolkit::sampleRate;
  return std::make_shared<FluidVoiceTrack>(duration, std::move(levels), *system, *microphone, tracks.microphone,
                                           shared_from_this(), [remove, folder] { remove(folder); });
}

std::vector<std::vector<float>> FluidVoiceTrackReader::embed(const PCM16WAVSampleSource& source,
                                                             const std::vector<VoiceLearningSpans::Span>& spans) {
  if (spans.empty()) return {};
  std::shared_ptr<platform::SpeechToolkit> manager;
  {
    std::lock_guard lock(mutex_);
    if (!manager_) manager_ = loader_(modelsDirectory_);
    manager = manager_;
  }
  const double rate = platform::SpeechToolkit::sampleRate;
  const auto count = static_cast<double>(source.sampleCount());
  std::vector<std::vector<float>> vectors;
  vectors.reserve(spans.size());
  std::vector<float> buffer;
  for (const auto& span : spans) {
    if (!std::isfinite(span.start) || !std::isfinite(span.end)) {
      vectors.emplace_back();
      continue;
    }
    // Sample numbers are bounded as doubles before any conversion.
    const double from = std::clamp(std::floor(span.start * rate), 0.0, count);
    const double to = std::clamp(std::ceil(span.end * rate), 0.0, count);
    if (!(to > from)) {
      vectors.emplace_back();
      continue;
    }
    const auto first = static_cast<std::int64_t>(from);
    const auto length = static_cast<std::int64_t>(to - from);
    buffer.assign(static_cast<std::size_t>(length), 0.0f);
    source.copySamples(buffer, first, length);
    try {
      vectors.push_back(manager->embedding(buffer));
    } catch (const platform::SpeechToolkitError& error) {
      if (error.code() != platform::SpeechToolkitErrorCode::spanNotReady) throw;
      vectors.emplace_back();
    }
  }
  return vectors;
}

std::vector<VoiceLearningSpans::MicSpeech> FluidVoiceTrackReader::microphoneSpeech(const std::filesystem::path& url) {
  std::shared_ptr<SpeakerDiarizationEngine> diarizer;
  {
    std::lock_guard lock(mutex_);
    if (!diarizer_) diarizer_ = std::make_shared<SpeakerDiarizationEngine>(modelsOnDisk_, modelsDirectory_, loader_);
    diarizer = diarizer_;
  }
  return MicSpeakerSplitter::microphoneSpeech(diarizer->diarizeTrack(url));
}

FluidVoiceTrack::FluidVoiceTrack(double duration, std::optional<RosterSpeakerAssignment::TrackLevels> levels,
                                 PCM16WAVSampleSource source, PCM16WAVSampleSource microphone,
                                 std::filesystem::path microphoneURL, std::shared_ptr<FluidVoiceTrackReader> reader,
                                 std::function<void()> cleanup)
    : duration_(duration),
      levels_(std::move(levels)),
      source_(std::move(source)),
      microphone_(std::move(microphone)),
      microphoneURL_(std::move(microphoneURL)),
      reader_(std::move(reader)),
      cleanup_(std::move(cleanup)) {}

FluidVoiceTrack::~FluidVoiceTrack() { close(); }

std::vector<std::vector<float>> FluidVoiceTrack::embed(const std::vector<VoiceLearningSpans::Span>& spans,
                                                       VoiceLearningSpans::Track track) {
  return reader_->embed(track == VoiceLearningSpans::Track::mic ? microphone_ : source_, spans);
}

std::vector<VoiceLearningSpans::MicSpeech> FluidVoiceTrack::microphoneSpeech() {
  return reader_->microphoneSpeech(microphoneURL_);
}

void FluidVoiceTrack::close() {
  std::call_once(closed_, [this] {
    if (cleanup_) cleanup_();
  });
}

}  // namespace murmory::ai
