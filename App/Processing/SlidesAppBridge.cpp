#include "App/Processing/SlidesAppBridge.h"

#include "Database/DatabaseManager.h"
#include "Database/RecordingFileNames.h"
#include "Database/MeetingRosterStore.h"
#include "Platform/Concurrency.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app {

using platform::pub;

namespace {
const platform::Logger& logger() {
  static const platform::Logger log("Slides");
  return log;
}
}  // namespace

SlidesAppBridge::SlidesAppBridge(std::shared_ptr<ui::SlidesExtractionService> service,
                                 platform::NotificationCenter& center)
    : service_(std::move(service)), center_(center), deleted_(std::make_shared<platform::EventChannel<std::int64_t>>()) {}

SlidesAppBridge::~SlidesAppBridge() {
  observer_.reset();
  deleted_->close();
}

void SlidesAppBridge::start(asio::any_io_executor executor) {
  if (started_) return;
  started_ = true;
  auto channel = deleted_;
  observer_ = center_.addObserver(std::string(ui::notifications::recordingDidDelete), [channel](const platform::Notification& n) {
    if (auto id = n.integer(std::string(ui::notifications::recordingIdKey))) channel->send(*id);
  });
  auto service = service_;
  // Deleted recordings reach the service one at a time, in the order deleted.
  auto forgetLoop = [channel, service]() -> asio::awaitable<void> {
    for (;;) {
      auto id = co_await channel->receive();
      if (!id) co_return;
      auto forget = [service, recordingId = *id] { service->forget(recordingId); };
      co_await platform::offload(std::move(forget));
    }
  };
  platform::spawn(executor, std::move(forgetLoop), asio::detached);
  auto startService = [service]() -> asio::awaitable<void> {
    auto call = [service] { service->start(); };
    co_await platform::offload(std::move(call));
  };
  platform::spawn(executor, std::move(startService), asio::detached);
  logger().info("Slides connected");
}

asio::awaitable<void> SlidesAppBridge::extractAfterTranscription(std::int64_t recordingId, std::filesystem::path audioURL,
                                                                 std::shared_ptr<db::DatabaseManager> database,
                                                                 std::shared_ptr<const ai::VideoFileInspecting> inspector,
                                                                 std::shared_ptr<ui::SlidesExtractionService> service,
                                                                 platform::UserDefaults& defaults) {
  if (!defaults.boolean("autoIndexTranscripts", true)) co_return;
  auto decide = [&]() -> bool {
    std::optional<std::string> platform;
    try {
      platform = database->recordingMeetingInfo(recordingId).meetingPlatform;
    } catch (const std::exception&) {
      return false;
    }
    if (!platform) return false;
    if (inspector->state(db::recordingVideoFile(audioURL)).kind != ai::VideoFileState::Kind::local) {
      logger().info("Slides: recording {} has no finished local video", pub(recordingId));
      return false;
    }
    return true;
  };
  const bool extracts = co_await platform::offload(std::move(decide));
  if (!extracts) co_return;
  auto extract = [&] { service->extract(recordingId, false); };
  co_await platform::offload(std::move(extract));
}

}  // namespace murmory::app
