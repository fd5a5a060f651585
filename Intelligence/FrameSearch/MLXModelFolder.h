#pragma once
// The installed visual search model's folder: the text model and its projector, two GGUF files
// under the names the catalog pins. Checked before an embedder loads it.
#include <filesystem>
#include <string>
#include <vector>

namespace murmory::ai {

struct MLXModelFolder {
  // The required files, in the order they are checked.
  static constexpr const char* textModelFileName = "embeddinggemma-2-Q8_0.gguf";
  static constexpr const char* projectorFileName = "mmproj-embeddinggemma-2-Q8_0.gguf";

  // The names of the folder's entries that do not begin with ".", sorted by code point. Throws
  // FrameEmbedderError::modelFolder when the folder is missing, lacks a required file, or can't be
  // listed.
  static std::vector<std::string> checkSource(const std::filesystem::path& folder);
};

}  // namespace murmory::ai
