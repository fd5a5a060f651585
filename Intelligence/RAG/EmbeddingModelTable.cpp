#include "Intelligence/RAG/EmbeddingModelTable.h"

#include <stdexcept>

#include "Platform/Runtime/ModelFileDigests.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::ai {

std::string EmbeddingModelEntry::label() const {
  return source.repository + "@" + source.revision + "/" + source.file + ":" + std::to_string(dimensions);
}

platform::TextEmbedderConfiguration EmbeddingModelEntry::embedderConfiguration() const {
  auto configuration = platform::TextEmbedderConfiguration::standard;
  configuration.queryPrefix = queryPrefix;
  configuration.documentPrefix = documentPrefix;
  configuration.dimensions = dimensions;
  return configuration;
}

const EmbeddingModelEntry& standardEmbeddingModel() {
  static const EmbeddingModelEntry entry = [] {
    EmbeddingModelEntry e;
    e.id = "ggml-org/embeddinggemma-300M-GGUF";
    e.source = {"ggml-org/embeddinggemma-300M-GGUF", "embeddinggemma-300M-Q8_0.gguf",
                "0f741b5a6585bd53aeb15cd1372c56f2a0f65e12"};
    e.bytes = 333590944;
    e.sha256 = "b5ce9d77a3fc4b3b39ccb5643c36777911cc4eb46a66962eadfa3f5f60490d63";
    e.modelDimensions = 768;
    e.dimensions = 256;
    e.queryPrefix = "task: search result | query: ";
    e.documentPrefix = "title: none | text: ";
    e.displayName = "EmbeddingGemma 300M";
    e.licence = "Gemma Terms of Use (https://ai.google.dev/gemma/terms)";
    return e;
  }();
  return entry;
}

ModelDownloadTable embeddingModelDownloadTable() {
  const auto& e = standardEmbeddingModel();
  return {{e.id, e.source}};
}

EmbeddingModelFile checkEmbeddingModelFile(const LocalModelFiles::Roots& roots, const EmbeddingModelEntry& entry) {
  LocalModelFiles files(roots, {{entry.id, entry.source}});
  auto file = files.resolveModelFile(entry.id);
  if (!file) {
    // A copy found not to match no longer counts as a model, but it is there, damaged.
    for (const auto& folder : files.knownModelFolders(entry.id)) {
      if (platform::knownModelFileMatch(folder / entry.source.file, entry.sha256) == false) return {std::nullopt, true};
    }
    return {};
  }
  // A folder's manifest names what the hub listed; the pin is checked as well, so a listing that
  // disagreed with it never reaches the runtime.
  std::error_code ec;
  if (std::filesystem::file_size(*file, ec) != entry.bytes || ec) return {};
  if (auto manifest = platform::readModelManifest(file->parent_path())) {
    for (const auto& listed : manifest->files) {
      if (listed.path != entry.source.file) continue;
      if (listed.size != entry.bytes || listed.sha256 != entry.sha256) return {};
    }
  }
  // The manifest only says what the file was: its bytes are held to the pin.
  if (!platform::modelFileHashesTo(*file, entry.sha256)) return {std::nullopt, true};
  return {file, false};
}

std::filesystem::path requireEmbeddingModelFile(const LocalModelFiles::Roots& roots, const EmbeddingModelEntry& entry) {
  auto checked = checkEmbeddingModelFile(roots, entry);
  if (!checked.file) {
    if (checked.damaged)
      throw EmbeddingModelFileError(EmbeddingModelFileErrorCode::damaged, std::string(damagedEmbeddingModelMessage));
    throw EmbeddingModelFileError(EmbeddingModelFileErrorCode::missing, std::string(missingEmbeddingModelMessage));
  }
  return std::move(*checked.file);
}

std::optional<std::filesystem::path> resolveEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                                              const EmbeddingModelEntry& entry) {
  return checkEmbeddingModelFile(roots, entry).file;
}

}  // namespace murmory::ai
