#include "UI/VideoExpiryCoordinator.h"

#include <asio/experimental/as_tuple.hpp>

#include "Database/DatabaseManager.h"
#include "Database/PendingVideoMux.h"
#include "Database/RecordingRecords.h"
#include "Database/VideoMuxActivity.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/NotificationCenter.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/VideoExpiryOption.h"
#include "UI/ProcessingNotifications.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ui {

namespace fs = std::filesystem;
using platform::pub;

std::shared_ptr<VideoExpiryCoordinator> VideoExpiryCoordinator::create(Dependencies dependencies) {
  return std::shared_ptr<VideoExpiryCoordinator>(new VideoExpiryCoordinator(std::move(dependencies)));
}

VideoExpiryCoordinator::VideoExpiryCoordinator(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (!d_.now) d_.now = [] { return std::chrono::system_clock::now(); };
  if (!d_.wait) {
    d_.wait = [executor = d_.executor](std::chrono::seconds period) -> asio::awaitable<void> {
      asio::steady_timer timer(executor, period);
      co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    };
  }
}

void VideoExpiryCoordinator::start() {
  if (started_) return;
  started_ = true;
  auto self = shared_from_this();
  auto body = [self]() -> asio::awaitable<void> { co_await self->run(); };
  platform::spawn(d_.executor, std::move(body), asio::bind_cancellation_slot(stop_.slot(), asio::detached));
}

void VideoExpiryCoordinator::stop() {
  asio::dispatch(d_.executor, [self = shared_from_this()] { self->stop_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> VideoExpiryCoordinator::run() {
  auto stopped = []() -> asio::awaitable<bool> {
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  };
  while (!co_await stopped()) {
    co_await waitUntilNotRecording();
    if (co_await stopped()) co_return;
    try {
      co_await expireVideos();
    } catch (const std::exception& e) {
      if (platform::isCancellation(e)) throw;
      log_.error("The window videos could not be looked through: {}", platform::failure(e));
    }
    co_await d_.wait(passInterval);
  }
}

asio::awaitable<void> VideoExpiryCoordinator::waitUntilNotRecording() {
  if (d_.isRecording == nullptr) co_return;
  if (d_.isRecording->value()) log_.info("A pass over the window videos is due; it waits for the recording to end");
  while (d_.isRecording->value()) {
    // Woken when the recording ends; the subscription goes with this wait.
    auto ended = std::make_shared<asio::steady_timer>(d_.executor, asio::steady_timer::time_point::max());
    auto executor = d_.executor;
    std::weak_ptr<asio::steady_timer> weak = ended;
    auto token = d_.isRecording->subscribe([executor, weak](const bool& recording) {
      if (recording) return;
      asio::post(executor, [weak] {
        if (auto timer = weak.lock()) timer->cancel();
      });
    });
    co_await ended->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<std::vector<std::int64_t>> VideoExpiryCoordinator::expireVideos() {
  std::vector<std::int64_t> deleted;
  const auto option = sonvelt::VideoExpiryPreferences::currentOption(*d_.defaults);
  const auto keptDays = sonvelt::days(option);
  if (!keptDays) co_return deleted;
  const platform::Date now = d_.now();
  auto database = d_.database;
  auto all = [database] { return database->getAllRecordings(); };
  const auto recordings = co_await platform::offload(std::move(all));

  // The checks that can change while this pass waits; asked again right before a deletion.
  auto inUse = [this](const fs::path& video) {
    return (d_.isRecordingActive && d_.isRecordingActive(video)) || db::VideoMuxActivity::shared().isMuxing(video);
  };
  for (const auto& recording : recordings) {
    if (!sonvelt::isExpired(option, recording.date, now)) continue;
    const fs::path video = db::PendingVideoMux::videoURL(recording.fileURL);
    if (!platform::isInside(video, d_.recordingsFolder)) continue;
    std::error_code error;
    // Only a file of our own: a link or anything else by that name is left alone.
    if (!fs::is_regular_file(fs::symlink_status(video, error))) continue;
    if (inUse(video)) {
      log_.info("The window video of recording {} is in use; it is kept until a later pass", recording.id);
      continue;
    }
    if (d_.isVideoBeingRead && co_await d_.isVideoBeingRead(recording.id)) {
      log_.info("The window video of recording {} is being read; it is kept until a later pass", recording.id);
      continue;
    }
    if (inUse(video)) continue;
    auto remove = [video] {
      std::error_code ec;
      fs::remove(video, ec);
      return ec;
    };
    if (const std::error_code failed = co_await platform::offload(std::move(remove))) {
      log_.error("The window video of recording {} could not be deleted: {}", recording.id,
                 platform::failure(std::system_error(failed)));
      continue;
    }
    deleted.push_back(recording.id);
    log_.info("Deleted the window video of recording {}, older than {} days", recording.id, pub(*keptDays));
    if (d_.center)
      d_.center->post(std::string(notifications::recordingVideoDidDelete),
                      {{std::string(notifications::recordingIdKey), recording.id}});
  }
  co_return deleted;
}

}  // namespace murmory::ui
