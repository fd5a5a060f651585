#pragma once
// Connects the application to slide extraction: keeps the service told of deleted recordings, and
// after a transcription sends a meeting's finished local video to extraction.
//
// start() and the deletion reader run on the executor given at start; no operation throws.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/EventChannel.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "UI/AIGenerationService.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::app {

class SlidesAppBridge {
 public:
  SlidesAppBridge(std::shared_ptr<ui::SlidesExtractionService> service, platform::NotificationCenter& center);
  ~SlidesAppBridge();
  SlidesAppBridge(const SlidesAppBridge&) = delete;
  SlidesAppBridge& operator=(const SlidesAppBridge&) = delete;

  // Idempotent: only the first call subscribes and starts the service.
  void start(asio::any_io_executor executor);

  static asio::awaitable<void> extractAfterTranscription(std::int64_t recordingId, std::filesystem::path audioURL,
                                                         std::shared_ptr<db::DatabaseManager> database,
                                                         std::shared_ptr<const ai::VideoFileInspecting> inspector,
                                                         std::shared_ptr<ui::SlidesExtractionService> service,
                                                         platform::UserDefaults& defaults);

 private:
  std::shared_ptr<ui::SlidesExtractionService> service_;
  platform::NotificationCenter& center_;
  std::shared_ptr<platform::EventChannel<std::int64_t>> deleted_;
  platform::ObserverToken observer_;
  bool started_ = false;
};

}  // namespace murmory::app
