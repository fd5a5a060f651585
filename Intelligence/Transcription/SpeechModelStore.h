#pragma once
// The local speech models on disk and their journaled downloads. A model counts as present only
// when its folder passed the hub download's verification (manifest with every file at its size,
// revision marker) and no journal marker says a download of it is unfinished: an interrupted download
// never counts, whatever files it left.
//
// Layout under the models folder ($XDG_DATA_HOME/Murmory/models):
//   huggingface/models/ggerganov/whisper.cpp/ggml-<variant>/   ggml-<variant>.bin and config.json
//                                                             (vocab_size, d_model from its header)
//   huggingface/models/openai/whisper-<size>/                 tokenizer.json, tokenizer_config.json
//   speech-toolkit/<repository folder>/                       the toolkit's files, ".revision"
// The journal lies in $XDG_DATA_HOME/Murmory/SpeechModelDownloads.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Intelligence/Transcription/SpeechModels.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/Runtime/SpeechToolkit.h"
#include <memory>

namespace murmory::ai {

struct SpeechModelDownloadJournal {
  std::filesystem::path directory;
  static std::filesystem::path defaultDirectory();
  // "whisper-<variant>", "whisper-tokenizer-<variant>" or "speaker-separation", "/" as "_".
  static std::string markerName(const SpeechModel& model);
  bool isUnfinished(const SpeechModel& model) const;
  void begin(const SpeechModel& model) const;   // never fails
  void finish(const SpeechModel& model) const;  // never fails
};

// One repository of the speech toolkit's models.
struct SpeechToolkitRepository {
  enum class Role { segmentation, embedding, voiceActivity };
  std::string hubRepository;  // "owner/name" on the model hub
  std::string folderName;
  std::vector<std::string> requiredFiles;  // the first is the model the toolkit loads
  std::string revision;  // the pinned commit its folder's revision marker must hold
  Role role = Role::segmentation;

  // The speaker segmentation, speaker embedding and voice-activity models sherpa-onnx reads.
  static std::vector<SpeechToolkitRepository> speakerSeparation();
};

class LocalSpeechModelInventory : public SpeechModelInventory {
 public:
  static constexpr const char* whisperModelRepository = "ggerganov/whisper.cpp";
  // The repository's commit the model files are fetched at: a moving branch would let a re-upload
  // change the bytes under the sizes and digests the catalog relies on.
  static constexpr const char* whisperModelRevision = "5359861c739e955e79d9a303bcbc70fb988958b1";
  // The hub's file of a variant: "large-v3_turbo" is "ggml-large-v3-turbo.bin".
  static std::string whisperModelFileName(const std::string& variant);
  static constexpr const char* revisionMarkerFileName = ".revision";

  LocalSpeechModelInventory(std::filesystem::path huggingFaceDirectory, std::filesystem::path speechToolkitModelsDirectory,
                            SpeechModelDownloadJournal journal, std::vector<SpeechToolkitRepository> speakerSeparation);
  // Under $XDG_DATA_HOME/Murmory.
  static std::filesystem::path defaultModelsDirectory();

  bool isOnDisk(const SpeechModel& model) const override;
  // Speaker separation whose first repository's files are there but which is not current.
  bool needsUpdate(const SpeechModel& model) const override;

  std::optional<std::filesystem::path> whisperModelFolder(const std::string& variant) const;
  std::optional<std::filesystem::path> whisperModelFile(const std::string& variant) const;
  bool isWhisperTokenizerOnDisk(const std::string& variant) const;
  std::optional<std::string> whisperTokenizerRepo(const std::string& variant) const;

  static std::optional<std::string> whisperFolderName(const std::filesystem::path& repositoryFolder,
                                                      const std::string& variant);
  static std::string whisperVariantName(std::int64_t vocabularySize, std::int64_t width);
  static std::optional<std::string> whisperTokenizerRepoFromConfig(const std::filesystem::path& modelConfig);
  static std::optional<std::string> whisperTokenizerRepoFromVariantName(const std::string& variant);

  const std::filesystem::path& huggingFaceDirectory() const { return huggingFaceDirectory_; }
  const std::filesystem::path& speechToolkitModelsDirectory() const { return speechToolkitModelsDirectory_; }
  const SpeechModelDownloadJournal& journal() const { return journal_; }
  const std::vector<SpeechToolkitRepository>& speakerSeparationRepositories() const { return speakerSeparation_; }
  // The toolkit's model files in their repository folders (each role's first required file).
  platform::SpeechToolkitModels speakerModels() const;
  // The models folder's inventory with the standard speaker-separation repositories.
  static std::shared_ptr<LocalSpeechModelInventory> standard();

 private:
  std::filesystem::path whisperRepositoryFolder() const;
  std::optional<std::filesystem::path> locateWhisperModelFolder(const std::string& variant) const;
  bool isToolkitRepoOnDisk(const SpeechToolkitRepository& repository) const;
  bool isToolkitRevisionCurrent(const SpeechToolkitRepository& repository) const;

  std::filesystem::path huggingFaceDirectory_;
  std::filesystem::path speechToolkitModelsDirectory_;
  SpeechModelDownloadJournal journal_;
  std::vector<SpeechToolkitRepository> speakerSeparation_;
};

// Downloads models one after another, in the given order, each inside a journal marker, with one
// progress value for the whole list (each model weighted by its expected size). A failure stops the
// list: the failed model keeps its marker, the models before it stay finished.
class SpeechModelDownloader : public SpeechModelDownloading {
 public:
  // Fetches one model's files (through the hub client), reporting its own fraction 0 to 1.
  using FetchModel = std::function<void(const SpeechModel&, const std::function<void(double)>& progress)>;
  SpeechModelDownloader(LocalSpeechModelInventory inventory, FetchModel fetch);
  void download(const std::vector<SpeechModel>& models, const std::function<void(double)>& progress) override;

 private:
  LocalSpeechModelInventory inventory_;
  FetchModel fetch_;
};

enum class SpeechModelDownloadErrorCode { unknownTokenizer, invalidModel };

class SpeechModelDownloadError : public platform::TypedError<SpeechModelDownloadErrorCode> {
 public:
  using TypedError::TypedError;
  static SpeechModelDownloadError unknownTokenizer(const std::string& variant);
};

// Fetches a model's files through the hub client into the inventory's folders: the whisper.cpp
// model file (its header checked, then "config.json" written from it), the tokenizer files of the
// model's size, the speech toolkit's repositories. Every file is verified by the hub client (size
// and digest, ".part" then rename, manifest and revision marker last). Blocking: runs the download
// on an event loop of its own.
class SpeechModelHubFetcher {
 public:
  SpeechModelHubFetcher(LocalSpeechModelInventory inventory, std::shared_ptr<platform::HttpClient> http,
                        platform::HubClientConfiguration configuration = platform::HubClientConfiguration::standard,
                        std::string whisperRevision = LocalSpeechModelInventory::whisperModelRevision);
  void operator()(const SpeechModel& model, const std::function<void(double)>& progress) const;

 private:
  LocalSpeechModelInventory inventory_;
  std::shared_ptr<platform::HttpClient> http_;
  platform::HubClientConfiguration configuration_;
  std::string whisperRevision_;
};

}  // namespace murmory::ai
