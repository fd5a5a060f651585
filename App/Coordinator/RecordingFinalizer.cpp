#include "App/Coordinator/RecordingFinalizer.h"
#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>

#include <deque>
#include <mutex>

#include "Database/PendingVideoMux.h"
#include "UI/LiveRecordingNotes.h"
#include "UI/ProcessingNotifications.h"
#include "Platform/Error.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

namespace {

std::string seconds(double value, int decimals) { return fmt::format("{:.{}f}", value, decimals); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using platform::describe;

}  // namespace

std::string_view name(FinalizeTrigger trigger) {
  switch (trigger) {
    case FinalizeTrigger::manual: return "manual";
    case FinalizeTrigger::meetingEnded: return "meetingEnded";
    case FinalizeTrigger::quit: return "quit";
    case FinalizeTrigger::recovery: return "recovery";
    case FinalizeTrigger::writeFailed: return "writeFailed";
  }
  return "manual";
}

MuxFailureKind classifyMuxFailure(std::exception_ptr error, bool isCancelled) {
  if (isCancelled) return MuxFailureKind::cancelled;
  try {
    std::rethrow_exception(error);
  } catch (const platform::ConcurrencyError& e) {
    if (e.code() == platform::ConcurrencyErrorCode::cancelled) return MuxFailureKind::cancelled;
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return MuxFailureKind::cancelled;
  } catch (const sonvelt::MuxerError& e) {
    if (e.code() == sonvelt::MuxerErrorCode::timedOut) return MuxFailureKind::slow;
  } catch (...) {
    // Not one of the kinds above: the held failure is decided on below.
  }
  return MuxFailureKind::failed;
}

std::shared_ptr<RecordingFinalizer> RecordingFinalizer::create(Dependencies dependencies) {
  return std::shared_ptr<RecordingFinalizer>(new RecordingFinalizer(std::move(dependencies)));
}

RecordingFinalizer::RecordingFinalizer(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      activity_(dependencies_.activity ? *dependencies_.activity : db::VideoMuxActivity::shared()) {
  if (!dependencies_.executor) dependencies_.executor = platform::mainContext().get_executor();
  if (!dependencies_.autoTranscribe) dependencies_.autoTranscribe = [] { return true; };
}

asio::awaitable<std::optional<std::int64_t>> RecordingFinalizer::finalize(CapturedRecording capture,
                                                                          FinalizeTrigger trigger, MuxPolicy policy) {
  const auto started = std::chrono::steady_clock::now();
  struct PendingVideo {
    std::filesystem::path url;
    double lead = 0;
  };
  std::optional<PendingVideo> pending;
  if (capture.videoURL) {
    double lead = capture.audioLeadTime.value_or(0.0);
    try {
      dependencies_.muxer->markPending(*capture.videoURL, lead);
      pending = PendingVideo{*capture.videoURL, lead};
    } catch (const std::exception& e) {
      log_.error("Finalize: couldn't mark {} pending, so it isn't muxed: {}", capture.videoURL->filename().string(),
                 platform::failure(e));
    }
  }

  // A row is a promise that its movie plays: none for a movie that is not there.
  {
    auto look = [url = capture.audioURL] {
      std::error_code error;
      return std::filesystem::is_regular_file(url, error);
    };
    const bool present = co_await platform::offload(platform::recordingPool(), std::move(look));
    if (!present) {
      log_.error("Finalize: recording not saved (trigger {}): its movie is gone ({})", pub(name(trigger)),
                 capture.audioURL.filename().string());
      dependencies_.notifier->recordingMovieLost(capture.audioURL);
      if (!capture.notes.empty()) ui::LiveRecordingNotes::discardImages(capture.notes);
      co_return std::nullopt;
    }
  }
  std::optional<std::int64_t> saved;
  std::string failure;
  {
    auto rows = dependencies_.rows;
    const std::string title = capture.audioURL.stem().string();
    auto save = [rows, title, capture] {
      return rows->saveRecording(title, capture.date, capture.duration, capture.audioURL, capture.fileSize,
                                 capture.appName, capture.meetingPlatform, capture.audioLeadTime);
    };
    try {
      saved = co_await platform::offload(platform::recordingPool(), std::move(save));
    } catch (const std::exception& e) {
      failure = platform::failure(e).text;
    }
  }
  if (!saved) {
    log_.error("Finalize: recording not saved (trigger {}): {}", pub(name(trigger)), pub(failure));
    dependencies_.notifier->recordingDidNotSave(capture.audioURL, failure);
    if (!capture.notes.empty()) {
      log_.error("{} notes dropped: the recording wasn't saved", capture.notes.size());
      ui::LiveRecordingNotes::discardImages(capture.notes);
    }
    co_return std::nullopt;
  }
  const std::int64_t id = *saved;
  co_await saveDetails(capture, id);

  if (pending && policy.kind != MuxPolicy::Kind::deferToRecovery) activity_.begin(id, pending->url);
  log_.info("Finalize: recording {} saved before mux (trigger {}, video {}, {}s after stop)", id, pub(name(trigger)),
            pub(std::string(pending ? "pending" : "none")), pub(seconds(secondsSince(started), 2)));
  dependencies_.notifier->recordingDidSave(id);

  if (!pending) {
    co_await queueTranscriptionIfOn(id, capture.audioURL, trigger);
    co_return id;
  }
  switch (policy.kind) {
    case MuxPolicy::Kind::full:
      startMux(id, pending->url, capture.audioURL, pending->lead, trigger, std::nullopt);
      break;
    case MuxPolicy::Kind::withinBudget:
      startMux(id, pending->url, capture.audioURL, pending->lead, trigger, std::nullopt);
      co_await drain(policy.deadline);
      break;
    case MuxPolicy::Kind::deferToRecovery:
      log_.info("Finalize: mux of recording {} left to launch recovery", id);
      break;
  }
  co_return id;
}

asio::awaitable<void> RecordingFinalizer::saveDetails(const CapturedRecording& capture, std::int64_t recordingId) {
  auto rows = dependencies_.rows;
  if (capture.roster) {
    auto record = capture.roster->databaseRecord();
    auto save = [rows, recordingId, record] { rows->saveMeetingRoster(recordingId, record); };
    try {
      co_await platform::offload(platform::recordingPool(), std::move(save));
    } catch (const std::exception& e) {
      rosterLog_.error("Couldn't save the roster for recording {}: {}", recordingId, platform::failure(e));
    }
  }
  if (capture.calendarEvent) {
    auto event = *capture.calendarEvent;
    auto save = [rows, recordingId, event] { rows->saveCalendarEvent(recordingId, event); };
    try {
      co_await platform::offload(platform::recordingPool(), std::move(save));
    } catch (const std::exception& e) {
      log_.error("Couldn't save the calendar event for recording {}: {}", recordingId, platform::failure(e));
    }
  }
  if (!capture.notes.empty()) {
    auto notes = capture.notes;
    auto save = [rows, recordingId, notes] { rows->saveNotes(notes, recordingId); };
    try {
      co_await platform::offload(platform::recordingPool(), std::move(save));
      log_.info("Saved {} notes for recording {}", capture.notes.size(), recordingId);
    } catch (const std::exception& e) {
      log_.error("Couldn't save {} notes for recording {}: {}", capture.notes.size(), recordingId,
                 platform::failure(e));
      ui::LiveRecordingNotes::discardImages(capture.notes);
    }
  }
}

void RecordingFinalizer::startMux(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                  const std::filesystem::path& audioURL, double lead, FinalizeTrigger trigger,
                                  std::optional<std::int64_t> recoveryTicket) {
  activity_.begin(recordingId, videoURL);
  dependencies_.notifier->videoProcessingStarted(recordingId);
  auto cancelled = std::make_shared<bool>(false);
  auto done = std::make_shared<Latch>(dependencies_.executor);
  std::weak_ptr<RecordingFinalizer> weak = weak_from_this();
  auto executor = dependencies_.executor;
  auto body = [weak, recordingId, videoURL, audioURL, lead, trigger, recoveryTicket, cancelled,
               executor]() -> asio::awaitable<void> {
    if (recoveryTicket) {
      for (;;) {
        auto self = weak.lock();
        if (*cancelled || !self || !self->hasEarlierRecoveryMux(*recoveryTicket)) break;
        self.reset();
        asio::steady_timer timer(executor, recoveryPollInterval);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
    }
    auto self = weak.lock();
    if (!self) co_return;
    co_await self->runMux(recordingId, videoURL, audioURL, lead, trigger, cancelled);
  };
  auto onDone = [done](std::exception_ptr) { done->open(); };
  // In the table before the task starts: a mux that ends at once settles (removes it) inside spawn.
  inFlight_[recordingId] = InFlight{platform::Task(), videoURL, recoveryTicket, cancelled, done};
  auto task = platform::Task::spawn(dependencies_.executor, std::move(body), std::move(onDone));
  if (auto it = inFlight_.find(recordingId); it != inFlight_.end() && it->second.done == done) it->second.task = task;
}

asio::awaitable<void> RecordingFinalizer::runMux(std::int64_t recordingId, std::filesystem::path videoURL,
                                                 std::filesystem::path audioURL, double lead, FinalizeTrigger trigger,
                                                 std::shared_ptr<bool> cancelled) {
  auto self = shared_from_this();  // the settling below runs whatever happens to the owner meanwhile
  const auto started = std::chrono::steady_clock::now();
  log_.info("Finalize: mux started for recording {} (trigger {}, lead {}s)", recordingId, pub(name(trigger)),
            pub(seconds(lead, 3)));
  std::exception_ptr error;
  if (*cancelled) {
    error = std::make_exception_ptr(platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "cancelled"));
  } else {
    try {
      co_await dependencies_.muxer->muxInPlace(videoURL, audioURL, lead);
    } catch (...) {
      error = std::current_exception();
    }
  }
  bool handOn = true;
  std::string_view outcome = ui::VideoFinalizeOutcome::muxed;
  const std::string took = seconds(secondsSince(started), 1);
  if (!error) {
    log_.info("Finalize: mux finished for recording {} in {}s", recordingId, pub(took));
  } else {
    outcome = ui::VideoFinalizeOutcome::deferred;
    switch (classifyMuxFailure(error, *cancelled)) {
      case MuxFailureKind::cancelled:
        handOn = false;
        log_.info("Finalize: mux stopped for recording {} after {}s; the video stays pending", recordingId, pub(took));
        break;
      case MuxFailureKind::slow: {
        auto count = db::PendingVideoMux::recordSlowAttempt(videoURL).value_or(-1);
        log_.error(
            "Finalize: mux ran out of time for recording {} after {}s while still progressing (slow attempts {}); the "
            "video plays with its audio beside it, recovery retries: {}",
            recordingId, pub(took), count, platform::failure(error));
        break;
      }
      case MuxFailureKind::failed: {
        auto count = db::PendingVideoMux::recordFailedAttempt(videoURL).value_or(-1);
        log_.error(
            "Finalize: mux failed for recording {} after {}s (failed attempts {}); the video plays with its audio "
            "beside it, recovery retries: {}",
            recordingId, pub(took), count, platform::failure(error));
        break;
      }
    }
  }

  inFlight_.erase(recordingId);
  activity_.end(recordingId);
  const bool wasDeleted = deleted_.erase(recordingId) > 0;
  std::error_code ec;
  if (!wasDeleted && std::filesystem::exists(audioURL, ec)) {
    dependencies_.notifier->videoProcessingCompleted(recordingId);
    dependencies_.notifier->videoDidFinalize(recordingId, outcome);
    if (handOn) {
      // A cancelled coroutine's later waits would end at once: the hand-off runs on regardless.
      co_await asio::this_coro::reset_cancellation_state();
      co_await dependencies_.transcriptions->releaseDeferredTranscription(recordingId);
      co_await queueTranscriptionIfOn(recordingId, audioURL, trigger);
    }
  } else if (wasDeleted) {
    if (std::filesystem::exists(videoURL, ec)) {
      std::filesystem::remove(videoURL, ec);
      log_.info("Finalize: recording {} was deleted during its mux; its video was removed", recordingId);
    }
    dependencies_.notifier->videoProcessingCompleted(recordingId);
  } else {
    // The audio may only be out of reach (renamed, its folder unmounted): the video is all that is
    // left of the window, so it keeps its pending mark for recovery.
    log_.error("Finalize: recording {} has no audio file now; its video stays pending", recordingId);
    dependencies_.notifier->videoProcessingCompleted(recordingId);
  }
}

bool RecordingFinalizer::hasEarlierRecoveryMux(std::int64_t ticket) const {
  for (const auto& [id, entry] : inFlight_)
    if (entry.recoveryTicket && *entry.recoveryTicket < ticket) return true;
  return false;
}

void RecordingFinalizer::finalizePendingVideo(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                              const std::filesystem::path& audioURL, double audioLeadTime) {
  if (inFlight_.contains(recordingId)) return;
  const auto ticket = ++nextRecoveryTicket_;
  startMux(recordingId, videoURL, audioURL, audioLeadTime, FinalizeTrigger::recovery, ticket);
}

void RecordingFinalizer::cancel(std::int64_t recordingId) {
  auto it = inFlight_.find(recordingId);
  if (it == inFlight_.end()) return;
  deleted_.insert(recordingId);
  *it->second.cancelled = true;
  it->second.task.cancel();
  log_.info("Finalize: mux of recording {} cancelled (deleted)", recordingId);
}

asio::awaitable<void> RecordingFinalizer::drain(std::chrono::system_clock::time_point deadline) {
  if (inFlight_.empty()) co_return;
  std::vector<InFlight> snapshot;
  for (const auto& [id, entry] : inFlight_) snapshot.push_back(entry);
  auto budget = std::max(deadline - std::chrono::system_clock::now(), std::chrono::system_clock::duration::zero());
  auto watchdog = std::make_shared<asio::steady_timer>(dependencies_.executor,
                                                       std::chrono::duration_cast<std::chrono::nanoseconds>(budget));
  auto self = shared_from_this();
  watchdog->async_wait([snapshot](std::error_code ec) {
    if (ec) return;  // the drain ended first
    for (const auto& entry : snapshot) {
      *entry.cancelled = true;
      platform::Task task = entry.task;
      task.cancel();
    }
  });
  for (const auto& entry : snapshot) co_await entry.done->wait();
  watchdog->cancel();
  if (std::chrono::system_clock::now() >= deadline)
    log_.info("Finalize: {} muxes stopped at the quit deadline; recovery finishes them at the next launch",
              snapshot.size());
}

std::set<std::filesystem::path> RecordingFinalizer::inFlightVideoURLs() const {
  std::set<std::filesystem::path> urls;
  for (const auto& [id, entry] : inFlight_) urls.insert(entry.videoURL.lexically_normal());
  return urls;
}

asio::awaitable<void> RecordingFinalizer::queueTranscriptionIfOn(std::int64_t recordingId,
                                                                 std::filesystem::path audioURL,
                                                                 FinalizeTrigger trigger) {
  if (trigger == FinalizeTrigger::recovery) co_return;
  if (!dependencies_.autoTranscribe()) {
    log_.info("Auto-transcribe is off; recording {} isn't transcribed", recordingId);
    co_return;
  }
  co_await dependencies_.transcriptions->queueTranscription(recordingId, audioURL);
}

// MARK: Live collaborators

std::int64_t DatabaseRecordingRowStore::saveRecording(const std::string& title, platform::Date date, double duration,
                                                      const std::filesystem::path& fileURL, std::int64_t fileSize,
                                                      const std::optional<std::string>& appName,
                                                      const std::optional<std::string>& meetingPlatform,
                                                      std::optional<double> audioLeadTime) {
  return database_->saveRecording(title, date, duration, fileURL, fileSize, appName, meetingPlatform, audioLeadTime,
                                  true);
}

void DatabaseRecordingRowStore::saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) {
  database_->saveMeetingRoster(recordingId, record, true);
}

void DatabaseRecordingRowStore::saveCalendarEvent(std::int64_t recordingId, const db::RecordingCalendarEvent& event) {
  database_->saveRecordingCalendarEvent(recordingId, event, true);
}

void DatabaseRecordingRowStore::saveNotes(const std::vector<db::NewRecordingNote>& notes, std::int64_t recordingId) {
  database_->saveRecordingNotes(notes, recordingId);
}

struct MediaMuxerVideoMuxing::Turns {
  struct Waiter {
    std::shared_ptr<asio::steady_timer> wake;
    bool handed = false;  // REQUIRES: mutex held
  };
  std::mutex mutex;
  bool taken = false;                          // REQUIRES: mutex held
  std::deque<std::shared_ptr<Waiter>> waiting;  // REQUIRES: mutex held

  // Completes once no other mux has the turn, after those that asked before; a cancelled caller
  // leaves the line at once, with ConcurrencyError(cancelled).
  asio::awaitable<void> take() {
    auto executor = co_await asio::this_coro::executor;
    auto waiter = std::make_shared<Waiter>();
    {
      std::lock_guard lock(mutex);
      if (!taken) {
        taken = true;
        co_return;
      }
      waiter->wake = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
      waiting.push_back(waiter);
    }
    for (;;) {
      auto wake = waiter->wake;
      co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
      bool handed;
      {
        std::lock_guard lock(mutex);
        handed = waiter->handed;
        if (!handed && cancelled) std::erase(waiting, waiter);
      }
      if (handed && !cancelled) co_return;
      if (handed) giveBack();
      if (cancelled) platform::throwCancelled();
    }
  }
  void giveBack() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        taken = false;
        return;
      }
      next = std::move(waiting.front());
      waiting.pop_front();
      next->handed = true;
    }
    // The timer is the waiter's executor's to touch.
    asio::post(next->wake->get_executor(), [wake = next->wake] { wake->cancel(); });
  }
};

MediaMuxerVideoMuxing::MediaMuxerVideoMuxing(std::shared_ptr<sonvelt::MediaMuxer> muxer)
    : muxer_(std::move(muxer)), turns_(std::make_shared<Turns>()) {}

void MediaMuxerVideoMuxing::markPending(const std::filesystem::path& videoURL, double audioLeadTime) {
  muxer_->storeAlignmentMetadata(audioLeadTime, videoURL);
}

asio::awaitable<void> MediaMuxerVideoMuxing::muxInPlace(std::filesystem::path videoURL, std::filesystem::path audioURL,
                                                        double audioLeadTime) {
  auto muxer = muxer_;
  auto turns = turns_;
  co_await turns->take();
  // Given back once the mux on its thread has ended (it goes with the work, which outlives a
  // caller cancelled meanwhile). That may be on a pool thread after the main loop has stopped, at a
  // quit: the post to the next waiter's executor is then queued and never run, which is safe
  // because the loop itself outlives every pool thread (main stops and joins the pools before it
  // returns, and ends the process without running destructors).
  struct GiveBack {
    std::shared_ptr<Turns> turns;
    ~GiveBack() { turns->giveBack(); }
  };
  auto turn = std::make_shared<GiveBack>(turns);
  auto mux = [muxer, turn, videoURL, audioURL, audioLeadTime](std::stop_token stop) {
    return muxer->muxInPlace(videoURL, audioURL, audioLeadTime, stop);
  };
  auto result = co_await platform::offload(platform::recordingPool(), std::move(mux));
  // The file name carries the meeting title: private, like every title.
  log_.info("Mux completed: {}, {}s, {} bytes", result.outputURL.filename().string(), result.duration,
            result.fileSize);
}

void NotificationFinalizeNotifier::recordingDidSave(std::int64_t recordingId) {
  center_.post(std::string(ui::notifications::recordingDidSave),
               {{std::string(ui::notifications::recordingIdKey), recordingId}});
}

void NotificationFinalizeNotifier::recordingDidNotSave(const std::filesystem::path& audioURL, const std::string& failure) {
  center_.post(std::string(ui::notifications::recordingDidNotSave),
               {{std::string(ui::notifications::audioURLKey), audioURL}, {std::string(ui::notifications::errorKey), failure}});
}

void NotificationFinalizeNotifier::recordingMovieLost(const std::filesystem::path& audioURL) {
  const std::string folder = audioURL.parent_path().string();
  center_.post(std::string(ui::notifications::recordingHadTrouble),
               {{"summary", std::string("Recording lost: its folder was removed")},
                {"body", "The recordings folder " + folder +
                             " was removed while Murmory recorded into it, and the recording could not be kept."},
                {"private", folder},
                {"status", "the last recording was lost: its folder " + folder + " was removed while it was recorded"}});
}

void NotificationFinalizeNotifier::videoDidFinalize(std::int64_t recordingId, std::string_view outcome) {
  center_.post(std::string(ui::notifications::recordingVideoDidFinalize),
               {{std::string(ui::notifications::recordingIdKey), recordingId},
                {std::string(ui::VideoFinalizeOutcome::userInfoKey), std::string(outcome)}});
}

void NotificationFinalizeNotifier::videoProcessingStarted(std::int64_t recordingId) {
  ui::postProcessingStarted(center_, recordingId, ui::ProcessingType::video, false);
}

void NotificationFinalizeNotifier::videoProcessingCompleted(std::int64_t recordingId) {
  ui::postProcessingCompleted(center_, recordingId, ui::ProcessingType::video, std::nullopt);
}

std::function<bool()> autoTranscribeSetting(platform::UserDefaults& defaults) {
  return [&defaults] {
    auto value = defaults.value("autoTranscribe");
    if (value && value->is_boolean()) return value->get<bool>();
    return true;
  };
}

}  // namespace murmory::app
