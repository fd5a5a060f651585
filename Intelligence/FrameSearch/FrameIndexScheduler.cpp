// Queueing a recording, the drain loop, and a job from its start to its settling.
#include "Intelligence/FrameSearch/FrameIndexScheduler.h"

#include "Intelligence/FrameSearch/FrameIndexSchedulerState.h"
#include "Platform/FileUtil.h"
#include "Platform/RecordingFiles.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
using scheduler::log;
using Phase = db::FrameIndexPhase;

std::shared_ptr<FrameIndexScheduler> FrameIndexScheduler::make(FrameIndexSchedulerDependencies dependencies) {
  return std::shared_ptr<FrameIndexScheduler>(new FrameIndexScheduler(std::move(dependencies)));
}

FrameIndexScheduler::FrameIndexScheduler(FrameIndexSchedulerDependencies dependencies)
    : d_(std::move(dependencies)), strand_(asio::make_strand(platform::workerPool().get_executor())),
      state_(std::make_unique<State>(d_)) {}

FrameIndexScheduler::~FrameIndexScheduler() = default;

void FrameIndexScheduler::spawnOnStrand(std::function<asio::awaitable<void>()> work,
                                        std::shared_ptr<asio::cancellation_signal> signal) {
  // The task holds the scheduler (it ends on its own: every wait in it is bounded or cancelled) and
  // the signal its cancellation slot belongs to, which must outlive it.
  auto self = shared_from_this();
  auto task = [self, signal, work = std::move(work)]() -> asio::awaitable<void> { co_await work(); };
  if (signal) {
    platform::spawn(strand_, std::move(task), asio::bind_cancellation_slot(signal->slot(), asio::detached));
  } else {
    platform::spawn(strand_, std::move(task), asio::detached);
  }
}

// ---- where videos are

std::optional<std::filesystem::path> FrameIndexScheduler::videoURL(const std::filesystem::path& recordingFile,
                                                                   const std::filesystem::path& folder) {
  return platform::recordingVideoInside(recordingFile, folder);
}

std::optional<std::filesystem::path> FrameIndexScheduler::videoOf(const db::Recording& recording) const {
  return videoURL(recording.fileURL, d_.recordingsFolder);
}

VideoFileState FrameIndexScheduler::videoState(const db::Recording& recording) const {
  const auto video = videoOf(recording);
  if (!video) return VideoFileState{};
  return d_.inspector->state(*video);
}

void FrameIndexScheduler::kickDrain() {
  if (state_->wakeDrain()) spawnOnStrand([this]() -> asio::awaitable<void> { co_await drain(); });
}

// ---- queueing one recording

asio::awaitable<void> FrameIndexScheduler::enqueue(std::int64_t recordingId, FrameIndexOrigin origin, FrameIndexJobKind kind,
                                                   bool reset, bool allowICloudDownload) {
  auto body = [this, recordingId, origin, kind, reset, allowICloudDownload]() -> asio::awaitable<void> {
    auto& state = *state_;
    if (state.isShutDown()) co_return;
    const bool automatic = origin != FrameIndexOrigin::userRequested;
    if (automatic && !state.isAutoIndexing()) {
      log().debug("Recording {}: not queued, automatic indexing is off", recordingId);
      co_return;
    }
    std::optional<db::Recording> recording;
    std::optional<db::FrameIndexState> row;
    std::exception_ptr error;
    try {
      auto db = d_.database;
      auto read = [db, recordingId] { return std::make_pair(db->getRecording(recordingId), db->frameIndexState(recordingId)); };
      auto both = co_await database(std::move(read));
      recording = std::move(both.first);
      row = std::move(both.second);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      log().info("Recording {}: not queued, it can't be read ({})", recordingId, pub(FrameSearchLog::domainAndCode(error)));
      co_return;
    }
    if (state.isShutDown() || (automatic && !state.isAutoIndexing())) co_return;
    state.clearFailure(recordingId);
    const auto video = videoOf(*recording);
    const auto videoFile = video ? d_.inspector->state(*video) : VideoFileState{};
    if (videoFile.kind == VideoFileState::Kind::local) {
      Entry e = state.entry(recordingId, kind, origin, reset, recording->date);
      e.allowICloudDownload = allowICloudDownload;
      if (kind == FrameIndexJobKind::full && !reset) e.journalFraction = state.journalFraction(row);
      e.indexWasReady = row && row->phase == Phase::ready;
      state.insert(e);
      log().info("Recording {}: {} job queued ({})", recordingId, pub(std::string(rawValue(kind))),
                 pub(std::string(logWords(origin))));
    } else if (videoFile.kind == VideoFileState::Kind::inICloud && allowICloudDownload) {
      beginDownload(recordingId, *video, kind, reset);
    } else {
      log().debug("Recording {}: not queued, its video isn't on this Mac or isn't finished", recordingId);
    }
    if (!state.isDownloading(recordingId)) state.emitStatus(recordingId, state.describe(recordingId, row, videoFile));
    state.publishQueueCount();
    kickDrain();
  };
  co_await onStrand(body());
}

// ---- the drain loop

asio::awaitable<void> FrameIndexScheduler::drain() {
  auto& state = *state_;
  while (state.mayStartJobs()) {
    const auto candidate = state.nextReady();
    if (!candidate) {
      const auto start = state.nextStart();
      if (!start) break;
      co_await napUntil(*start);
      continue;
    }
    auto prepared = co_await prepare(*candidate);
    if (!state.mayStartJobs()) continue;
    const auto fresh = state.nextReady();
    if (fresh && fresh->recordingId == candidate->recordingId && fresh->kind == candidate->kind)
      co_await run(*fresh, std::move(prepared));
  }
  state.drainEnded();
}

asio::awaitable<void> FrameIndexScheduler::napUntil(platform::Date date) {
  auto& state = *state_;
  const double interval = scheduler::secondsBetween(state.time(), date);
  if (!(interval > 0)) co_return;
  const double wait = scheduler::boundedWait(interval);
  const auto start = state.time();
  auto nap = state.napBegins();
  bool full = true;
  try {
    auto sleeping = d_.sleep(wait);
    co_await asio::co_spawn(strand_, std::move(sleeping), asio::bind_cancellation_slot(nap->slot(), asio::use_awaitable));
  } catch (...) {
    full = false;
  }
  // A wait cut to a day reaches only so far; the loop looks again from there.
  std::optional<platform::Date> reached;
  if (full) reached = wait < interval ? scheduler::later(start, wait) : date;
  state.napEnds(nap, reached);
}

// ---- preparing and running a job

asio::awaitable<FrameIndexScheduler::Prepared> FrameIndexScheduler::prepare(Entry entry) {
  Prepared prepared;
  const auto id = entry.recordingId;
  std::exception_ptr error;
  bool missing = false;
  try {
    auto db = d_.database;
    auto read = [db, id] { return db->getRecording(id); };
    prepared.recording = co_await database(std::move(read));
  } catch (...) {
    error = std::current_exception();
    missing = scheduler::isNotFound(error);
  }
  if (missing) co_return Prepared{};
  if (!error) {
    try {
      auto db = d_.database;
      auto read = [db, id] { return db->frameIndexState(id); };
      prepared.row = co_await database(std::move(read));
      const auto model = entry.kind == FrameIndexJobKind::visualOnly ? d_.embedders->currentModelID() : std::nullopt;
      if (model) {
        auto count = [db, id, model = *model] {
          return std::make_pair(db->indexedFrames(id).size(), db->framesMissingVector(id, model).size());
        };
        const auto [total, lacking] = co_await database(std::move(count));
        prepared.coverage = std::make_pair(static_cast<int>(total - lacking), static_cast<int>(total));
      }
    } catch (...) {
      error = std::current_exception();
    }
  }
  if (error) {
    log().error("Recording {}: can't be read to start its job ({})", id, pub(FrameSearchLog::domainAndCode(error)));
    Prepared failed;
    failed.failed = true;
    co_return failed;
  }
  co_return prepared;
}

asio::awaitable<void> FrameIndexScheduler::run(Entry entry, Prepared prepared) {
  auto& state = *state_;
  const auto id = entry.recordingId;
  if (prepared.failed) {
    state.dequeue(id, entry.kind);
    state.publishQueueCount();
    state.emitStatus(id, FrameIndexStatus::unavailable(FrameSearchUnavailableReason::libraryUnavailable));
    co_return;
  }
  if (!prepared.recording) {
    log().info("Recording {}: gone before its job started", id);
    state.forget(id);
    state.publishQueueCount();
    co_return;
  }
  const auto video = videoOf(*prepared.recording);
  const auto videoFile = video ? d_.inspector->state(*video) : VideoFileState{};
  if (videoFile.kind != VideoFileState::Kind::local) {
    state.dequeue(id, entry.kind);
    if (videoFile.kind == VideoFileState::Kind::inICloud && entry.allowICloudDownload) {
      beginDownload(id, *video, entry.kind, entry.reset);
    } else {
      log().debug("Recording {}: its video isn't on this Mac or isn't finished; job dropped", id);
      state.emitStatus(id, state.describe(id, prepared.row, videoFile));
    }
    state.publishQueueCount();
    co_return;
  }
  double starting = 0;
  if (entry.kind == FrameIndexJobKind::visualOnly) {
    if (prepared.coverage && prepared.coverage->second > 0)
      starting = std::clamp(prepared.coverage->first * 100 / prepared.coverage->second, 0, 100) / 100.0;
  } else if (!entry.reset && state.journalCarriesOn(prepared.row, videoFile.identity)) {
    starting = state.journalFraction(prepared.row).value_or(0);
  }
  const FrameIndexJobRequest request{id, *video, entry.kind, entry.origin, videoFile.identity, entry.reset};
  auto [token, progress] = state.jobStarts(entry, request, starting);
  log().info("Recording {}: {} job starts ({}, attempt {})", id, pub(std::string(rawValue(entry.kind))),
             pub(std::string(logWords(entry.origin))), entry.failedAttempts + 1);
  // The job runs on a task of its own: only its token stops it.
  auto job = d_.runJob(request, token, std::move(progress));
  auto running = asio::co_spawn(platform::workerPool(), std::move(job), asio::use_awaitable);
  FrameIndexJobOutcome outcome = FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::unknown, true});
  try {
    outcome = co_await std::move(running);
  } catch (...) {
    log().fault("Recording {}: the indexing job ended with an error", id);
  }
  const double fraction = state.jobReturned();
  co_await settle(entry, request, token, fraction, outcome);
  state.jobSettled();
}

// ---- settling an outcome

asio::awaitable<bool> FrameIndexScheduler::recordingExists(std::int64_t recordingId) {
  try {
    auto db = d_.database;
    auto read = [db, recordingId] { return db->getRecording(recordingId); };
    co_await database(std::move(read));
    co_return true;
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<void> FrameIndexScheduler::settle(Entry entry, FrameIndexJobRequest request,
                                                  std::shared_ptr<FrameIndexStopToken> token, double progress,
                                                  FrameIndexJobOutcome outcome) {
  auto& state = *state_;
  const auto id = entry.recordingId;
  if (entry.origin == FrameIndexOrigin::backfill) state.backfillJobEnded();
  std::optional<db::FrameIndexState> row;
  try {
    auto db = d_.database;
    auto read = [db, id] { return db->frameIndexState(id); };
    row = co_await database(std::move(read));
  } catch (...) {
  }
  log().info("Recording {}: {} job ended ({})", id, pub(std::string(rawValue(entry.kind))), pub(outcome.schedulerLogName()));
  const auto byUser = [&] {
    const auto reason = token->reason();
    return reason && reason->kind == FrameIndexStopReason::Kind::cancelledByUser;
  };
  switch (outcome.kind) {
    case FrameIndexJobOutcome::Case::completed:
      state.clearFailure(id);
      if (entry.kind == FrameIndexJobKind::full) state.queueVisualPassIfNeeded(entry, outcome.visualModelID, row);
      break;
    case FrameIndexJobOutcome::Case::stopped: {
      const auto effective = token->reason().value_or(outcome.stopReason);
      using K = FrameIndexStopReason::Kind;
      if (effective.kind == K::cancelledByUser) {
        co_await markCancelled(id);
      } else if (effective.kind == K::recordingDeleted) {
        const bool exists = co_await recordingExists(id);
        if (!exists) {
          state.forget(id);
          state.publishQueueCount();
          co_return;
        }
      } else if (effective.kind == K::paused || effective.kind == K::preempted) {
        state.putBack(entry, request.identity, row, progress);
      }
      break;
    }
    case FrameIndexJobOutcome::Case::failed:
      if (byUser()) {
        co_await markCancelled(id);
      } else {
        co_await countFailure(outcome.failure, entry, request, token, row);
      }
      break;
    case FrameIndexJobOutcome::Case::restartNeeded:
      if (byUser()) {
        co_await markCancelled(id);
      } else {
        co_await queueRestart(entry, request, row);
      }
      break;
  }
  state.publishQueueCount();
  const auto reason = token->reason();
  if (reason && reason->kind == FrameIndexStopReason::Kind::recordingDeleted) {
    const bool exists = co_await recordingExists(id);
    if (!exists) {
      state.forget(id);
      state.publishQueueCount();
      co_return;
    }
  }
  const auto status = co_await statusOnStrand(id);
  state.emitStatus(id, status);
}

// ---- what the tests look at

asio::awaitable<FrameIndexScheduler::Snapshot> FrameIndexScheduler::snapshot() {
  auto body = [this]() -> asio::awaitable<Snapshot> { co_return state_->snapshot(); };
  co_return co_await onStrand(body());
}

asio::awaitable<std::vector<FrameIndexScheduler::Entry>> FrameIndexScheduler::queuedEntries() {
  auto body = [this]() -> asio::awaitable<std::vector<Entry>> { co_return state_->entries(); };
  co_return co_await onStrand(body());
}

}  // namespace murmory::ai
