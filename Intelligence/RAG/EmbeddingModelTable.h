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
#include "Platform/Error.h"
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
// Why chat is unavailable while the model's file does not hash to its pin.
inline constexpr std::string_view damagedEmbeddingModelMessage =
    "The text-embedding model is damaged (its file does not match its pinned digest): run `murmory ai install` to "
    "download it again.";

// The embedding model's file cannot be loaded: not installed, or not the pinned bytes. Its message
// says what to do and holds no path, so the log may show why.
enum class EmbeddingModelFileErrorCode { missing, damaged };
class EmbeddingModelFileError : public platform::TypedError<EmbeddingModelFileErrorCode> {
 public:
  using TypedError::TypedError;
  std::string logDetail() const override { return code() == Code::missing ? "not installed" : "damaged"; }
};

// EmbeddingGemma 300M, Q8_0.
const EmbeddingModelEntry& standardEmbeddingModel();
// The download table of the embedding models, keyed by id.
ModelDownloadTable embeddingModelDownloadTable();

// The model's file in the roots as a load may use it: from a folder whose manifest lists it at its
// pinned size and digest, else the hub cache's verified blob of the pinned commit; either way its
// content hashed to the pin (once per identity of the file: ModelFileDigests, seconds when new, so
// not on the main loop). `damaged` when such a file is there but its content does not match.
struct EmbeddingModelFile {
  std::optional<std::filesystem::path> file;
  bool damaged = false;
};
EmbeddingModelFile checkEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                           const EmbeddingModelEntry& entry = standardEmbeddingModel());
// checkEmbeddingModelFile's file; throws EmbeddingModelFileError with the missing or the damaged message.
std::filesystem::path requireEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                                const EmbeddingModelEntry& entry = standardEmbeddingModel());
// checkEmbeddingModelFile's file: none when absent or damaged.
std::optional<std::filesystem::path> resolveEmbeddingModelFile(const LocalModelFiles::Roots& roots,
                                                              const EmbeddingModelEntry& entry = standardEmbeddingModel());

}  // namespace murmory::ai
