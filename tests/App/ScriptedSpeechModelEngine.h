#pragma once
// The transcription engine as the speech-model operations see it, scripted: it keeps the
// configuration it is given and counts what it was asked; given settings, it saves what it is given
// into them, as the engine does.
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
  // Starts from the stored settings and saves into them.
  ScriptedSpeechModelEngine(platform::UserDefaults& defaults, platform::Keychain& keychain)
      : config_(ai::TranscriptionConfig::load(defaults, keychain)), defaults_(&defaults), keychain_(&keychain) {}

  ai::TranscriptionConfig currentConfig() const override {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void setConfig(const ai::TranscriptionConfig& config) override {
    {
      std::lock_guard lock(mutex_);
      config_ = config;
      ++sets;
    }
    if (defaults_) config.save(*defaults_, *keychain_);
    ++saved;
  }
  void unloadModel() override { ++unloads; }
  std::vector<ai::SpeechModel> requiredSpeechModels() const override {
    const auto config = currentConfig();
    return ai::SpeechModelRequirements::models(config.provider, config.whisperModel);
  }

  std::atomic<int> sets{0};
  std::atomic<int> saved{0};  // set and, with settings, saved
  std::atomic<int> unloads{0};

 private:
  mutable std::mutex mutex_;
  ai::TranscriptionConfig config_;
  platform::UserDefaults* defaults_ = nullptr;
  platform::Keychain* keychain_ = nullptr;
};

}  // namespace murmory::app::testing
