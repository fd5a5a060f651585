#include "Intelligence/SpeakerDiarizationEngine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace murmory::ai {

using Engine = SpeakerDiarizationEngine;

const Engine::DiarizationOptions Engine::DiarizationOptions::defaultPreset{0.7, 0.5, 0.3, std::nullopt, 8, 0.7f};
const Engine::DiarizationOptions Engine::DiarizationOptions::meetings{0.7, 0.5, 0.3, std::nullopt, 6, 0.7f};
const Engine::DiarizationOptions Engine::DiarizationOptions::oneOnOne{0.75, 0.3, 0.2, 2, 2, 0.65f};
const Engine::DiarizationOptions Engine::DiarizationOptions::largeMeeting{0.65, 0.5, 0.4, std::nullopt, 12, 0.7f};

namespace {

std::string_view prefixOf(DiarizationErrorCode code) {
  switch (code) {
    case DiarizationErrorCode::modelLoadFailed: return "Failed to load diarization models: ";
    case DiarizationErrorCode::processingFailed: return "Diarization processing failed: ";
    case DiarizationErrorCode::audioLoadFailed: return "Failed to load audio: ";
  }
  return "";
}

}  // namespace

DiarizationError::DiarizationError(DiarizationErrorCode code, std::string_view text)
    : TypedError(code, std::string(prefixOf(code)) + std::string(text)), text_(text) {}

std::int64_t Engine::DiarizationSegment::speakerIndex(std::string_view label) {
  std::size_t digits = label.size();
  while (digits > 0 && label[digits - 1] >= '0' && label[digits - 1] <= '9') --digits;
  if (digits < label.size()) {
    std::int64_t value = 0;
    const char* first = label.data() + digits;
    const char* last = label.data() + label.size();
    const auto [end, error] = std::from_chars(first, last, value);
    if (error == std::errc() && end == last) return value;
  }
  const auto hash = static_cast<std::int64_t>(std::hash<std::string_view>{}(label));
  return hash % 100;
}

std::vector<Engine::RemoteVoice> Engine::remoteVoices(const std::optional<SpeakerDatabase>& speakerDatabase,
                                                       const std::vector<DiarizationSegment>& segments) {
  std::vector<RemoteVoice> voices;
  if (!speakerDatabase || speakerDatabase->empty()) return voices;
  std::map<std::int64_t, double> seconds;
  for (const auto& segment : segments) {
    if (segment.isUser) continue;
    const double length = segment.end - segment.start;
    seconds[segment.speakerIndex()] += length > 0 ? length : 0;  // NaN adds 0
  }
  for (const auto& [label, vector] : *speakerDatabase) {
    if (vector.empty()) continue;
    if (!std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); })) continue;
    float sum = 0;
    for (float v : vector) sum += v * v;
    if (!(sum > 0)) continue;
    const float root = std::sqrt(sum);
    if (!std::isfinite(root)) continue;
    RemoteVoice voice;
    voice.centroid.reserve(vector.size());
    for (float v : vector) voice.centroid.push_back(v / root);
    voice.speakerIndex = DiarizationSegment::speakerIndex(label);
    const auto found = seconds.find(voice.speakerIndex);
    voice.speechSeconds = found == seconds.end() ? 0 : found->second;
    voices.push_back(std::move(voice));
  }
  std::stable_sort(voices.begin(), voices.end(),
                   [](const RemoteVoice& a, const RemoteVoice& b) { return a.speakerIndex < b.speakerIndex; });
  return voices;
}

}  // namespace murmory::ai

// ---- the engine ----

#include <chrono>
#include <set>

#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Platform/Paths.h"

namespace murmory::ai {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<float> samplesOf(const std::filesystem::path& url) {
  const PCM16WAVSampleSource source(url);
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples, 0, source.sampleCount());
  return samples;
}

std::string labelOf(int speaker) { return "Speaker " + std::to_string(speaker); }

}  // namespace

Engine::ToolkitLoader Engine::sherpaToolkitLoader() {
  return [](const std::optional<std::filesystem::path>& modelsDirectory) {
    const auto folder = modelsDirectory.value_or(platform::paths::applicationSupport() / "models" / "speaker-separation");
    platform::SpeechToolkitModels models;
    models.segmentation = folder / "segmentation.onnx";
    models.embedding = folder / "embedding.onnx";
    models.voiceActivity = folder.parent_path() / "silero_vad.onnx";
    return std::shared_ptr<platform::SpeechToolkit>(platform::loadSherpaSpeechToolkit(models));
  };
}

Engine::SpeakerDiarizationEngine(ModelsOnDisk modelsOnDisk, std::optional<std::filesystem::path> modelsDirectory,
                                 ToolkitLoader loader)
    : modelsOnDisk_(std::move(modelsOnDisk)), modelsDirectory_(std::move(modelsDirectory)), loader_(std::move(loader)) {}

Engine::SpeakerDiarizationEngine(const DiarizationOptions& options, ModelsOnDisk modelsOnDisk, ToolkitLoader loader)
    : modelsOnDisk_(std::move(modelsOnDisk)), loader_(std::move(loader)), currentOptions_(options) {}

bool Engine::isModelLoaded() const {
  std::lock_guard lock(stateMutex_);
  return isModelLoaded_;
}

Engine::DiarizationOptions Engine::currentOptions() const {
  std::lock_guard lock(stateMutex_);
  return currentOptions_;
}

void Engine::loadModels(const DiarizationOptions& options) {
  std::lock_guard call(callMutex_);
  loadLocked(options);
}

void Engine::reloadModels(const DiarizationOptions& options) {
  std::lock_guard call(callMutex_);
  {
    std::lock_guard lock(stateMutex_);
    diarizerManager_.reset();
    vadManager_.reset();
    isModelLoaded_ = false;
  }
  logger_.info("Diarization models unloaded");
  loadLocked(options);
}

void Engine::unloadModels() {
  std::lock_guard call(callMutex_);
  std::lock_guard lock(stateMutex_);
  diarizerManager_.reset();
  vadManager_.reset();
  isModelLoaded_ = false;
  logger_.info("Diarization models unloaded");
}

void Engine::loadLocked(const DiarizationOptions& options) {
  if (isModelLoaded()) {
    logger_.info("Models already loaded");
    return;
  }
  if (!modelsOnDisk_ || !modelsOnDisk_()) {
    logger_.info("Speaker models aren't downloaded; not loading them");
    throw DiarizationError(DiarizationErrorCode::modelLoadFailed, "The speaker models aren't downloaded yet.");
  }
  {
    std::lock_guard lock(stateMutex_);
    currentOptions_ = options;
  }
  const auto start = Clock::now();
  logger_.info("Loading speaker diarization models with optimized config...");
  logger_.info("Config: threshold={}, maxSpeakers={}, vadThreshold={}", options.clusteringThreshold, options.maxSpeakers,
               options.vadThreshold);
  if (options.expectedSpeakerCount) {
    logger_.info("Using exact speaker count: {}", *options.expectedSpeakerCount);
  } else {
    logger_.info("Using speaker range: 1-{}", options.maxSpeakers);
  }
  std::shared_ptr<platform::SpeechToolkit> toolkit;
  try {
    toolkit = loader_(modelsDirectory_);
  } catch (const std::exception& error) {
    throw DiarizationError(DiarizationErrorCode::modelLoadFailed, error.what());
  }
  if (!toolkit) throw DiarizationError(DiarizationErrorCode::modelLoadFailed, "The speech toolkit is unavailable.");
  {
    std::lock_guard lock(stateMutex_);
    diarizerManager_ = toolkit;
    vadManager_ = toolkit;
    isModelLoaded_ = true;
  }
  logger_.info("Diarization models loaded in {}s", secondsSince(start));
}

void Engine::ensureLoadedLocked() {
  if (!isModelLoaded()) loadLocked(DiarizationOptions::meetings);
}

Engine::TrackDiarization Engine::runDiarizer(platform::SpeechToolkit& toolkit, const DiarizationOptions& options,
                                             const std::vector<float>& samples) const {
  platform::DiarizationOptions toolkitOptions;
  toolkitOptions.threshold = options.clusteringThreshold;
  toolkitOptions.minDurationOn = options.minDurationOn;
  toolkitOptions.minDurationOff = options.minDurationOff;
  const auto clamp = [](std::int64_t n) { return static_cast<int>(std::clamp<std::int64_t>(n, 1, 1000)); };
  if (options.expectedSpeakerCount) toolkitOptions.speakerCount = clamp(*options.expectedSpeakerCount);
  auto found = toolkit.diarize(samples, toolkitOptions);
  if (!options.expectedSpeakerCount) {
    // The toolkit has no speaker range: cluster by threshold, and with more speakers than allowed,
    // ask again for exactly the most allowed.
    std::set<int> speakers;
    for (const auto& segment : found) speakers.insert(segment.speaker);
    if (static_cast<std::int64_t>(speakers.size()) > options.maxSpeakers) {
      toolkitOptions.speakerCount = clamp(options.maxSpeakers);
      found = toolkit.diarize(samples, toolkitOptions);
    }
  }

  TrackDiarization result;
  std::map<int, std::vector<std::vector<float>>> embeddings;
  const auto total = samples.size();
  for (const auto& segment : found) {
    if (!std::isfinite(segment.start) || !std::isfinite(segment.end)) continue;
    result.segments.push_back({segment.start, segment.end, labelOf(segment.speaker), false, 1.0f});
    const double rate = platform::SpeechToolkit::sampleRate;
    const auto from = static_cast<std::size_t>(std::clamp(std::floor(segment.start * rate), 0.0, static_cast<double>(total)));
    const auto to = static_cast<std::size_t>(std::clamp(std::ceil(segment.end * rate), 0.0, static_cast<double>(total)));
    if (to <= from) continue;
    try {
      const auto vector = toolkit.embedding(std::span<const float>(samples).subspan(from, to - from));
      if (auto unit = VoiceEmbedding::normalized(vector)) embeddings[segment.speaker].push_back(std::move(*unit));
    } catch (const platform::SpeechToolkitError&) {
      // Too short for the extractor: the speaker's other segments make its voice.
    }
  }
  for (const auto& [speaker, vectors] : embeddings)
    if (auto mean = VoiceEmbedding::mean(vectors)) result.speakers.emplace_back(labelOf(speaker), std::move(*mean));
  return result;
}

std::vector<Engine::DiarizationSegment> Engine::microphoneSpeech(platform::SpeechToolkit& toolkit,
                                                                 const DiarizationOptions& options,
                                                                 const std::filesystem::path& url) const {
  std::vector<float> samples;
  try {
    samples = samplesOf(url);
  } catch (const std::exception& error) {
    throw DiarizationError(DiarizationErrorCode::audioLoadFailed, error.what());
  }
  platform::VoiceActivityOptions vad;
  vad.threshold = options.vadThreshold;
  vad.minSpeechSeconds = 0.2;
  vad.minSilenceSeconds = 0.5;
  vad.maxSpeechSeconds = 30.0;
  const double duration = static_cast<double>(samples.size()) / platform::SpeechToolkit::sampleRate;
  std::vector<DiarizationSegment> segments;
  for (const auto& span : toolkit.detectSpeech(samples, vad)) {
    if (!std::isfinite(span.start) || !std::isfinite(span.end)) continue;
    const double start = std::clamp(span.start - speechPadding, 0.0, duration);
    const double end = std::clamp(span.end + speechPadding, 0.0, duration);
    if (!(end > start)) continue;
    if (!segments.empty() && start <= segments.back().end) {
      segments.back().end = std::max(segments.back().end, end);
    } else {
      segments.push_back({start, end, "USER", true, 1.0f});
    }
  }
  return segments;
}

Engine::DiarizationResult Engine::processDualTrack(const std::filesystem::path& microphoneURL,
                                                   const std::filesystem::path& systemAudioURL) {
  std::lock_guard call(callMutex_);
  ensureLoadedLocked();
  std::shared_ptr<platform::SpeechToolkit> diarizer, vad;
  DiarizationOptions options;
  {
    std::lock_guard lock(stateMutex_);
    diarizer = diarizerManager_;
    vad = vadManager_;
    options = currentOptions_;
  }
  if (!diarizer || !vad) throw DiarizationError(DiarizationErrorCode::modelLoadFailed, "Managers not initialized");
  const auto start = Clock::now();
  logger_.info("Starting dual-track diarization");
  logger_.info("Running diarization on system audio...");

  DiarizationResult result;
  try {
    const auto system = runDiarizer(*diarizer, options, samplesOf(systemAudioURL));
    std::set<std::string> labels;
    for (const auto& segment : system.segments) labels.insert(segment.speakerLabel);
    result.segments = system.segments;
    result.remoteSpeakerCount = static_cast<std::int64_t>(labels.size());
    result.remoteVoices = remoteVoices(system.speakers, system.segments);
    logger_.info("System audio: {} segments, {} speakers, {} centroids", system.segments.size(), labels.size(),
                 result.remoteVoices.size());
  } catch (const std::exception& error) {
    logger_.error("System audio diarization failed: {}", platform::failure(error));
    result = {};
  }

  logger_.info("Running VAD on microphone audio...");
  try {
    const auto speech = microphoneSpeech(*vad, options, microphoneURL);
    result.segments.insert(result.segments.end(), speech.begin(), speech.end());
    logger_.info("Microphone audio: {} speech segments", speech.size());
  } catch (const std::exception& error) {
    logger_.error("Microphone VAD failed: {}", platform::failure(error));
  }

  std::stable_sort(result.segments.begin(), result.segments.end(),
                   [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
  result.processingTime = secondsSince(start);
  logger_.info("Diarization complete: {} total segments in {}s", result.segments.size(), result.processingTime);
  return result;
}

Engine::DiarizationResult Engine::oneTrack(const std::filesystem::path& url, bool sorted, const char* missing) {
  std::lock_guard call(callMutex_);
  ensureLoadedLocked();
  std::shared_ptr<platform::SpeechToolkit> diarizer;
  DiarizationOptions options;
  {
    std::lock_guard lock(stateMutex_);
    diarizer = diarizerManager_;
    options = currentOptions_;
  }
  if (!diarizer) throw DiarizationError(DiarizationErrorCode::modelLoadFailed, missing);
  const auto start = Clock::now();
  if (sorted) {
    logger_.info("Running dedicated track diarization on {}...", url.filename().string());
  } else {
    logger_.info("Running single-track diarization");
  }
  auto track = runDiarizer(*diarizer, options, samplesOf(url));
  std::set<std::string> labels;
  for (const auto& segment : track.segments) labels.insert(segment.speakerLabel);
  DiarizationResult result;
  result.segments = std::move(track.segments);
  if (sorted)
    std::stable_sort(result.segments.begin(), result.segments.end(),
                     [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
  result.remoteSpeakerCount = static_cast<std::int64_t>(labels.size());
  result.processingTime = secondsSince(start);
  if (sorted)
    logger_.info("Track diarization complete: {} segments, {} speakers in {}s", result.segments.size(), labels.size(),
                 platform::pub(fmt::format("{:.2f}", result.processingTime)));
  result.remoteVoices = remoteVoices(track.speakers, result.segments);
  return result;
}

Engine::DiarizationResult Engine::diarizeTrack(const std::filesystem::path& url) {
  return oneTrack(url, true, "Diarizer manager not initialized");
}

Engine::DiarizationResult Engine::processSingleTrack(const std::filesystem::path& audioURL) {
  return oneTrack(audioURL, false, "Diarizer not initialized");
}

}  // namespace murmory::ai
