#pragma once
// The downloadable speech models (a Whisper model and its tokenizer per variant, and the speaker-
// separation models), which of them each recognizer needs, their expected download sizes for the
// plan's size text, and the plan of the ones still missing.
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Intelligence/Transcription/TranscriptionProvider.h"

namespace murmory::ai {

struct SpeechModel {
  enum class Kind { whisper, whisperTokenizer, speakerSeparation };
  Kind kind = Kind::speakerSeparation;
  std::string variant;  // whisper and whisperTokenizer: the variant name, such as "small.en"
  static SpeechModel whisper(std::string v) { return {Kind::whisper, std::move(v)}; }
  static SpeechModel whisperTokenizer(std::string v) { return {Kind::whisperTokenizer, std::move(v)}; }
  static SpeechModel speakerSeparation() { return {Kind::speakerSeparation, {}}; }
  bool operator==(const SpeechModel&) const = default;
};

class SpeechModelInventory {
 public:
  virtual ~SpeechModelInventory() = default;
  // Completely present and usable.
  virtual bool isOnDisk(const SpeechModel& model) const = 0;
  // Present but not current.
  virtual bool needsUpdate(const SpeechModel&) const { return false; }
  // A download of it began and never finished (the process ended or it failed).
  virtual bool isDownloadUnfinished(const SpeechModel&) const { return false; }
};

class SpeechModelDownloading {
 public:
  virtual ~SpeechModelDownloading() = default;
  // Progress for the whole list, 0 to 1, from any thread. Blocking; throws on the first failure.
  virtual void download(const std::vector<SpeechModel>& models, const std::function<void(double)>& progress) = 0;
};

class SpeechModelsNotDownloadedError : public std::runtime_error {
 public:
  explicit SpeechModelsNotDownloadedError(std::vector<SpeechModel> models)
      : std::runtime_error("The speech models for transcription aren't downloaded yet."), models_(std::move(models)) {}
  const std::vector<SpeechModel>& models() const { return models_; }
  bool operator==(const SpeechModelsNotDownloadedError& other) const { return models_ == other.models_; }

 private:
  std::vector<SpeechModel> models_;
};

struct SpeechModelRequirements {
  static std::vector<SpeechModel> models(TranscriptionProvider provider, const std::string& whisperVariant);
  // Those of `models` without which nothing is transcribed: speaker separation only names the
  // speakers, so a transcription never waits for it.
  static std::vector<SpeechModel> neededToTranscribe(std::vector<SpeechModel> models);
};

struct SpeechModelCatalog {
  // Speaker separation in two repositories, for progress.
  static constexpr std::int64_t diarizerBytes = 21786966;
  static constexpr std::int64_t voiceActivityBytes = 1063427;
  static std::int64_t downloadBytes(const SpeechModel& model);
  // The Whisper variants the catalog knows, in name order.
  static std::vector<std::string> whisperVariants();
};

struct SpeechModelDownloadPlan {
  std::vector<SpeechModel> models;  // in order, without duplicates

  explicit SpeechModelDownloadPlan(const std::vector<SpeechModel>& models);
  SpeechModelDownloadPlan(const std::vector<SpeechModel>& required, const SpeechModelInventory& inventory);
  bool isEmpty() const { return models.empty(); }
  std::int64_t totalBytes() const;
  std::string sizeString() const;  // "512 MB", "3.1 GB"
  bool operator==(const SpeechModelDownloadPlan&) const = default;
};

}  // namespace murmory::ai
