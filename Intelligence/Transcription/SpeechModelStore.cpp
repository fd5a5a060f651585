#include "Intelligence/Transcription/SpeechModelStore.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>

#include "Platform/Paths.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::ai {
namespace fs = std::filesystem;

namespace {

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
  std::error_code ec;
  fs::create_directories(directory, ec);
  std::ofstream(directory / markerName(model), std::ios::trunc);
}

void SpeechModelDownloadJournal::finish(const SpeechModel& model) const {
  std::error_code ec;
  fs::remove(directory / markerName(model), ec);
}

// ---------------------------------------------------------------------------------------------------
// Inventory

LocalSpeechModelInventory::LocalSpeechModelInventory(fs::path huggingFaceDirectory, fs::path speechToolkitModelsDirectory,
                                                     SpeechModelDownloadJournal journal,
                                                     std::vector<SpeechToolkitRepository> speakerSeparation)
    : huggingFaceDirectory_(std::move(huggingFaceDirectory)),
      speechToolkitModelsDirectory_(std::move(speechToolkitModelsDirectory)), journal_(std::move(journal)),
      speakerSeparation_(std::move(speakerSeparation)) {}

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
  const std::string model = "ggml-" + variant + ".bin";
  if (!isFile(*folder / "config.json") ||
      !platform::isVerifiedModelFolder(*folder, platform::ModelFolderCheck::sizes, {model}) ||
      !isFile(*folder / revisionMarkerFileName))
    return std::nullopt;
  return folder;
}

std::optional<fs::path> LocalSpeechModelInventory::whisperModelFile(const std::string& variant) const {
  const auto folder = whisperModelFolder(variant);
  if (!folder) return std::nullopt;
  return *folder / ("ggml-" + variant + ".bin");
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
  return platform::isVerifiedModelFolder(speechToolkitModelsDirectory_ / repository.folderName,
                                         platform::ModelFolderCheck::sizes, repository.requiredFiles);
}

bool LocalSpeechModelInventory::isToolkitRevisionCurrent(const SpeechToolkitRepository& repository) const {
  std::ifstream in(speechToolkitModelsDirectory_ / repository.folderName / revisionMarkerFileName);
  if (!in) return false;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t first = 0;
  while (first < text.size() && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
  return text.substr(first) == repository.revision;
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
    if (!isToolkitRepoOnDisk(repo) || !isToolkitRevisionCurrent(repo)) return false;
  return true;
}

bool LocalSpeechModelInventory::needsUpdate(const SpeechModel& model) const {
  if (model.kind != SpeechModel::Kind::speakerSeparation || speakerSeparation_.empty()) return false;
  return !isOnDisk(model) && isToolkitRepoOnDisk(speakerSeparation_.front());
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
    inventory_.journal().begin(models[i]);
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

}  // namespace murmory::ai
