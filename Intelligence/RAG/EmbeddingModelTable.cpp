#include "Intelligence/RAG/EmbeddingModelTable.h"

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

std::optional<std::filesystem::path> resolveEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                                              const EmbeddingModelEntry& entry) {
  LocalModelFiles files(roots, {{entry.id, entry.source}});
  auto file = files.resolveModelFile(entry.id);
  if (!file) return std::nullopt;
  // A folder's manifest names what the hub listed; the pin is checked as well, so a listing that
  // disagreed with it never reaches the runtime.
  std::error_code ec;
  if (std::filesystem::file_size(*file, ec) != entry.bytes || ec) return std::nullopt;
  if (auto manifest = platform::readModelManifest(file->parent_path())) {
    for (const auto& listed : manifest->files) {
      if (listed.path != entry.source.file) continue;
      if (listed.size != entry.bytes || listed.sha256 != entry.sha256) return std::nullopt;
    }
  }
  return file;
}

}  // namespace murmory::ai
