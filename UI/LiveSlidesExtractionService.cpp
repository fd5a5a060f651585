#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "UI/LiveSlidesExtractionService.h"

#include <asio.hpp>

#include <algorithm>
#include <set>

#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureLabeler.h"
#include "Platform/RecordingFiles.h"

namespace murmory::ui {

namespace fs = std::filesystem;

std::shared_ptr<LiveSlidesExtractionService> LiveSlidesExtractionService::make(Dependencies dependencies) {
  return std::shared_ptr<LiveSlidesExtractionService>(new LiveSlidesExtractionService(std::move(dependencies)));
}

std::shared_ptr<LiveSlidesExtractionService> LiveSlidesExtractionService::live(
    asio::any_io_executor executor, std::shared_ptr<db::DatabaseManager> database, fs::path recordingsFolder,
    std::function<void(std::int64_t)> extractionStored, ModelProvider captionModel, std::function<bool()> aiEnabled) {
  Dependencies d;
  if (captionModel) {
    d.labelScreenCaptures = [database, captionModel](std::int64_t id) -> asio::awaitable<std::int64_t> {
      auto asking = captionModel();
      const auto model = co_await std::move(asking);
      if (!model) co_return 0;
      const ai::ScreenCaptureLabeler labeler;
      auto labelling = ai::ScreenCaptures::label(id, *database, *model, labeler);
      co_return co_await std::move(labelling);
    };
  }
  d.executor = std::move(executor);
  d.job = std::make_shared<const ai::SlideExtractionJob>(ai::SlideExtractionJob::live(database));
  d.database = std::move(database);
  d.recordingsFolder = std::move(recordingsFolder);
  d.aiEnabled = std::move(aiEnabled);
  d.extractionStored = std::move(extractionStored);
  return make(std::move(d));
}

LiveSlidesExtractionService::LiveSlidesExtractionService(Dependencies dependencies)
    : d_(std::move(dependencies)), strand_(asio::make_strand(d_.executor)) {}

std::optional<fs::path> LiveSlidesExtractionService::videoFile(const fs::path& audioFile, const fs::path& recordingsFolder) {
  return platform::recordingVideoInside(audioFile, recordingsFolder);
}

void LiveSlidesExtractionService::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // Settles swaps a crash interrupted and removes the pictures of deleted recordings. Nothing is
  // queued to run yet, and with no list of recordings nothing is removed.
  std::optional<std::set<std::int64_t>> existing;
  try {
    existing = d_.database->existingRecordingIds();
  } catch (const std::exception&) {
    ai::SlidesLog::logger().error("Slides: the recordings couldn't be listed, pictures are not swept");
  }
  if (existing) {
    auto database = d_.database;
    const ai::SlideImageStore::StoredUpdate stored = [database](std::int64_t id) -> std::optional<platform::Date> {
      const auto state = database->slideExtractionState(id);
      if (!state) return std::nullopt;
      return state->updatedAt;
    };
    const auto removed = d_.job->imageStore.sweepOrphans(*existing, stored) +
                         d_.job->screenImageStore.sweepOrphans(*existing, stored);
    if (removed > 0) ai::SlidesLog::logger().info("Slides: removed {} picture folders of deleted recordings", removed);
  }
  {
    std::lock_guard lock(mutex_);
    swept_ = true;
  }
  startNext();
}

void LiveSlidesExtractionService::extract(std::int64_t recordingId, bool force) {
  {
    std::lock_guard lock(mutex_);
    const auto queued = std::find_if(queue_.begin(), queue_.end(),
                                     [&](const Request& r) { return r.recordingId == recordingId; });
    if (queued != queue_.end()) {
      queued->force = queued->force || force;
      return;
    }
    // A running extraction already reads the current video; only a forced request runs again.
    if (running_ == recordingId && !force) return;
    queue_.push_back({recordingId, force});
  }
  startNext();
}

void LiveSlidesExtractionService::forget(std::int64_t recordingId) {
  {
    std::unique_lock lock(mutex_);
    std::erase_if(queue_, [&](const Request& r) { return r.recordingId == recordingId; });
    if (running_ == recordingId) {
      // Its task may not be stored yet (startNext spawns outside the lock): it is cancelled as
      // soon as it is.
      cancelRunning_ = true;
      task_.cancel();
      changed_.wait(lock, [&] { return running_ != recordingId; });
    }
    changed_.notify_all();
  }
  d_.job->imageStore.deleteImages(recordingId);
  d_.job->screenImageStore.deleteImages(recordingId);
}

void LiveSlidesExtractionService::waitForSlideExtraction(std::int64_t recordingId, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return !busyLocked(recordingId); });
}

bool LiveSlidesExtractionService::isReading(std::int64_t recordingId) const {
  std::lock_guard lock(mutex_);
  return running_ == recordingId;
}

bool LiveSlidesExtractionService::busyLocked(std::int64_t recordingId) const {
  return running_ == recordingId || std::any_of(queue_.begin(), queue_.end(), [&](const Request& r) {
           return r.recordingId == recordingId;
         });
}

void LiveSlidesExtractionService::startNext() {
  Request next{};
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!swept_ || running_ || queue_.empty()) return;
    next = queue_.front();
    queue_.pop_front();
    running_ = next.recordingId;
    cancelRunning_ = false;
    generation = ++startedRuns_;
  }
  // Spawned outside the lock: the task and its completion take it.
  std::weak_ptr<LiveSlidesExtractionService> weak = weak_from_this();
  auto self = shared_from_this();
  auto task = platform::Task::spawn(
      strand_, [self, next]() -> asio::awaitable<void> { return self->perform(next); },
      [weak](std::exception_ptr) {
        auto service = weak.lock();
        if (!service) return;
        {
          std::lock_guard lock(service->mutex_);
          service->running_.reset();
          service->changed_.notify_all();
        }
        service->startNext();
      });
  std::lock_guard lock(mutex_);
  // A quick task may have ended and the next one started meanwhile: that one's handle stays.
  if (generation != startedRuns_) return;
  task_ = task;
  if (cancelRunning_) task_.cancel();
}

void LiveSlidesExtractionService::rerankAndLabel(std::int64_t recordingId) {
  try {
    ai::ScreenCaptures::rerank(recordingId, *d_.database, d_.job->screenConfiguration);
  } catch (const std::exception&) {
    ai::SlidesLog::logger().error("Slides: recording {} key screens couldn't be ranked again", recordingId);
  }
  queueLabelling({recordingId});
}

void LiveSlidesExtractionService::labelNewest(std::int64_t count) {
  std::vector<std::int64_t> chosen;
  try {
    const auto withScreens = d_.database->recordingIdsWithScreenCaptures();
    for (auto id = withScreens.rbegin(); id != withScreens.rend() && static_cast<std::int64_t>(chosen.size()) < count;
         ++id) {
      const auto captures = d_.database->screenCaptures(*id);
      const bool waiting = std::any_of(captures.begin(), captures.end(), [](const auto& c) {
        return c.featured() && (!c.label() || c.label()->empty());
      });
      if (waiting) chosen.push_back(*id);
    }
  } catch (const std::exception&) {
    ai::SlidesLog::logger().error("Slides: the key screens waiting for captions couldn't be read");
    return;
  }
  queueLabelling(chosen);
}

void LiveSlidesExtractionService::queueLabelling(const std::vector<std::int64_t>& recordingIds) {
  if (!d_.labelScreenCaptures || (d_.aiEnabled && !d_.aiEnabled())) return;
  {
    std::lock_guard lock(mutex_);
    for (const auto id : recordingIds)
      if (std::find(labelQueue_.begin(), labelQueue_.end(), id) == labelQueue_.end()) labelQueue_.push_back(id);
    if (labelling_ || labelQueue_.empty()) return;
    labelling_ = true;
  }
  // Spawned outside the lock, which the captioning loop takes; it runs until the queue is empty.
  auto self = shared_from_this();
  platform::Task::spawn(strand_, [self]() -> asio::awaitable<void> {
    for (;;) {
      std::int64_t id = 0;
      {
        std::lock_guard lock(self->mutex_);
        if (self->labelQueue_.empty()) {
          self->labelling_ = false;
          co_return;
        }
        id = self->labelQueue_.front();
        self->labelQueue_.pop_front();
      }
      try {
        auto labelling = self->d_.labelScreenCaptures(id);
        co_await std::move(labelling);
      } catch (const std::exception&) {
        ai::SlidesLog::logger().error("Slides: recording {} key screens couldn't be captioned", id);
      }
    }
  });
}

asio::awaitable<void> LiveSlidesExtractionService::perform(Request request) {
  auto& log = ai::SlidesLog::logger();
  const auto id = request.recordingId;
  auto database = d_.database;
  const auto folder = d_.recordingsFolder;
  auto locate = [database, id, folder]() -> std::optional<fs::path> {
    try {
      return videoFile(database->getRecording(id).fileURL, folder);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  const auto video = co_await platform::offload(std::move(locate));
  if (!video) {
    log.info("Slides: recording {} has no video in the recordings folder", id);
    co_return;
  }
  std::optional<ai::SlideExtractionOutcome> outcome;
  try {
    auto running = d_.job->run(id, *video, request.force);
    outcome = co_await std::move(running);
  } catch (const std::exception&) {
    // The job has logged and recorded its failure; a cancellation keeps the earlier result.
  }
  if (!outcome) co_return;
  using Case = ai::SlideExtractionOutcome::Case;
  if (outcome->which != Case::extracted && outcome->which != Case::noSlides) co_return;
  if (d_.labelScreenCaptures && (!d_.aiEnabled || d_.aiEnabled())) {
    try {
      auto labelling = d_.labelScreenCaptures(id);
      co_await std::move(labelling);
    } catch (const std::exception&) {
      log.error("Slides: recording {} key screens couldn't be captioned", id);
    }
  }
  if (d_.extractionStored) d_.extractionStored(id);
}

}  // namespace murmory::ui
