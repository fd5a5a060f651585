#pragma once
// Model folders that pass the inventory's checks without real weights, for engines whose recognizer
// and speech toolkit are scripted: the speaker-separation folder and Whisper tiny.en with its
// tokenizer.
#include <filesystem>
#include <fstream>
#include <string>

#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Platform/Runtime/ModelFolderVerification.h"

namespace murmory::ai::testing {

// The one speaker-separation repository of these inventories.
inline SpeechToolkitRepository scriptedSegmentationRepository() {
  return {"org/seg", "seg", {"model.onnx"}, "main", SpeechToolkitRepository::Role::segmentation};
}

// Under the inventory's toolkit folder.
inline void writeScriptedSpeakerModels(const std::filesystem::path& toolkitRoot) {
  const auto folder = toolkitRoot / "seg";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "model.onnx") << "onnx";
  platform::writeModelManifest(folder, {"org/seg", "main", std::string(40, 'a'), {{"model.onnx", 4, std::nullopt, std::nullopt}}});
  std::ofstream(folder / ".revision") << "main";
}

// Under the inventory's hub folder; the settings must name the "tiny.en" model.
inline void writeScriptedWhisperModel(const std::filesystem::path& hubRoot) {
  const auto folder = hubRoot / "models/ggerganov/whisper.cpp/ggml-tiny.en";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ggml-tiny.en.bin") << "model";
  std::ofstream(folder / "config.json") << R"({"vocab_size":51864,"d_model":384})";
  platform::writeModelManifest(folder, {"org/repo", "main", std::string(40, 'a'), {{"ggml-tiny.en.bin", 5, std::nullopt, std::nullopt}}});
  std::ofstream(folder / ".revision") << "main";
  const auto tokenizer = hubRoot / "models/openai/whisper-tiny.en";
  std::filesystem::create_directories(tokenizer);
  std::ofstream(tokenizer / "tokenizer.json") << "{}";
  std::ofstream(tokenizer / "tokenizer_config.json") << "{}";
  platform::writeModelManifest(tokenizer, {"openai/whisper-tiny.en", "main", std::string(40, 'a'),
                                           {{"tokenizer.json", 2, std::nullopt, std::nullopt},
                                            {"tokenizer_config.json", 2, std::nullopt, std::nullopt}}});
  std::ofstream(tokenizer / ".revision") << "main";
}

}  // namespace murmory::ai::testing
