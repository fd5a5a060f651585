#pragma once
// The application's answers about transcription settings and speech models: the stored settings
// pushed into the running engine (freeing a Whisper model that no longer fits), the download the
// user asks for, the quiet update at launch, and the recordings that waited for speech models
// queued once they may be transcribed. The waiting list itself is the coordinator's.
//
// Lives on the main loop: every operation runs there; the engine and the stored settings are
// reached on the worker pool.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "App/Processing/ProcessingQueue.h"
#include "Intelligence/FrameSearch/NetworkPathMonitor.h"
#include "Intelligence/Transcription/SpeechModels.h"
#include "Intelligence/Transcription/TranscriptionProvider.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "UI/SpeechModelDownloadCoordinator.h"

namespace murmory::ai {
class TranscriptionEngine;
}

namespace murmory::app {

class SpeechModelOperations {
 public:
  // The transcription engine as these operations use it. Thread-safe; called on the worker pool.
  class Engine {
   public:
    virtual ~Engine() = default;
    virtual ai::TranscriptionConfig currentConfig() const = 0;
    // Takes the stored settings into the engine; saves nothing back.
    virtual void useStoredConfig(const ai::TranscriptionConfig& config) = 0;
    virtual void unloadModel() = 0;
    // The configured recognizer's models.
    virtual std::vector<ai::SpeechModel> requiredSpeechModels() const = 0;
  };
  static std::shared_ptr<Engine> engineOf(std::shared_ptr<ai::TranscriptionEngine> engine);

  struct Dependencies {
    std::shared_ptr<Engine> engine;  // none: the engine does not exist yet
    // The coordinator; made on its first use.
    std::function<std::shared_ptr<ui::SpeechModelDownloads>()> speechModelDownloads;
    // The configuration stored in the settings (and the keychain). Called on the worker pool.
    std::function<ai::TranscriptionConfig()> loadConfig;
    // Asks the processing queue for an automatic transcription of the recording with the
    // configured recognizer.
    std::function<asio::awaitable<ProcessingQueue::QueueResult>(std::int64_t recordingId, std::filesystem::path audioURL)>
        queueTranscription;
    ai::NetworkPathChecking* network = nullptr;  // default: the process's network path monitor
    platform::NotificationCenter* center = nullptr;
  };

  explicit SpeechModelOperations(Dependencies dependencies);

  // After the transcription settings changed. Never fails.
  asio::awaitable<void> applyTranscriptionConfig();
  // True when the models are on disk and the waiting recordings were queued; false without an
  // engine or when the download failed (the recordings keep waiting).
  asio::awaitable<bool> downloadSpeechModelsNow();
  // At launch, in a task of its own.
  asio::awaitable<void> updateSpeechModelsQuietly();
  // Every waiting recording but `except` (the one being transcribed), in order.
  asio::awaitable<void> queueTranscriptionsWaitingForSpeechModels(std::int64_t except);
  // One after the other, in order; tells the user interface of each one the queue took.
  asio::awaitable<void> queueTranscriptions(std::vector<ui::WaitingRecording> items);

 private:
  const platform::Logger log_{"App"};
  Dependencies d_;
};

}  // namespace murmory::app
