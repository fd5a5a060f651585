#pragma once
// The catalog's default local model installed as `murmory ai install` leaves it (downloaded into our
// folder and verified), holding the bytes of the tiny random model that make_tiny_models writes.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "Intelligence/RAG/LocalModelFiles.h"
#include "Intelligence/RAG/ModelRegistry.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::testing {

// The tiny model file (or another model make_tiny_models writes, such as "slow-llama.gguf"); empty
// when make_tiny_models has not run (ctest runs it first).
inline std::filesystem::path tinyLanguageModelFile(const char* name = "tiny-llama.gguf") {
  const char* models = std::getenv("MURMORY_TINY_MODELS_DIR");
  const std::filesystem::path file =
      std::filesystem::path(models ? models : MURMORY_BINARY_DIR "/tests/PlatformRuntime/models") / name;
  return std::filesystem::exists(file) ? file : std::filesystem::path();
}

// Installs it under `roots`; the installed file, or none without the tiny model.
inline std::optional<std::filesystem::path> installTinyModelAsDefault(const ai::LocalModelFiles::Roots& roots,
                                                                      const char* name = "tiny-llama.gguf") {
  const auto tiny = tinyLanguageModelFile(name);
  if (tiny.empty()) return std::nullopt;
  const std::string modelId = ai::ModelRegistry::defaultModel().id;
  const auto source = ai::standardModelDownloadTable().at(modelId);
  const auto folder = ai::LocalModelFiles(roots, ai::standardModelDownloadTable()).downloadFolder(modelId);
  if (!folder) return std::nullopt;
  std::filesystem::create_directories(*folder);
  std::filesystem::copy_file(tiny, *folder / source.file, std::filesystem::copy_options::overwrite_existing);
  platform::writeModelManifest(*folder, {source.repository, source.revision, std::string(40, '0'),
                                         {{source.file, std::filesystem::file_size(tiny), std::nullopt, std::nullopt}}});
  return *folder / source.file;
}

}  // namespace murmory::testing
