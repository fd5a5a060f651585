#include "App/Processing/SpeechModelOperations.h"

#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Platform/Concurrency.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

namespace {

class LiveEngine final : public SpeechModelOperations::Engine {
 public:
  explicit LiveEngine(std::shared_ptr<ai::TranscriptionEngine> engine) : engine_(std::move(engine)) {}
  ai::TranscriptionConfig currentConfig() const override { return engine_->currentConfig(); }
  void useStoredConfig(const ai::TranscriptionConfig& config) override { engine_->useStoredConfig(config); }
  void unloadModel() override { engine_->unloadModel(); }
  std::vector<ai::SpeechModel> requiredSpeechModels() const override { return engine_->requiredSpeechModels(); }

 private:
  std::shared_ptr<ai::TranscriptionEngine> engine_;
};

std::string rawValue(ai::TranscriptionProvider provider) { return std::string(ai::TranscriptionProviders::rawValue(provider)); }

}  // namespace

std::shared_ptr<SpeechModelOperations::Engine> SpeechModelOperations::engineOf(std::shared_ptr<ai::TranscriptionEngine> engine) {
  if (!engine) return nullptr;
  return std::make_shared<LiveEngine>(std::move(engine));
}

SpeechModelOperations::SpeechModelOperations(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (d_.network == nullptr) d_.network = &ai::NetworkPathMonitor::shared();
  if (d_.center == nullptr) d_.center = &platform::NotificationCenter::defaultCenter();
}

asio::awaitable<void> SpeechModelOperations::applyTranscriptionConfig() {
  // Before the engine exists there is nothing to push: it reads the stored settings when made.
  if (!d_.engine || !d_.loadConfig) co_return;
  auto downloads = d_.speechModelDownloads();
  auto engine = d_.engine;
  auto load = d_.loadConfig;
  auto push = [engine, load] {
    const auto previous = engine->currentConfig();
    const auto next = load();
    // What was just read is not written back: another program may have changed it since.
    engine->useStoredConfig(next);
    return std::make_pair(previous, next);
  };
  const auto [previous, next] = co_await platform::offload(std::move(push));
  log_.debug("[Settings] Transcription config pushed to engine: provider={}, geminiModel={}", pub(rawValue(next.provider)),
             pub(next.geminiModel.rawValue));
  log_.info("Transcription config updated on running engine: provider={}", pub(rawValue(next.provider)));
  // A loaded Whisper model that the new settings no longer use is only memory held.
  if (previous.provider == ai::TranscriptionProvider::local &&
      (next.provider != ai::TranscriptionProvider::local || next.whisperModel != previous.whisperModel)) {
    auto unload = [engine] { engine->unloadModel(); };
    co_await platform::offload(std::move(unload));
    log_.info("Whisper model unloaded; the model for the new settings loads at the next transcription");
    log_.debug("[Settings] Whisper model {} unloaded for provider={}, model={}", pub(previous.whisperModel),
               pub(rawValue(next.provider)), pub(next.whisperModel));
  }
  auto read = [engine] { return engine->requiredSpeechModels(); };
  auto required = co_await platform::offload(std::move(read));
  auto changed = downloads->settingsChanged(std::move(required));
  auto released = co_await std::move(changed);
  co_await queueTranscriptions(std::move(released));
}

asio::awaitable<bool> SpeechModelOperations::downloadSpeechModelsNow() {
  if (!d_.engine) co_return false;
  auto downloads = d_.speechModelDownloads();
  auto engine = d_.engine;
  auto read = [engine] { return engine->requiredSpeechModels(); };
  auto required = co_await platform::offload(std::move(read));
  auto download = downloads->downloadNow(std::move(required));
  const bool downloaded = co_await std::move(download);
  if (!downloaded) co_return false;
  auto waiting = downloads->takeWaitingRecordings();
  co_await queueTranscriptions(std::move(waiting));
  co_return true;
}

asio::awaitable<void> SpeechModelOperations::updateSpeechModelsQuietly() {
  if (!d_.engine) co_return;
  auto downloads = d_.speechModelDownloads();
  auto engine = d_.engine;
  auto read = [engine] { return engine->requiredSpeechModels(); };
  auto required = co_await platform::offload(std::move(read));
  auto update = downloads->updateQuietly(std::move(required), *d_.network);
  const auto outcome = co_await std::move(update);
  log_.info("Speech model update at launch: {}", pub(std::string(ui::SpeechModelDownloads::caseName(outcome))));
  if (outcome != ui::SpeechModelDownloads::QuietUpdate::updated) co_return;
  auto waiting = downloads->takeWaitingRecordings();
  co_await queueTranscriptions(std::move(waiting));
}

asio::awaitable<void> SpeechModelOperations::queueTranscriptionsWaitingForSpeechModels(std::int64_t except) {
  auto downloads = d_.speechModelDownloads();
  auto waiting = downloads->takeWaitingRecordings();
  std::erase_if(waiting, [except](const ui::WaitingRecording& w) { return w.recordingId == except; });
  co_await queueTranscriptions(std::move(waiting));
}

asio::awaitable<void> SpeechModelOperations::queueTranscriptions(std::vector<ui::WaitingRecording> items) {
  for (const auto& item : items) {
    // Automatic, with the configured recognizer: what the first attempt asked for is not carried over.
    auto queueing = d_.queueTranscription(item.recordingId, item.audioURL);
    const auto result = co_await std::move(queueing);
    log_.info("Queued recording {}, which waited for the speech models", pub(item.recordingId));
    if (result != ProcessingQueue::QueueResult::queued) continue;
    d_.center->post(std::string(ui::notifications::processingStatusResponse),
                    {{std::string(ui::notifications::recordingIdKey), item.recordingId},
                     {std::string(ui::notifications::isTranscribingKey), true}});
  }
}

}  // namespace murmory::app
