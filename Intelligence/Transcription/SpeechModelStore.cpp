#include "Intelligence/Transcription/SpeechModelStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include <asio.hpp>

#include <cstdio>
#include <fcntl.h>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"

namespace murmory::ai {
namespace fs = std::filesystem;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("SpeechModels");
  return logger;
}

bool isFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string lowered(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Journal

fs::path SpeechModelDownloadJournal::defaultDirectory() { return platform::paths::applicationSupport() / "SpeechModelDownloads"; }

std::string SpeechModelDownloadJournal::markerName(const SpeechModel& model) {
  std::string name;
  switch (model.kind) {
    case SpeechModel::Kind::whisper: name = "whisper-" + model.variant; break;
    case SpeechModel::Kind::whisperTokenizer: name = "whisper-tokenizer-" + model.variant; break;
    case SpeechModel::Kind::speakerSeparation: name = "speaker-separation"; break;
  }
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

bool SpeechModelDownloadJournal::isUnfinished(const SpeechModel& model) const {
  std::error_code ec;
  return fs::exists(fs::symlink_status(directory / markerName(model), ec));
}

void SpeechModelDownloadJournal::begin(const SpeechModel& model) const {
  // The user's alone, as every file of theirs: an older build left the folder open to others. A
  // link planted at it is refused, never followed.
  try {
    platform::makePrivateFolder(directory, platform::LooseFolder::tightenRefusingLinks);
    platform::writeFileAtomically(directory / markerName(model), "");
  } catch (const std::exception& e) {
    log().error("The download journal could not be written: {}", platform::failure(e));
  }
}

void SpeechModelDownloadJournal::finish(const SpeechModel& model) const {
  std::error_code ec;
  fs::remove(directory / markerName(model), ec);
}

// ---------------------------------------------------------------------------------------------------
// Inventory

LocalSpeechModelInventory::LocalSpeechModelInventory(fs::path huggingFaceDirectory, fs::path speechToolkitModelsDirectory,
                                                     SpeechModelDownloadJournal journal,
                                                     std::vector<SpeechToolkitRepository> speakerSeparation,
                                                     const ModelPins& pins)
    : huggingFaceDirectory_(std::move(huggingFaceDirectory)),
      speechToolkitModelsDirectory_(std::move(speechToolkitModelsDirectory)), journal_(std::move(journal)),
      speakerSeparation_(std::move(speakerSeparation)), pins_(&pins) {}

fs::path LocalSpeechModelInventory::whisperModelDownloadFolder(const std::string& variant) const {
  return whisperRepositoryFolder() / ("ggml-" + variant);
}

fs::path LocalSpeechModelInventory::tokenizerFolder(const std::string& repository) const {
  return huggingFaceDirectory_ / "models" / repository;
}

std::string LocalSpeechModelInventory::revisionToFetch(const std::string& repository, const fs::path& folder) const {
  if (auto commit = pins_->commit(repository)) return *commit;
  // Unpinned: the commit of the first download stands, as a pin would.
  if (auto manifest = platform::readModelManifest(folder);
      manifest && manifest->repository == repository && platform::isLowerHex(manifest->commit, 40))
    return manifest->commit;
  return "main";
}

bool LocalSpeechModelInventory::isCurrent(const std::string& repository, const fs::path& folder) const {
  const auto manifest = platform::readModelManifest(folder);
  if (!manifest) return false;
  const auto pinned = pins_->commit(repository);
  return !pinned || manifest->commit == *pinned;
}

fs::path LocalSpeechModelInventory::defaultModelsDirectory() { return platform::paths::applicationSupport() / "models"; }

fs::path LocalSpeechModelInventory::whisperRepositoryFolder() const {
  return huggingFaceDirectory_ / "models" / whisperModelRepository;
}

std::optional<std::string> LocalSpeechModelInventory::whisperFolderName(const fs::path& repositoryFolder,
                                                                        const std::string& variant) {
  if (variant.empty()) return std::nullopt;
  std::vector<std::string> found;
  std::error_code ec;
  fs::directory_iterator it(repositoryFolder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    if (name.size() >= variant.size() && name.compare(name.size() - variant.size(), variant.size(), variant) == 0)
      found.push_back(name);
  }
  if (found.size() > 1)
    std::erase_if(found, [](const std::string& n) { return n.find("openai") == std::string::npos; });
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

std::optional<fs::path> LocalSpeechModelInventory::locateWhisperModelFolder(const std::string& variant) const {
  const auto name = whisperFolderName(whisperRepositoryFolder(), variant);
  if (!name) return std::nullopt;
  return whisperRepositoryFolder() / *name;
}

std::optional<fs::path> LocalSpeechModelInventory::whisperModelFolder(const std::string& variant) const {
  const auto folder = locateWhisperModelFolder(variant);
  if (!folder) return std::nullopt;
  // Complete only as the hub download verified it: every listed file at its size, the model file
  // among them, and the configuration written from its header.
  const std::string model = whisperModelFileName(variant);
  if (!isFile(*folder / "config.json") ||
      !platform::isVerifiedModelFolder(*folder, platform::ModelFolderCheck::sizes, {model}) ||
      !isIntactFolder(*folder, whisperModelRepository, false) ||
      !isFile(*folder / revisionMarkerFileName))
    return std::nullopt;
  return folder;
}

std::optional<fs::path> LocalSpeechModelInventory::whisperModelFile(const std::string& variant) const {
  const auto folder = whisperModelFolder(variant);
  if (!folder) return std::nullopt;
  return *folder / whisperModelFileName(variant);
}

std::string LocalSpeechModelInventory::whisperModelFileName(const std::string& variant) {
  std::string name = "ggml-" + variant + ".bin";
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string LocalSpeechModelInventory::whisperVariantName(std::int64_t vocabularySize, std::int64_t width) {
  if (vocabularySize == 51864) {
    switch (width) {
      case 384: return "tiny.en";
      case 768: return "small.en";
      case 1024: return "medium.en";
      default: return "base.en";
    }
  }
  if (vocabularySize == 51865) {
    switch (width) {
      case 384: return "tiny";
      case 768: return "small";
      case 1024: return "medium";
      case 1280: return "large-v2";
      default: return "base";
    }
  }
  if (vocabularySize == 51866) return "large-v3";
  return "base";
}

std::optional<std::string> LocalSpeechModelInventory::whisperTokenizerRepoFromConfig(const fs::path& modelConfig) {
  std::ifstream in(modelConfig);
  if (!in) return std::nullopt;
  const auto json = nlohmann::json::parse(in, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto vocab = json.find("vocab_size");
  const auto width = json.find("d_model");
  if (vocab == json.end() || width == json.end() || !vocab->is_number_integer() || !width->is_number_integer())
    return std::nullopt;
  return "openai/whisper-" + whisperVariantName(vocab->get<std::int64_t>(), width->get<std::int64_t>());
}

std::optional<std::string> LocalSpeechModelInventory::whisperTokenizerRepoFromVariantName(const std::string& variant) {
  const std::string lower = lowered(variant);
  std::string piece;
  std::size_t start = 0;
  while (start <= lower.size()) {
    const auto end = lower.find('_', start);
    const std::string part = lower.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) {
      piece = part;
      break;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (piece.empty()) piece = lower;
  static const std::vector<std::string> known = {"tiny",   "tiny.en",   "base",     "base.en",  "small",
                                                 "small.en", "medium",  "medium.en", "large-v2", "large-v3"};
  if (std::find(known.begin(), known.end(), piece) != known.end()) return "openai/whisper-" + piece;
  if (lower.find("large-v3") != std::string::npos) return "openai/whisper-large-v3";
  if (lower.find("large") != std::string::npos) return "openai/whisper-large-v2";
  return std::nullopt;
}

std::optional<std::string> LocalSpeechModelInventory::whisperTokenizerRepo(const std::string& variant) const {
  if (const auto folder = locateWhisperModelFolder(variant))
    if (auto repo = whisperTokenizerRepoFromConfig(*folder / "config.json")) return repo;
  return whisperTokenizerRepoFromVariantName(variant);
}

bool LocalSpeechModelInventory::isWhisperTokenizerOnDisk(const std::string& variant) const {
  const auto repo = whisperTokenizerRepo(variant);
  if (!repo) return false;
  const fs::path folder = huggingFaceDirectory_ / "models" / *repo;
  // Fetched through the hub client only: both files, verified.
  return isFile(folder / "tokenizer.json") && isFile(folder / "tokenizer_config.json") &&
         platform::isVerifiedModelFolder(folder, platform::ModelFolderCheck::sizes, {"tokenizer.json", "tokenizer_config.json"});
}

bool LocalSpeechModelInventory::isToolkitRepoOnDisk(const SpeechToolkitRepository& repository) const {
  const auto folder = speechToolkitModelsDirectory_ / repository.folderName;
  // As a Whisper model: a folder a load found damaged is no longer there, so it is fetched again.
  return platform::isVerifiedModelFolder(folder, platform::ModelFolderCheck::sizes, repository.requiredFiles) &&
         isIntactFolder(folder, repository.hubRepository, false);
}

bool LocalSpeechModelInventory::isToolkitRevisionCurrent(const SpeechToolkitRepository& repository) const {
  // The commit the files came from, as the download recorded it: a folder fetched at a branch
  // that then named the pinned commit holds the same bytes.
  const auto manifest = platform::readModelManifest(speechToolkitModelsDirectory_ / repository.folderName);
  return manifest && manifest->commit == repository.revision;
}

bool LocalSpeechModelInventory::isIntactFolder(const fs::path& folder, const std::string& repository, bool hash) const {
  auto pinned = [pins = pins_, repository](const std::string& file) -> std::optional<std::string> {
    const auto* pin = pins->file(repository, file);
    return pin ? pin->sha256 : std::nullopt;
  };
  return platform::isIntactModelFolder(folder, pinned, hash, pins_->commit(repository));
}

bool LocalSpeechModelInventory::isIntact(const SpeechModel& model) const {
  if (!isOnDisk(model)) return false;
  switch (model.kind) {
    case SpeechModel::Kind::whisper: {
      const auto folder = whisperModelFolder(model.variant);
      return folder && isIntactFolder(*folder, whisperModelRepository, true);
    }
    case SpeechModel::Kind::whisperTokenizer: return true;  // never read: whisper.cpp's file holds the vocabulary
    case SpeechModel::Kind::speakerSeparation: break;
  }
  for (const auto& repository : speakerSeparation_) {
    if (!isIntactFolder(speechToolkitModelsDirectory_ / repository.folderName, repository.hubRepository, true))
      return false;
  }
  return true;
}

bool LocalSpeechModelInventory::isOnDisk(const SpeechModel& model) const {
  if (journal_.isUnfinished(model)) return false;
  switch (model.kind) {
    case SpeechModel::Kind::whisper: return whisperModelFolder(model.variant).has_value();
    case SpeechModel::Kind::whisperTokenizer: return isWhisperTokenizerOnDisk(model.variant);
    case SpeechModel::Kind::speakerSeparation: break;
  }
  if (speakerSeparation_.empty()) return false;
  for (const auto& repo : speakerSeparation_)
    if (!isToolkitRepoOnDisk(repo)) return false;
  return true;
}

bool LocalSpeechModelInventory::needsUpdate(const SpeechModel& model) const {
  switch (model.kind) {
    case SpeechModel::Kind::whisper: {
      const auto folder = whisperModelFolder(model.variant);
      return folder && !journal_.isUnfinished(model) && !isCurrent(whisperModelRepository, *folder);
    }
    case SpeechModel::Kind::whisperTokenizer: {
      const auto repo = whisperTokenizerRepo(model.variant);
      return repo && isOnDisk(model) && !isCurrent(*repo, tokenizerFolder(*repo));
    }
    case SpeechModel::Kind::speakerSeparation: break;
  }
  if (speakerSeparation_.empty()) return false;
  if (!isOnDisk(model)) return isToolkitRepoOnDisk(speakerSeparation_.front());
  for (const auto& repo : speakerSeparation_)
    if (!isToolkitRevisionCurrent(repo)) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------------
// Downloader

SpeechModelDownloader::SpeechModelDownloader(LocalSpeechModelInventory inventory, FetchModel fetch)
    : inventory_(std::move(inventory)), fetch_(std::move(fetch)) {}

void SpeechModelDownloader::download(const std::vector<SpeechModel>& models, const std::function<void(double)>& progress) {
  auto report = [&](double value) {
    if (progress) progress(value);
  };
  std::vector<double> weights;
  double total = 0;
  for (const auto& m : models) {
    weights.push_back(static_cast<double>(std::max<std::int64_t>(1, SpeechModelCatalog::downloadBytes(m))));
    total += weights.back();
  }
  report(0);
  double done = 0;
  for (std::size_t i = 0; i < models.size(); ++i) {
    // An update leaves the folder in use whole until its replacement is: no marker takes it away.
    if (!inventory_.isOnDisk(models[i])) inventory_.journal().begin(models[i]);
    const double weight = weights[i];
    fetch_(models[i], [&](double f) {
      const double clamped = std::isnan(f) ? 0.0 : std::clamp(f, 0.0, 1.0);
      report((done + clamped * weight) / total);
    });
    inventory_.journal().finish(models[i]);
    done += weight;
    report(done / total);
  }
}

// ---------------------------------------------------------------------------------------------------
// Hub fetcher

SpeechModelDownloadError SpeechModelDownloadError::unknownTokenizer(const std::string& variant) {
  return {SpeechModelDownloadErrorCode::unknownTokenizer,
          "Couldn't tell which tokenizer the Whisper model " + variant + " needs."};
}

SpeechModelHubFetcher::SpeechModelHubFetcher(LocalSpeechModelInventory inventory, std::shared_ptr<platform::HttpClient> http,
                                             platform::HubClientConfiguration configuration, std::stop_token stop)
    : inventory_(std::move(inventory)), http_(std::move(http)), configuration_(std::move(configuration)),
      stop_(std::move(stop)) {}

namespace {

void runDownload(platform::HubClient& hub, std::string repository, std::string revision, std::vector<std::string> globs,
                 fs::path folder, std::function<void(platform::HubProgress)> progress,
                 std::vector<platform::HubFilePin> pins, const std::stop_token& stop) {
  const auto cancelled = [] { return platform::UrlError(platform::UrlErrorCode::cancelled, "The download was cancelled."); };
  if (stop.stop_requested()) throw cancelled();
  asio::io_context context;
  asio::cancellation_signal signal;
  auto work = hub.download(std::move(repository), std::move(revision), std::move(globs), std::move(folder),
                           std::move(progress), std::move(pins));
  auto done = asio::co_spawn(context, std::move(work), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // The stop is looked at from the download's own loop, and asked for again until the download
  // ends: a cancellation emitted while it waits on nothing would be lost.
  asio::steady_timer watch(context);
  std::function<void(std::error_code)> check = [&](std::error_code) {
    if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
    if (stop.stop_requested()) signal.emit(asio::cancellation_type::terminal);
    watch.expires_after(std::chrono::milliseconds(100));
    watch.async_wait(check);
  };
  watch.expires_after(std::chrono::milliseconds(0));
  watch.async_wait(check);
  context.run();
  done.get();
}

std::function<void(platform::HubProgress)> fraction(const std::function<void(double)>& report, double from, double share) {
  return [report, from, share](platform::HubProgress p) {
    if (report && p.totalBytes > 0)
      report(from + share * std::min(1.0, static_cast<double>(p.completedBytes) / static_cast<double>(p.totalBytes)));
  };
}

// The sizes whisper.cpp's ggml header states: vocabulary and audio width.
std::optional<std::pair<std::int32_t, std::int32_t>> ggmlDimensions(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::int32_t header[4] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header) || header[0] != 0x67676d6c) return std::nullopt;
  return std::make_pair(header[1], header[3]);  // n_vocab, (n_audio_ctx), n_audio_state
}

// Where the replacement of a folder in use is downloaded: a hidden sibling, never taken for a
// model folder, kept across runs so that an update resumes.
fs::path replacementFolder(const fs::path& folder) { return folder.parent_path() / ("." + folder.filename().string() + ".update"); }

// Puts the complete `replacement` where `folder` is, in one step where the file system can
// exchange two folders, and removes the old one.
void replaceFolder(const fs::path& folder, const fs::path& replacement) {
  std::error_code ec;
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) != 0) {
    // The old folder steps aside first; a crash in between leaves the new one complete beside it.
    const fs::path old = folder.parent_path() / ("." + folder.filename().string() + ".old");
    fs::remove_all(old, ec);
    fs::rename(folder, old, ec);
    fs::rename(replacement, folder, ec);
    if (ec) throw platform::HubError(platform::HubErrorCode::fileSystem, "The updated model could not be put in place.");
    fs::remove_all(old, ec);
    return;
  }
  platform::syncPath(folder.parent_path());
  fs::remove_all(replacement, ec);  // now the old folder
}

}  // namespace

void SpeechModelHubFetcher::fetchRepository(const std::string& repository, const std::string& revision,
                                            const std::vector<std::string>& files, const fs::path& folder,
                                            const std::function<void(double)>& progress, double from, double share,
                                            const std::function<void(const fs::path&)>& complete) const {
  platform::HubClient hub(http_, configuration_);
  const bool inUse = platform::isVerifiedModelFolder(folder, platform::ModelFolderCheck::sizes, files) &&
                     isFile(folder / LocalSpeechModelInventory::revisionMarkerFileName);
  const auto manifest = platform::readModelManifest(folder);
  const bool current = manifest && (!platform::isLowerHex(revision, 40) || manifest->commit == revision);
  const bool replacing = inUse && !current;
  const fs::path target = replacing ? replacementFolder(folder) : folder;
  try {
    // The replacement's folder is ours alone: whatever else holds its name is taken away.
    if (replacing) {
      try {
        platform::makeOwnFolder(target);
      } catch (const platform::FileError&) {
        throw platform::HubError(platform::HubErrorCode::fileSystem, "The model folder could not be created.");
      }
    }
    runDownload(hub, repository, revision, files, target, fraction(progress, from, share),
                inventory_.pins().filePins(repository, files), stop_);
  } catch (const platform::HubError& e) {
    const bool unreachable = e.code() == platform::HubErrorCode::authorizationRequired ||
                             e.code() == platform::HubErrorCode::notConnected;
    if (!inUse || !unreachable) throw;
    log().notice("{} stays as it is on disk: {}", platform::pub(repository), platform::failure(e));
    if (complete) complete(folder);
    if (progress) progress(from + share);
    return;
  }
  if (complete) {
    try {
      complete(target);
    } catch (...) {
      std::error_code ec;
      if (replacing) fs::remove_all(target, ec);  // verified bytes that are no usable model: not kept
      throw;
    }
  }
  if (replacing) {
    replaceFolder(folder, target);
    log().info("{} updated to {}", platform::pub(repository), platform::pub(revision));
  }
}

void SpeechModelHubFetcher::operator()(const SpeechModel& model, const std::function<void(double)>& progress) const {
  switch (model.kind) {
    case SpeechModel::Kind::whisper: {
      const std::string fileName = LocalSpeechModelInventory::whisperModelFileName(model.variant);
      const std::string variant = model.variant;
      // A model is loaded only once its header has been checked.
      auto checkAndDescribe = [fileName, variant](const fs::path& folder) {
        const fs::path file = folder / fileName;
        const std::string problem = platform::checkWhisperModelFile(file);
        const auto dims = ggmlDimensions(file);
        if (!problem.empty() || !dims)
          throw SpeechModelDownloadError(SpeechModelDownloadErrorCode::invalidModel,
                                         "The downloaded Whisper model " + variant + " is not usable.");
        std::ofstream(folder / "config.json", std::ios::trunc)
            << nlohmann::json{{"vocab_size", dims->first}, {"d_model", dims->second}}.dump();
      };
      const fs::path folder = inventory_.whisperModelDownloadFolder(model.variant);
      const std::string repository = LocalSpeechModelInventory::whisperModelRepository;
      fetchRepository(repository, inventory_.revisionToFetch(repository, folder), {fileName}, folder, progress, 0, 1,
                      checkAndDescribe);
      return;
    }
    case SpeechModel::Kind::whisperTokenizer: {
      const auto repo = inventory_.whisperTokenizerRepo(model.variant);
      if (!repo) throw SpeechModelDownloadError::unknownTokenizer(model.variant);
      const fs::path folder = inventory_.tokenizerFolder(*repo);
      fetchRepository(*repo, inventory_.revisionToFetch(*repo, folder), {"tokenizer.json", "tokenizer_config.json"}, folder,
                      progress, 0, 1);
      return;
    }
    case SpeechModel::Kind::speakerSeparation: break;
  }
  double total = 0;
  for (const auto& repo : inventory_.speakerSeparationRepositories()) total += static_cast<double>(repo.requiredFiles.size());
  double from = 0;
  for (const auto& repo : inventory_.speakerSeparationRepositories()) {
    const double share = total > 0 ? static_cast<double>(repo.requiredFiles.size()) / total : 0;
    fetchRepository(repo.hubRepository, repo.revision, repo.requiredFiles,
                    inventory_.speechToolkitModelsDirectory() / repo.folderName, progress, from, share);
    from += share;
  }
}

}  // namespace murmory::ai

namespace murmory::ai {

// The models sherpa-onnx's offline diarizer and voice-activity detector read, each folder current
// at its repository's pinned commit (an older download counts as outdated).
std::vector<SpeechToolkitRepository> SpeechToolkitRepository::speakerSeparation(const ModelPins& pins) {
  std::vector<SpeechToolkitRepository> repositories = {
      {"csukuangfj/sherpa-onnx-pyannote-segmentation-3-0", "sherpa-onnx-pyannote-segmentation-3-0", {"model.onnx"}, {},
       Role::segmentation},
      {"csukuangfj/speaker-embedding-models", "speaker-embedding-models", {"nemo_en_titanet_small.onnx"}, {},
       Role::embedding},
      {"freddyaboulton/silero-vad", "silero-vad", {"silero_vad.onnx"}, {}, Role::voiceActivity},
  };
  for (auto& repository : repositories) repository.revision = pins.commit(repository.hubRepository).value_or("main");
  return repositories;
}

platform::SpeechToolkitModels LocalSpeechModelInventory::speakerModels() const {
  platform::SpeechToolkitModels models;
  for (const auto& repo : speakerSeparation_) {
    if (repo.requiredFiles.empty()) continue;
    const auto file = speechToolkitModelsDirectory_ / repo.folderName / repo.requiredFiles.front();
    switch (repo.role) {
      case SpeechToolkitRepository::Role::segmentation: models.segmentation = file; break;
      case SpeechToolkitRepository::Role::embedding: models.embedding = file; break;
      case SpeechToolkitRepository::Role::voiceActivity: models.voiceActivity = file; break;
    }
  }
  return models;
}

std::shared_ptr<LocalSpeechModelInventory> LocalSpeechModelInventory::standard() {
  const auto models = defaultModelsDirectory();
  return std::make_shared<LocalSpeechModelInventory>(models / "huggingface", models / "speech-toolkit",
                                                     SpeechModelDownloadJournal{SpeechModelDownloadJournal::defaultDirectory()},
                                                     SpeechToolkitRepository::speakerSeparation());
}

}  // namespace murmory::ai
