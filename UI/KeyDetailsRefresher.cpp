#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "UI/KeyDetailsRefresher.h"

#include <algorithm>

#include "Intelligence/FrameSearch/Screens/KeyDetail.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailConfiguration.h"
#include "Platform/Logger.h"

namespace murmory::ui {

using platform::pub;

namespace {
const platform::Logger& refresherLogger() {
  static const platform::Logger log("Slides");
  return log;
}
}  // namespace

KeyDetailsRefresher::KeyDetailsRefresher(asio::any_io_executor executor, std::shared_ptr<db::DatabaseManager> database,
                                         ModelProvider modelProvider)
    : executor_(std::move(executor)), database_(std::move(database)), modelProvider_(std::move(modelProvider)) {}

KeyDetailsRefresher::~KeyDetailsRefresher() {
  *alive_ = false;
  task_.cancel();
}

void KeyDetailsRefresher::extractionStored(std::int64_t recordingId) {
  enqueue(recordingId);
  startIfIdle();
}

void KeyDetailsRefresher::refreshNeeding() {
  auto database = database_;
  auto alive = alive_;
  platform::Task::spawn(executor_, [this, database, alive]() -> asio::awaitable<void> {
    auto read = [database] { return database->recordingIdsNeedingKeyDetails(ai::KeyDetails::version); };
    const auto ids = co_await platform::offload(std::move(read));
    if (!*alive) co_return;
    for (auto id : ids) enqueue(id);  // highest id, the newest recording, first
    startIfIdle();
  });
}

void KeyDetailsRefresher::cancel() {
  queue_.clear();
  queued_.clear();
  again_ = false;
  task_.cancel();
}

void KeyDetailsRefresher::enqueue(std::int64_t recordingId) {
  if (current_ == recordingId) {
    again_ = true;
    return;
  }
  if (queued_.insert(recordingId).second) queue_.push_back(recordingId);
}

void KeyDetailsRefresher::startIfIdle() {
  if (running_ || queue_.empty()) return;
  running_ = true;
  auto alive = alive_;
  task_ = platform::Task::spawn(
      executor_, [this]() -> asio::awaitable<void> { co_await drain(); },
      [this, alive](std::exception_ptr) {
        if (!*alive) return;
        running_ = false;
        current_.reset();
        startIfIdle();
      });
}

asio::awaitable<void> KeyDetailsRefresher::drain() {
  while (!queue_.empty()) {
    const std::int64_t id = queue_.front();
    queue_.pop_front();
    queued_.erase(id);
    current_ = id;
    again_ = false;
    std::optional<ai::KeyDetailModel> model;
    if (modelProvider_) model = co_await modelProvider_();
    try {
      const ai::KeyDetailConfiguration configuration = ai::KeyDetailConfiguration::standard();
      co_await ai::KeyDetails::refresh(id, *database_, model, false, configuration);
    } catch (const std::exception&) {
      refresherLogger().error("Key details for recording {} failed", pub(id));
    }
    current_.reset();
    if (again_) enqueue(id);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace murmory::ui
