#pragma once
// The local speech models on disk and their journaled downloads. A model counts as present only
// when its folder passed the hub download's verification (manifest with every file at its size,
// revision marker) and no journal marker says a download of it is unfinished: an interrupted download
// never counts, whatever files it left. A folder from another commit than the pinned one still
// counts (it verified when it came) but is outdated: an update replaces it, and until the
// replacement is complete the folder in use stays as it is.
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

#include "Intelligence/ModelPins.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Platform/Error.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/SpeechToolkit.h"
#include <memory>
#include <stop_token>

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
  std::string revision;  // the pinned commit its folder must come from to be current
  Role role = Role::segmentation;

  // The speaker segmentation, speaker embedding and voice-activity models sherpa-onnx reads, at
  // the commits `pins` names.
  static std::vector<SpeechToolkitRepository> speakerSeparation(const ModelPins& pins = ModelPins::standard);
};

class LocalSpeechModelInventory : public SpeechModelInventory {
 public:
  static constexpr const char* whisperModelRepository = "ggerganov/whisper.cpp";
  // The hub's file of a variant: "large-v3_turbo" is "ggml-large-v3-turbo.bin".
  static std::string whisperModelFileName(const std::string& variant);
  static constexpr const char* revisionMarkerFileName = ".revision";

  // `pins` says which commit each repository is current at; it must outlive the inventory and
  // its copies (the standard table does).
  LocalSpeechModelInventory(std::filesystem::path huggingFaceDirectory, std::filesystem::path speechToolkitModelsDirectory,
                            SpeechModelDownloadJournal journal, std::vector<SpeechToolkitRepository> speakerSeparation,
                            const ModelPins& pins = ModelPins::standard);
  // Under $XDG_DATA_HOME/Murmory.
  static std::filesystem::path defaultModelsDirectory();

  bool isOnDisk(const SpeechModel& model) const override;
  // Present but from another commit than the pinned one; for speaker separation also when the
  // first repository is there but the others are not (yet) complete.
  bool needsUpdate(const SpeechModel& model) const override;
  bool isDownloadUnfinished(const SpeechModel& model) const override { return journal_.isUnfinished(model); }
  // isOnDisk, with every file the runtime reads holding the bytes its manifest lists (which must be
  // the pinned ones where pinned), each hashed once per identity of the file (ModelFileDigests):
  // seconds when new, so only where the model is about to be loaded, off the main loop. A model
  // found damaged (Whisper, or any of the speaker models) is no longer on disk, so the next
  // download fetches it again.
  bool isIntact(const SpeechModel& model) const;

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
  const ModelPins& pins() const { return *pins_; }
  // The folder a model's files of `repository` go to.
  std::filesystem::path whisperModelDownloadFolder(const std::string& variant) const;
  std::filesystem::path tokenizerFolder(const std::string& repository) const;
  // The commit `repository` is fetched at: the pinned one, else the one its folder was first
  // fetched at (recorded in its manifest), else the hub's default branch.
  std::string revisionToFetch(const std::string& repository, const std::filesystem::path& folder) const;
  // Whether a verified `folder` of `repository` comes from the commit it is fetched at now.
  bool isCurrent(const std::string& repository, const std::filesystem::path& folder) const;
  // The toolkit's model files in their repository folders (each role's first required file).
  platform::SpeechToolkitModels speakerModels() const;
  // The models folder's inventory with the standard speaker-separation repositories.
  static std::shared_ptr<LocalSpeechModelInventory> standard();

 private:
  std::filesystem::path whisperRepositoryFolder() const;
  std::optional<std::filesystem::path> locateWhisperModelFolder(const std::string& variant) const;
  bool isToolkitRepoOnDisk(const SpeechToolkitRepository& repository) const;
  // isIntactModelFolder of a folder of `repository`, held to what `pins` says of it.
  bool isIntactFolder(const std::filesystem::path& folder, const std::string& repository, bool hash) const;
  bool isToolkitRevisionCurrent(const SpeechToolkitRepository& repository) const;

  std::filesystem::path huggingFaceDirectory_;
  std::filesystem::path speechToolkitModelsDirectory_;
  SpeechModelDownloadJournal journal_;
  std::vector<SpeechToolkitRepository> speakerSeparation_;
  const ModelPins* pins_;
};

// Downloads models one after another, in the given order, each inside a journal marker, with one
// progress value for the whole list (each model weighted by its expected size). A failure stops the
// list: the failed model keeps its marker, the models before it stay finished. A model present
// now (an update) gets no marker: its folder in use is only replaced once the new one is complete.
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
// model's size, the speech toolkit's repositories, each at the commit and against the sizes and
// digests of the inventory's pins. Every file is verified by the hub client (size and digest,
// ".part" then rename, manifest and revision marker last). A folder that verifies but is outdated
// keeps serving while its replacement downloads into a hidden sibling, which then takes its place
// in one step. When the hub refuses access (401, 403) or cannot be reached, a folder that verifies
// is kept as it is instead of failing. Blocking: runs the download on an event loop of its own;
// `stop` ends it with UrlError::cancelled.
class SpeechModelHubFetcher {
 public:
  SpeechModelHubFetcher(LocalSpeechModelInventory inventory, std::shared_ptr<platform::HttpClient> http,
                        platform::HubClientConfiguration configuration = platform::HubClientConfiguration::standard,
                        std::stop_token stop = {});
  void operator()(const SpeechModel& model, const std::function<void(double)>& progress) const;

 private:
  void fetchRepository(const std::string& repository, const std::string& revision, const std::vector<std::string>& files,
                       const std::filesystem::path& folder, const std::function<void(double)>& progress, double from,
                       double share, const std::function<void(const std::filesystem::path&)>& complete = {}) const;

  LocalSpeechModelInventory inventory_;
  std::shared_ptr<platform::HttpClient> http_;
  platform::HubClientConfiguration configuration_;
  std::stop_token stop_;
};

}  // namespace murmory::ai
