#pragma once
// The text-embedding models chat and retrieval can run, beside the language models' download table:
// where each is fetched from (a pinned commit, its size and digest), the prompts of its two roles, the
// vector length kept, and the label every stored vector carries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Intelligence/RAG/LocalModelFiles.h"
#include "Platform/Runtime/TextEmbedder.h"

namespace murmory::ai {

struct EmbeddingModelEntry {
  // The hub repository; also the model's id in its download table.
  std::string id;
  ModelDownloadSource source;  // revision: the pinned commit
  std::uint64_t bytes = 0;
  std::string sha256;
  int modelDimensions = 0;  // what the model gives
  int dimensions = 0;       // the Matryoshka prefix kept, re-normalised
  std::string queryPrefix;
  std::string documentPrefix;
  std::string displayName;
  std::string licence;  // shown before the download

  // "<repo>@<commit>/<file>:<dims>".
  std::string label() const;
  // The embedder's settings for this model.
  platform::TextEmbedderConfiguration embedderConfiguration() const;
};

// Why chat is unavailable while the model is not installed.
inline constexpr std::string_view missingEmbeddingModelMessage =
    "Chat needs the text-embedding model: run `murmory ai install`.";

// EmbeddingGemma 300M, Q8_0.
const EmbeddingModelEntry& standardEmbeddingModel();
// The download table of the embedding models, keyed by id.
ModelDownloadTable embeddingModelDownloadTable();

// The verified file of the model in the roots: from a folder whose manifest lists it at its pinned
// size and digest, else the hub cache's verified blob of the pinned commit. None when absent.
std::optional<std::filesystem::path> resolveEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                                              const EmbeddingModelEntry& entry = standardEmbeddingModel());

}  // namespace murmory::ai
