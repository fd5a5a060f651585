// The speech toolkit on sherpa-onnx's C API (the vendored header of the pinned release).
#include <sherpa-onnx/c-api.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

#include "Platform/Logger.h"
#include "Platform/Runtime/SpeechToolkit.h"

namespace murmory::platform {
namespace {

const Logger& log() {
  static const Logger l("SpeechToolkit");
  return l;
}

[[noreturn]] void fail(SpeechToolkitErrorCode code, const std::string& message) { throw SpeechToolkitError(code, message); }

void checkSamples(std::span<const float> samples) {
  if (samples.size() > static_cast<std::size_t>(INT32_MAX))
    fail(SpeechToolkitErrorCode::invalidAudio, "The audio is too long.");
  for (float s : samples)
    if (!std::isfinite(s)) fail(SpeechToolkitErrorCode::invalidAudio, "The audio holds a sample that is not a number.");
}

bool isWholeNumber(const std::string& text, long long min, long long max) {
  long long v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc{} && end == text.data() + text.size() && v >= min && v <= max;
}

// The file must be an ONNX model carrying every metadata key sherpa-onnx reads without a default:
// a missing key ends the process inside the runtime.
void checkModel(const std::filesystem::path& file, const std::map<std::string, std::pair<long long, long long>>& numbers,
                const std::map<std::string, std::vector<std::string>>& texts) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) fail(SpeechToolkitErrorCode::fileUnreadable, "A speech model is missing.");
  const auto metadata = readOnnxMetadata(file);
  if (!metadata) fail(SpeechToolkitErrorCode::invalidModelFile, "A speech model is not a valid ONNX model.");
  std::map<std::string, std::string> values(metadata->begin(), metadata->end());
  for (const auto& [key, range] : numbers) {
    const auto it = values.find(key);
    if (it == values.end() || !isWholeNumber(it->second, range.first, range.second))
      fail(SpeechToolkitErrorCode::invalidModelFile, "A speech model lacks a usable \"" + key + "\".");
  }
  for (const auto& [key, allowed] : texts) {
    const auto it = values.find(key);
    if (it == values.end() || (!allowed.empty() && std::find(allowed.begin(), allowed.end(), it->second) == allowed.end()))
      fail(SpeechToolkitErrorCode::invalidModelFile, "A speech model lacks a usable \"" + key + "\".");
  }
}

void checkSegmentationModel(const std::filesystem::path& file) {
  checkModel(file,
             {{"sample_rate", {16000, 16000}}, {"window_size", {1600, 16000 * 60}}, {"receptive_field_size", {1, 1 << 20}},
              {"receptive_field_shift", {1, 1 << 20}}, {"num_speakers", {1, 16}}, {"powerset_max_classes", {1, 16}},
              {"num_classes", {1, 1024}}},
             {});
}

void checkEmbeddingModel(const std::filesystem::path& file) {
  checkModel(file, {{"output_dim", {1, 8192}}, {"sample_rate", {16000, 16000}}, {"normalize_samples", {0, 1}}},
             {{"framework", {"wespeaker", "3d-speaker"}}, {"language", {}}});
}

void checkVoiceActivityModel(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) fail(SpeechToolkitErrorCode::fileUnreadable, "The VAD model is missing.");
  if (!readOnnxMetadata(file)) fail(SpeechToolkitErrorCode::invalidModelFile, "The VAD model is not a valid ONNX model.");
}

struct DiarizationDeleter {
  void operator()(const SherpaOnnxOfflineSpeakerDiarization* p) const { SherpaOnnxDestroyOfflineSpeakerDiarization(p); }
};
struct ExtractorDeleter {
  void operator()(const SherpaOnnxSpeakerEmbeddingExtractor* p) const { SherpaOnnxDestroySpeakerEmbeddingExtractor(p); }
};

struct ProgressState {
  const std::function<void(double)>* progress;
};

int32_t onDiarizationProgress(int32_t done, int32_t total, void* data) {
  auto* s = static_cast<ProgressState*>(data);
  if (*s->progress && total > 0) (*s->progress)(std::clamp(static_cast<double>(done) / total, 0.0, 1.0));
  return 0;
}

class SherpaSpeechToolkit final : public SpeechToolkit {
 public:
  explicit SherpaSpeechToolkit(const SpeechToolkitModels& models) : models_(models) {
    threads_ = std::clamp(models.threads, 1, 16);
    if (models.segmentation && models.embedding) {
      segmentationPath_ = models.segmentation->string();
      embeddingPath_ = models.embedding->string();
      SherpaOnnxOfflineSpeakerDiarizationConfig config{};
      fillDiarizationConfig(config, DiarizationOptions{});
      diarization_.reset(SherpaOnnxCreateOfflineSpeakerDiarization(&config));
      if (!diarization_) fail(SpeechToolkitErrorCode::failed, "The diarization models could not be loaded.");
    }
    if (models.embedding) {
      embeddingPath_ = models.embedding->string();
      SherpaOnnxSpeakerEmbeddingExtractorConfig config{};
      config.model = embeddingPath_.c_str();
      config.num_threads = threads_;
      config.provider = "cpu";
      extractor_.reset(SherpaOnnxCreateSpeakerEmbeddingExtractor(&config));
      if (!extractor_) fail(SpeechToolkitErrorCode::failed, "The speaker embedding model could not be loaded.");
      dimension_ = SherpaOnnxSpeakerEmbeddingExtractorDim(extractor_.get());
    }
    if (models.voiceActivity) vadPath_ = models.voiceActivity->string();
  }

  std::vector<DiarizationSegment> diarize(std::span<const float> samples, const DiarizationOptions& options,
                                          const std::function<void(double)>& progress, std::stop_token stop) override {
    if (!diarization_) fail(SpeechToolkitErrorCode::modelMissing, "No diarization models are loaded.");
    checkSamples(samples);
    if (options.speakerCount && (*options.speakerCount < 1 || *options.speakerCount > 64))
      fail(SpeechToolkitErrorCode::invalidAudio, "The speaker count is out of range.");
    if (!std::isfinite(options.threshold) || !std::isfinite(options.minDurationOn) || !std::isfinite(options.minDurationOff) ||
        options.threshold <= 0 || options.minDurationOn < 0 || options.minDurationOff < 0)
      fail(SpeechToolkitErrorCode::invalidAudio, "The diarization options are out of range.");
    if (stop.stop_requested()) fail(SpeechToolkitErrorCode::cancelled, "Diarization was cancelled.");
    std::vector<DiarizationSegment> out;
    if (samples.empty()) return out;

    std::lock_guard lock(diarizationMutex_);
    SherpaOnnxOfflineSpeakerDiarizationConfig config{};
    fillDiarizationConfig(config, options);
    SherpaOnnxOfflineSpeakerDiarizationSetConfig(diarization_.get(), &config);
    ProgressState state{&progress};
    const auto* result = SherpaOnnxOfflineSpeakerDiarizationProcessWithCallback(
        diarization_.get(), samples.data(), static_cast<int32_t>(samples.size()), onDiarizationProgress, &state);
    if (!result) fail(SpeechToolkitErrorCode::failed, "Diarization failed.");
    const int count = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
    if (count > 0) {
      const auto* segments = SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
      for (int i = 0; segments && i < count; ++i)
        out.push_back({segments[i].start, std::max(segments[i].start, segments[i].end), segments[i].speaker});
      if (segments) SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
    }
    SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
    // The runtime cannot be interrupted; a cancel arriving meanwhile drops what it found.
    if (stop.stop_requested()) fail(SpeechToolkitErrorCode::cancelled, "Diarization was cancelled.");
    if (progress) progress(1.0);
    return out;
  }

  int embeddingDimension() override {
    if (!extractor_) fail(SpeechToolkitErrorCode::modelMissing, "No speaker embedding model is loaded.");
    return dimension_;
  }

  std::vector<float> embedding(std::span<const float> samples) override {
    if (!extractor_) fail(SpeechToolkitErrorCode::modelMissing, "No speaker embedding model is loaded.");
    checkSamples(samples);
    std::lock_guard lock(embeddingMutex_);
    const auto* stream = SherpaOnnxSpeakerEmbeddingExtractorCreateStream(extractor_.get());
    if (!stream) fail(SpeechToolkitErrorCode::failed, "The embedding stream could not be created.");
    struct StreamGuard {
      const SherpaOnnxOnlineStream* s;
      ~StreamGuard() { SherpaOnnxDestroyOnlineStream(s); }
    } guard{stream};
    if (!samples.empty())
      SherpaOnnxOnlineStreamAcceptWaveform(stream, sampleRate, samples.data(), static_cast<int32_t>(samples.size()));
    SherpaOnnxOnlineStreamInputFinished(stream);
    if (!SherpaOnnxSpeakerEmbeddingExtractorIsReady(extractor_.get(), stream))
      fail(SpeechToolkitErrorCode::spanNotReady, "The span is too short for a speaker embedding.");
    const float* v = SherpaOnnxSpeakerEmbeddingExtractorComputeEmbedding(extractor_.get(), stream);
    if (!v) fail(SpeechToolkitErrorCode::failed, "The speaker embedding could not be computed.");
    std::vector<float> out(v, v + dimension_);
    SherpaOnnxSpeakerEmbeddingExtractorDestroyEmbedding(v);
    return out;
  }

  std::vector<SpeechSpan> detectSpeech(std::span<const float> samples, const VoiceActivityOptions& options) override {
    if (vadPath_.empty()) fail(SpeechToolkitErrorCode::modelMissing, "No voice activity model is loaded.");
    checkSamples(samples);
    const bool finite = std::isfinite(options.threshold) && std::isfinite(options.minSpeechSeconds) &&
                        std::isfinite(options.minSilenceSeconds) && std::isfinite(options.maxSpeechSeconds);
    if (!finite || options.threshold <= 0 || options.threshold >= 1 || options.minSpeechSeconds < 0 ||
        options.minSilenceSeconds < 0 || options.maxSpeechSeconds <= 0 || options.maxSpeechSeconds > 3600)
      fail(SpeechToolkitErrorCode::invalidAudio, "The voice activity options are out of range.");
    SherpaOnnxVadModelConfig config{};
    config.silero_vad.model = vadPath_.c_str();
    config.silero_vad.threshold = static_cast<float>(options.threshold);
    config.silero_vad.min_silence_duration = static_cast<float>(options.minSilenceSeconds);
    config.silero_vad.min_speech_duration = static_cast<float>(options.minSpeechSeconds);
    config.silero_vad.max_speech_duration = static_cast<float>(options.maxSpeechSeconds);
    config.silero_vad.window_size = 512;
    config.sample_rate = sampleRate;
    config.num_threads = 1;
    config.provider = "cpu";
    config.ten_vad.model = "";
    // The detector keeps the samples of its open segments: room for the longest one and some.
    const auto* vad = SherpaOnnxCreateVoiceActivityDetector(&config, static_cast<float>(options.maxSpeechSeconds * 2 + 30));
    if (!vad) fail(SpeechToolkitErrorCode::failed, "The voice activity detector could not be created.");
    struct VadGuard {
      const SherpaOnnxVoiceActivityDetector* v;
      ~VadGuard() { SherpaOnnxDestroyVoiceActivityDetector(v); }
    } guard{vad};
    std::vector<SpeechSpan> spans;
    auto collect = [&] {
      while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
        const auto* segment = SherpaOnnxVoiceActivityDetectorFront(vad);
        if (segment) {
          spans.push_back({static_cast<double>(segment->start) / sampleRate,
                           static_cast<double>(segment->start + segment->n) / sampleRate});
          SherpaOnnxDestroySpeechSegment(segment);
        }
        SherpaOnnxVoiceActivityDetectorPop(vad);
      }
    };
    constexpr std::size_t chunk = 512;
    for (std::size_t at = 0; at < samples.size(); at += chunk) {
      const auto n = std::min(chunk, samples.size() - at);
      SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at, static_cast<int32_t>(n));
      collect();
    }
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    collect();
    return spans;
  }

 private:
  void fillDiarizationConfig(SherpaOnnxOfflineSpeakerDiarizationConfig& config, const DiarizationOptions& options) const {
    config.segmentation.pyannote.model = segmentationPath_.c_str();
    config.segmentation.num_threads = threads_;
    config.segmentation.provider = "cpu";
    config.embedding.model = embeddingPath_.c_str();
    config.embedding.num_threads = threads_;
    config.embedding.provider = "cpu";
    config.clustering.num_clusters = options.speakerCount ? *options.speakerCount : -1;
    config.clustering.threshold = static_cast<float>(options.threshold);
    config.min_duration_on = static_cast<float>(options.minDurationOn);
    config.min_duration_off = static_cast<float>(options.minDurationOff);
  }

  SpeechToolkitModels models_;
  int threads_ = 1;
  std::string segmentationPath_, embeddingPath_, vadPath_;
  std::unique_ptr<const SherpaOnnxOfflineSpeakerDiarization, DiarizationDeleter> diarization_;
  std::unique_ptr<const SherpaOnnxSpeakerEmbeddingExtractor, ExtractorDeleter> extractor_;
  int dimension_ = 0;
  std::mutex diarizationMutex_, embeddingMutex_;
};

}  // namespace

std::string sherpaOnnxVersion() {
  const char* v = SherpaOnnxGetVersionStr();
  return v ? v : "";
}

bool speechToolkitAvailable() { return sherpaOnnxVersion() == sherpaOnnxPinnedVersion; }

std::unique_ptr<SpeechToolkit> loadSherpaSpeechToolkit(const SpeechToolkitModels& models) {
  if (!speechToolkitAvailable()) {
    log().error("sherpa-onnx {} is not the pinned {}", pub(sherpaOnnxVersion()), pub(std::string(sherpaOnnxPinnedVersion)));
    fail(SpeechToolkitErrorCode::unavailable, "The speech toolkit library is not the expected version.");
  }
  if (models.segmentation && !models.embedding)
    fail(SpeechToolkitErrorCode::modelMissing, "Diarization needs a speaker embedding model too.");
  if (models.segmentation) checkSegmentationModel(*models.segmentation);
  if (models.embedding) checkEmbeddingModel(*models.embedding);
  if (models.voiceActivity) checkVoiceActivityModel(*models.voiceActivity);
  return std::make_unique<SherpaSpeechToolkit>(models);
}

}  // namespace murmory::platform
