// Pause conditions, waiting for the running job's end, waits for remote videos, the
// automatic-indexing switch, shutdown and library sweeps.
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
    if (active) {
      state_->pauseBegins(reason);
    } else if (state_->pauseEnds(reason)) {
      kickDrain();
    }
    co_return;
  };
  co_await onStrand(body());
}

// ---- waiting for the running job's end

asio::awaitable<bool> FrameIndexScheduler::waitForRunningJobToEnd(double timeout) {
  if (!state_->jobRunning()) co_return true;
  if (!(timeout > 0)) co_return false;
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) co_return false;
  auto waiter = std::make_shared<SchedulerWaiter>();
  waiter->timer = std::make_shared<asio::cancellation_signal>();
  std::int64_t id = 0;
  auto self = shared_from_this();
  auto wait = [this, self, &id, waiter, timeout](platform::Resumption<> resume) {
    waiter->resume = resume;
    id = state_->addJobEndWaiter(waiter);
    // The caller's cancellation gives the wait up; it reaches the scheduler through its strand.
    resume.onCancellation([self, id] { asio::post(self->strand_, [self, id] { self->state_->giveUpJobEndWait(id); }); });
    std::weak_ptr<FrameIndexScheduler> weak = self;
    auto sleep = d_.sleep;
    // The timer keeps its own signal: a wait given up drops the waiter while the timer still ends.
    auto timer = [weak, sleep, id = id, timeout, signal = waiter->timer]() -> asio::awaitable<void> {
      try {
        co_await sleep(scheduler::boundedWait(timeout));
      } catch (...) {
        co_return;
      }
      if (auto scheduler = weak.lock()) scheduler->state_->giveUpJobEndWait(id);
    };
    platform::spawn(strand_, std::move(timer), asio::bind_cancellation_slot(waiter->timer->slot(), asio::detached));
  };
  co_await platform::suspendUntilResumed(std::move(wait));
  co_return !state_->wasGivenUp(id);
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
  auto& state = *state_;
  if (state.joinDownload(recordingId, reset)) return;
  try {
    d_.inspector->startDownload(videoURL);
  } catch (...) {
    log().error("Recording {}: the video download couldn't start ({})", recordingId,
                pub(FrameSearchLog::domainAndCode(std::current_exception())));
    const FrameIndexFailure failure{FrameIndexFailure::Kind::videoDownloadFailed, true};
    state.failed(recordingId, failure);
    state.emitStatus(recordingId, FrameIndexStatus::failed(failure));
    return;
  }
  const auto [id, signal] = state.downloadBegins(recordingId, kind, reset);
  log().info("Recording {}: downloading its video from iCloud", recordingId);
  state.emitStatus(recordingId, FrameIndexStatus::downloadingVideo());
  spawnOnStrand([this, recordingId, id = id]() -> asio::awaitable<void> { co_await awaitDownload(recordingId, id); },
                signal);
}

asio::awaitable<void> FrameIndexScheduler::awaitDownload(std::int64_t recordingId, std::uint64_t waitID) {
  auto& state = *state_;
  auto current = [&state, recordingId, waitID] { return state.isCurrentDownload(recordingId, waitID); };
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
        if (current()) state.downloadEnds(recordingId);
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
  const auto wait = state.downloadEnds(recordingId);
  if (!arrived) {
    const FrameIndexFailure failure{FrameIndexFailure::Kind::videoDownloadFailed, true};
    state.failed(recordingId, failure);
    log().error("Recording {}: its video didn't arrive from iCloud within {} s", recordingId, pub(scheduler::wholeSeconds(total)));
    state.emitStatus(recordingId, FrameIndexStatus::failed(failure));
    co_return;
  }
  if (state.isShutDown()) co_return;
  log().info("Recording {}: its video is here after {} s", recordingId, pub(scheduler::wholeSeconds(waited + step)));
  Entry e = state.entry(recordingId, wait.kind, FrameIndexOrigin::userRequested, wait.reset, arrived->date);
  e.allowICloudDownload = true;
  state.insert(e);
  state.publishQueueCount();
  kickDrain();
  co_await reportStatus(recordingId);
}

// ---- the automatic-indexing switch and shutdown

asio::awaitable<void> FrameIndexScheduler::setAutoIndexing(bool on) {
  auto body = [this, on]() -> asio::awaitable<void> {
    const auto report = state_->switchAutoIndexing(on);
    if (!report) co_return;
    for (auto id : *report) co_await reportStatus(id);
    // The launch sweep takes its place in the chain of sweeps like any other request.
    if (on) co_await runSweep(FrameIndexSweep::launch);
  };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::shutdown() {
  auto body = [this]() -> asio::awaitable<void> {
    if (!state_->shutDown()) co_return;
    const bool ended = co_await waitForRunningJobToEnd(3);
    log().info("Video indexing shut down{}", pub(std::string(ended ? "" : "; the running job didn't stop in time")));
  };
  co_await onStrand(body());
}

// ---- library sweeps

asio::awaitable<void> FrameIndexScheduler::runSweep(FrameIndexSweep sweep) {
  auto body = [this, sweep]() -> asio::awaitable<void> {
    auto [link, previous] = state_->joinSweeps();
    if (previous && !previous->done) {
      auto queueBehind = [previous = previous](platform::Resumption<> resume) {
        previous->waiting.push_back(std::move(resume));
      };
      co_await platform::suspendUntilResumed(std::move(queueBehind));
    }
    co_await performSweep(sweep);
    link->done = true;
    for (auto& resume : std::exchange(link->waiting, {})) resume();
  };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::performSweep(FrameIndexSweep sweep) {
  auto& state = *state_;
  const std::string name(logName(sweep));
  if (state.isShutDown()) co_return;
  if (sweep == FrameIndexSweep::launch && !state.isAutoIndexing()) {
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
    refresh = state.stopEverything(FrameIndexStopReason::cancelledByUser());
    co_await waitForRunningJobToEnd(3);
    if (state.isShutDown()) co_return;
    try {
      auto read = [db] { return db->allFrameIndexStates(); };
      rows = co_await database(std::move(read));
      for (const auto& row : rows) refresh.insert(row.recordingId);
      auto erase = [db] { db->deleteAllFrameIndexes(); };
      co_await database(std::move(erase));
      state.clearFailures();
      const auto reported = state.reportedRecordings();
      refresh.insert(reported.begin(), reported.end());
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
  if (state.isShutDown()) co_return;
  if (sweep == FrameIndexSweep::visualCatchUp) {
    const auto reported = state.reportedRecordings();
    refresh.insert(reported.begin(), reported.end());
  }
  if (sweep == FrameIndexSweep::launch && !state.isAutoIndexing()) co_return;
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
  const auto stored = [&byId](std::int64_t id) {
    const auto row = byId.find(id);
    return row != byId.end() ? std::optional<db::FrameIndexState>(*row->second) : std::nullopt;
  };
  const auto plan = FrameIndexPlanner::plan(sweep, rows, library, videos, state.failedRecordings(), model,
                                            d_.configuration, d_.now());
  const bool modelUnchanged = d_.embedders->currentModelID() == model;
  std::set<std::int64_t> planned;
  for (const auto& job : plan.jobs) {
    planned.insert(job.recordingId);
    if (job.kind == FrameIndexJobKind::visualOnly && !modelUnchanged) continue;
    state.clearFailure(job.recordingId);
    Entry e = state.entry(job.recordingId, job.kind, job.origin, job.reset,
                          dates.count(job.recordingId) ? dates[job.recordingId] : platform::Date{});
    e.failedAttempts = job.failedAttempts;
    e.attemptLimit = job.attemptLimit;
    const auto row = stored(job.recordingId);
    if (job.kind == FrameIndexJobKind::full && !job.reset) e.journalFraction = state.journalFraction(row);
    e.indexWasReady = row && row->phase == Phase::ready;
    state.insert(e);
  }
  for (auto id : planned) state.emitStatus(id, state.describe(id, stored(id), videos.count(id) ? videos[id] : VideoFileState{}));
  state.publishQueueCount();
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
