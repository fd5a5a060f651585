#pragma once
// The transcription engine as the speech-model operations see it, scripted: it keeps the
// configuration it is given and counts what it was asked; given settings, it starts from them and,
// as the engine does, writes nothing back into them.
#include <atomic>
#include <mutex>
#include <optional>

#include "App/Processing/SpeechModelOperations.h"
#include "Platform/Keychain.h"
#include "Platform/UserDefaults.h"

namespace murmory::app::testing {

class ScriptedSpeechModelEngine final : public SpeechModelOperations::Engine {
 public:
  explicit ScriptedSpeechModelEngine(ai::TranscriptionConfig config) : config_(std::move(config)) {}
  // Starts from the stored settings.
  ScriptedSpeechModelEngine(platform::UserDefaults& defaults, platform::Keychain& keychain)
      : config_(ai::TranscriptionConfig::load(defaults, keychain)) {}

  ai::TranscriptionConfig currentConfig() const override {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void useStoredConfig(const ai::TranscriptionConfig& config) override {
    std::lock_guard lock(mutex_);
    config_ = config;
    ++sets;
  }
  void unloadModel() override { ++unloads; }
  std::vector<ai::SpeechModel> requiredSpeechModels() const override {
    const auto config = currentConfig();
    return ai::SpeechModelRequirements::models(config.provider, config.whisperModel);
  }

  std::atomic<int> sets{0};
  std::atomic<int> unloads{0};

 private:
  mutable std::mutex mutex_;
  ai::TranscriptionConfig config_;
};

}  // namespace murmory::app::testing
