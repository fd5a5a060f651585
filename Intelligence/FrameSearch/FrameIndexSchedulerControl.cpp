// Pause conditions and resume timing, stopping jobs and waiting for their end, waits for remote
// videos, the automatic-indexing switch, shutdown, pause reports and library sweeps.
#include "Intelligence/FrameSearch/FrameIndexSchedulerState.h"

#include <unordered_map>

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
using scheduler::log;
using Phase = db::FrameIndexPhase;

// ---- pause conditions

asio::awaitable<void> FrameIndexScheduler::setCondition(FrameIndexPauseReason reason, bool active) {
  auto body = [this, reason, active]() -> asio::awaitable<void> {
    if (s_->isShutDown) co_return;
    if (active) {
      if (!s_->conditions.insert(reason).second) co_return;
      if (s_->activeJob && !s_->activeJob->runFinished) s_->activeJob->token->stop(FrameIndexStopReason::paused(reason));
      log().info("Indexing paused: {}", pub(std::string(rawValue(reason))));
      publishPause();
      co_return;
    }
    if (!s_->conditions.erase(reason)) co_return;
    const bool coolDown = reason == FrameIndexPauseReason::thermal || reason == FrameIndexPauseReason::memoryPressure;
    const double delay = coolDown ? d_.configuration.coolDownResumeDelay : d_.configuration.shortResumeDelay;
    s_->resumeNotBefore = std::max(s_->resumeNotBefore, scheduler::later(schedulerTime(), delay));
    log().info("Indexing pause over: {}, resuming after {} s", pub(std::string(rawValue(reason))),
               pub(scheduler::wholeSeconds(delay)));
    publishPause();
    kickDrain();
  };
  co_await onStrand(body());
}

void FrameIndexScheduler::publishPause() {
  const auto shown = shownPause();
  if (shown == s_->reportedPause) return;
  s_->reportedPause = shown;
  d_.emit(FrameSearchEvent::pauseChanged(shown));
  if (s_->isShutDown) return;
  std::optional<std::int64_t> running;
  if (s_->activeJob && !s_->activeJob->runFinished) running = s_->activeJob->entry.recordingId;
  // The queue is ordered by recording id already, and only full entries pass.
  for (const auto& [key, e] : s_->queue) {
    if (e.kind != FrameIndexJobKind::full) continue;
    if (e.origin != FrameIndexOrigin::userRequested && e.indexWasReady) continue;
    if (s_->downloads.count(e.recordingId) || s_->failures.count(e.recordingId) || running == e.recordingId) continue;
    const auto status = shown && e.journalFraction ? FrameIndexStatus::indexing(*e.journalFraction, shown)
                                                   : FrameIndexStatus::queued(shown);
    emitStatus(e.recordingId, status);
  }
  if (running && s_->activeJob->entry.kind == FrameIndexJobKind::full) {
    auto& progress = *s_->activeJob->progress;
    std::lock_guard lock(progress.lock);
    progress.pause = shown;
    if (!progress.ended) emitStatus(*running, FrameIndexStatus::indexing(progress.fraction, shown));
  }
}

// ---- stopping jobs and waiting for their end

void FrameIndexScheduler::stopRunningJob(FrameIndexStopReason reason) {
  s_->activeJob->dropOnEnd = true;
  s_->activeJob->token->stop(reason);
}

bool FrameIndexScheduler::stopActiveJob(std::int64_t recordingId, FrameIndexStopReason reason) {
  if (!s_->activeJob || s_->activeJob->entry.recordingId != recordingId) return false;
  stopRunningJob(reason);
  return !s_->activeJob->runFinished;
}

std::set<std::int64_t> FrameIndexScheduler::stopAutomaticWork() {
  std::set<std::int64_t> touched;
  for (auto it = s_->queue.begin(); it != s_->queue.end();) {
    if (it->second.origin != FrameIndexOrigin::userRequested) {
      touched.insert(it->first.first);
      it = s_->queue.erase(it);
    } else {
      ++it;
    }
  }
  if (s_->activeJob && s_->activeJob->entry.origin != FrameIndexOrigin::userRequested) {
    stopRunningJob(FrameIndexStopReason::disabled());
    touched.insert(s_->activeJob->entry.recordingId);
  }
  cancelNap();
  publishQueueCount();
  return touched;
}

std::set<std::int64_t> FrameIndexScheduler::stopEverything(FrameIndexStopReason reason) {
  std::set<std::int64_t> touched;
  for (const auto& [key, entry] : s_->queue) touched.insert(key.first);
  s_->queue.clear();
  for (auto& [id, wait] : s_->downloads) {
    wait.task->emit(asio::cancellation_type::terminal);
    touched.insert(id);
  }
  s_->downloads.clear();
  if (s_->activeJob) {
    stopRunningJob(reason);
    touched.insert(s_->activeJob->entry.recordingId);
  }
  cancelNap();
  publishQueueCount();
  return touched;
}

asio::awaitable<bool> FrameIndexScheduler::waitForRunningJobToEnd(double timeout) {
  if (!s_->activeJob || s_->activeJob->runFinished) co_return true;
  if (!(timeout > 0)) co_return false;
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return false;
  const auto id = ++s_->nextWaiterID;
  auto waiter = std::make_shared<SchedulerWaiter>();
  waiter->timer = std::make_shared<asio::cancellation_signal>();
  auto self = shared_from_this();
  auto initiation = [this, self, id, waiter, timeout](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Handler = decltype(handler);
    using Work = decltype(work);
    struct Pending {
      Handler handler;
      Work work;
    };
    auto pending = std::make_shared<std::optional<Pending>>(Pending{std::move(handler), std::move(work)});
    // The caller's cancellation gives the wait up; it reaches the scheduler through its strand.
    if (slot.is_connected()) {
      slot.assign([self, id](asio::cancellation_type) {
        asio::post(self->strand_, [self, id] { self->giveUpJobEndWait(id); });
      });
    }
    waiter->resume = [pending, slot]() mutable {
      if (!*pending) return;
      auto p = std::move(**pending);
      pending->reset();
      auto target = p.work;
      asio::post(target, [h = std::move(p.handler), w = std::move(p.work), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(h)();
      });
    };
    s_->jobEndWaiters[id] = waiter;
    std::weak_ptr<FrameIndexScheduler> weak = self;
    auto sleep = d_.sleep;
    // The timer keeps its own signal: a wait given up drops the waiter while the timer still ends.
    auto timer = [weak, sleep, id, timeout, signal = waiter->timer]() -> asio::awaitable<void> {
      try {
        co_await sleep(scheduler::boundedWait(timeout));
      } catch (...) {
        co_return;
      }
      if (auto scheduler = weak.lock()) scheduler->giveUpJobEndWait(id);
    };
    platform::spawn(strand_, std::move(timer), asio::bind_cancellation_slot(waiter->timer->slot(), asio::detached));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
  co_return s_->jobEndWaitsGivenUp.erase(id) == 0;
}

void FrameIndexScheduler::giveUpJobEndWait(std::int64_t id) {
  const auto found = s_->jobEndWaiters.find(id);
  if (found == s_->jobEndWaiters.end()) return;
  auto waiter = found->second;
  s_->jobEndWaiters.erase(found);
  waiter->timer->emit(asio::cancellation_type::terminal);
  s_->jobEndWaitsGivenUp.insert(id);
  waiter->resume();
}

void FrameIndexScheduler::endJobWaits() {
  auto waiters = std::exchange(s_->jobEndWaiters, {});
  for (auto& [id, waiter] : waiters) {
    waiter->timer->emit(asio::cancellation_type::terminal);
    waiter->resume();
  }
}

asio::awaitable<void> FrameIndexScheduler::waitForEmbedderRelease(double timeout) {
  auto body = [this, timeout]() -> asio::awaitable<void> {
    const bool ended = co_await waitForRunningJobToEnd(timeout);
    auto state = co_await asio::this_coro::cancellation_state;
    if (!ended && state.cancelled() == asio::cancellation_type::none)
      log().error("The indexing job didn't let go of its model within {} s", pub(fmt::format("{:.1f}", timeout)));
  };
  co_await onStrand(body());
}

// ---- remote videos

void FrameIndexScheduler::beginDownload(std::int64_t recordingId, const std::filesystem::path& videoURL,
                                        FrameIndexJobKind kind, bool reset) {
  if (auto wait = s_->downloads.find(recordingId); wait != s_->downloads.end()) {
    wait->second.reset = wait->second.reset || reset;
    return;
  }
  try {
    d_.inspector->startDownload(videoURL);
  } catch (...) {
    log().error("Recording {}: the video download couldn't start ({})", recordingId,
                pub(FrameSearchLog::domainAndCode(std::current_exception())));
    const FrameIndexFailure failure{FrameIndexFailure::Kind::videoDownloadFailed, true};
    s_->failures[recordingId] = failure;
    emitStatus(recordingId, FrameIndexStatus::failed(failure));
    return;
  }
  const auto id = ++s_->nextDownloadID;
  auto signal = std::make_shared<asio::cancellation_signal>();
  s_->downloads[recordingId] = SchedulerDownloadWait{id, signal, kind, reset};
  s_->failures.erase(recordingId);
  log().info("Recording {}: downloading its video from iCloud", recordingId);
  emitStatus(recordingId, FrameIndexStatus::downloadingVideo());
  spawnOnStrand([this, recordingId, id]() -> asio::awaitable<void> { co_await awaitDownload(recordingId, id); }, signal);
}

asio::awaitable<void> FrameIndexScheduler::awaitDownload(std::int64_t recordingId, std::uint64_t waitID) {
  auto current = [this, recordingId, waitID] {
    const auto wait = s_->downloads.find(recordingId);
    return wait != s_->downloads.end() && wait->second.id == waitID;
  };
  const double step = std::max(d_.configuration.iCloudPollInterval, 0.1);
  const double limit = d_.configuration.iCloudDownloadTimeout;
  double waited = 0, total = 0;
  std::optional<db::Recording> arrived;
  if (limit > 0) {
    for (;;) {
      try {
        co_await d_.sleep(scheduler::boundedWait(step));
      } catch (...) {
        co_return;
      }
      if (!current()) co_return;
      std::optional<db::Recording> recording;
      bool gone = false;
      try {
        auto db = d_.database;
        auto read = [db, recordingId] { return db->getRecording(recordingId); };
        recording = co_await database(std::move(read));
      } catch (...) {
        gone = scheduler::isNotFound(std::current_exception());
      }
      if (gone) {
        if (current()) s_->downloads.erase(recordingId);
        co_return;
      }
      if (!current()) co_return;
      if (recording && videoState(*recording).kind == VideoFileState::Kind::local) {
        arrived = recording;
        break;
      }
      total = waited + step;
      if (total >= limit) break;
      waited = total;
    }
  }
  if (!current()) co_return;
  const auto wait = s_->downloads.at(recordingId);
  s_->downloads.erase(recordingId);
  if (!arrived) {
    const FrameIndexFailure failure{FrameIndexFailure::Kind::videoDownloadFailed, true};
    s_->failures[recordingId] = failure;
    log().error("Recording {}: its video didn't arrive from iCloud within {} s", recordingId, pub(scheduler::wholeSeconds(total)));
    emitStatus(recordingId, FrameIndexStatus::failed(failure));
    co_return;
  }
  if (s_->isShutDown) co_return;
  log().info("Recording {}: its video is here after {} s", recordingId, pub(scheduler::wholeSeconds(waited + step)));
  Entry e;
  e.recordingId = recordingId;
  e.kind = wait.kind;
  e.reset = wait.reset;
  e.origin = FrameIndexOrigin::userRequested;
  e.allowICloudDownload = true;
  e.date = arrived->date;
  e.group = FrameIndexPlanner::groupOf(e.origin, e.kind, e.reset);
  e.attemptLimit = static_cast<int>(std::clamp<std::int64_t>(d_.configuration.maxJobAttempts, 1, 1 << 20));
  insert(e);
  publishQueueCount();
  kickDrain();
  co_await reportStatus(recordingId);
}

// ---- the automatic-indexing switch and shutdown

asio::awaitable<void> FrameIndexScheduler::setAutoIndexing(bool on) {
  auto body = [this, on]() -> asio::awaitable<void> {
    if (s_->isShutDown || on == s_->autoIndexing) co_return;
    s_->autoIndexing = on;
    log().info("Automatic video indexing turned {}", pub(std::string(on ? "on" : "off")));
    std::set<std::int64_t> report(s_->reportedRecordings.begin(), s_->reportedRecordings.end());
    if (!on) {
      const auto touched = stopAutomaticWork();
      report.insert(touched.begin(), touched.end());
    }
    for (auto id : report) co_await reportStatus(id);
    // The launch sweep takes its place in the chain of sweeps like any other request.
    if (on) co_await runSweep(FrameIndexSweep::launch);
  };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::shutdown() {
  auto body = [this]() -> asio::awaitable<void> {
    if (s_->isShutDown) co_return;
    s_->isShutDown = true;
    stopEverything(FrameIndexStopReason::shuttingDown());
    const bool ended = co_await waitForRunningJobToEnd(3);
    log().info("Video indexing shut down{}", pub(std::string(ended ? "" : "; the running job didn't stop in time")));
  };
  co_await onStrand(body());
}

// ---- library sweeps

asio::awaitable<void> FrameIndexScheduler::runSweep(FrameIndexSweep sweep) {
  auto body = [this, sweep]() -> asio::awaitable<void> {
    auto previous = s_->sweepTail;
    auto link = std::make_shared<SchedulerSweepLink>();
    s_->sweepTail = link;
    if (previous && !previous->done) {
      auto waitFor = [previous](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        previous->waiting.push_back([shared, work]() mutable {
          asio::post(work, [shared]() mutable { std::move(*shared)(); });
        });
      };
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(waitFor), asio::use_awaitable);
    }
    co_await performSweep(sweep);
    link->done = true;
    for (auto& resume : std::exchange(link->waiting, {})) resume();
  };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::performSweep(FrameIndexSweep sweep) {
  const std::string name(logName(sweep));
  if (s_->isShutDown) co_return;
  if (sweep == FrameIndexSweep::launch && !s_->autoIndexing) {
    log().debug("The launch sweep didn't run: automatic indexing is off");
    co_return;
  }
  const auto model = d_.embedders->currentModelID();
  std::set<std::int64_t> refresh;
  std::vector<db::FrameIndexState> rows;
  std::vector<db::Recording> recordings;
  std::exception_ptr error;
  auto db = d_.database;
  if (sweep == FrameIndexSweep::rebuildAll) {
    refresh = stopEverything(FrameIndexStopReason::cancelledByUser());
    co_await waitForRunningJobToEnd(3);
    if (s_->isShutDown) co_return;
    try {
      auto read = [db] { return db->allFrameIndexStates(); };
      rows = co_await database(std::move(read));
      for (const auto& row : rows) refresh.insert(row.recordingId);
      auto erase = [db] { db->deleteAllFrameIndexes(); };
      co_await database(std::move(erase));
      s_->failures.clear();
      refresh.insert(s_->reportedRecordings.begin(), s_->reportedRecordings.end());
      rows.clear();
      auto all = [db] { return db->getAllRecordings(); };
      recordings = co_await database(std::move(all));
    } catch (...) {
      error = std::current_exception();
    }
  } else {
    try {
      if (model) {
        auto drop = [db, model] { db->deleteFrameVectorsEverywhere(model); };
        co_await database(std::move(drop));
      }
      auto read = [db] { return std::make_pair(db->allFrameIndexStates(), db->getAllRecordings()); };
      auto both = co_await database(std::move(read));
      rows = std::move(both.first);
      recordings = std::move(both.second);
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    log().error("The {} sweep couldn't read the library ({})", pub(name), pub(FrameSearchLog::domainAndCode(error)));
    for (auto id : refresh) co_await reportStatus(id);
    co_return;
  }
  if (s_->isShutDown) co_return;
  if (sweep == FrameIndexSweep::visualCatchUp) refresh.insert(s_->reportedRecordings.begin(), s_->reportedRecordings.end());
  if (sweep == FrameIndexSweep::launch && !s_->autoIndexing) co_return;
  std::unordered_map<std::int64_t, VideoFileState> videos;
  std::unordered_map<std::int64_t, platform::Date> dates;
  std::vector<FrameIndexPlanner::Recording> library;
  for (const auto& r : recordings) {
    videos[r.id] = videoState(r);
    dates[r.id] = r.date;
    library.push_back({r.id, r.date});
  }
  std::unordered_map<std::int64_t, const db::FrameIndexState*> byId;
  for (const auto& row : rows) byId.emplace(row.recordingId, &row);
  std::set<std::int64_t> failed;
  for (const auto& [id, failure] : s_->failures) failed.insert(id);
  const auto plan = FrameIndexPlanner::plan(sweep, rows, library, videos, failed, model, d_.configuration, d_.now());
  const bool modelUnchanged = d_.embedders->currentModelID() == model;
  std::set<std::int64_t> planned;
  for (const auto& job : plan.jobs) {
    planned.insert(job.recordingId);
    if (job.kind == FrameIndexJobKind::visualOnly && !modelUnchanged) continue;
    s_->failures.erase(job.recordingId);
    Entry e;
    e.recordingId = job.recordingId;
    e.kind = job.kind;
    e.origin = job.origin;
    e.reset = job.reset;
    e.date = dates.count(job.recordingId) ? dates[job.recordingId] : platform::Date{};
    e.group = FrameIndexPlanner::groupOf(job.origin, job.kind, job.reset);
    e.failedAttempts = job.failedAttempts;
    e.attemptLimit = job.attemptLimit;
    const auto row = byId.find(job.recordingId);
    const std::optional<db::FrameIndexState> stored =
        row != byId.end() ? std::optional<db::FrameIndexState>(*row->second) : std::nullopt;
    if (job.kind == FrameIndexJobKind::full && !job.reset) e.journalFraction = journalFraction(stored);
    e.indexWasReady = stored && stored->phase == Phase::ready;
    insert(e);
  }
  for (auto id : planned) {
    const auto row = byId.find(id);
    const std::optional<db::FrameIndexState> stored =
        row != byId.end() ? std::optional<db::FrameIndexState>(*row->second) : std::nullopt;
    emitStatus(id, describe(id, stored, videos.count(id) ? videos[id] : VideoFileState{}));
  }
  publishQueueCount();
  log().info("The {} sweep queued {} jobs over {} recordings", pub(name), plan.jobs.size(), recordings.size());
  if (plan.skippedCount() >= 1) {
    std::string list;
    for (auto skip : FrameIndexPlanner::allSkips) {
      const auto count = plan.skipped.find(skip);
      if (count == plan.skipped.end()) continue;
      if (!list.empty()) list += ", ";
      list += std::string(FrameIndexPlanner::rawValue(skip)) + " " + std::to_string(count->second);
    }
    log().debug("The {} sweep left out: {}", pub(name), pub(list));
  }
  kickDrain();
  for (auto id : refresh)
    if (!planned.count(id)) co_await reportStatus(id);
}

}  // namespace murmory::ai
