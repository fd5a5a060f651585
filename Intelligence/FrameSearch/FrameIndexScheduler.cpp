// The scheduler's shared steps, its queue, queueing a recording, the drain loop and running a job.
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
      s_(std::make_unique<State>()) {}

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

// ---- scheduler time, queue order and merging

platform::Date FrameIndexScheduler::schedulerTime() const { return std::max(d_.now(), s_->clockFloor); }

platform::Date FrameIndexScheduler::startTime(const Entry& e) const {
  auto start = s_->resumeNotBefore;
  if (e.notBefore) start = std::max(start, *e.notBefore);
  if (e.origin == FrameIndexOrigin::backfill) start = std::max(start, s_->backfillNotBefore);
  return start;
}

std::optional<platform::Date> FrameIndexScheduler::nextStart() const {
  std::optional<platform::Date> earliest;
  for (const auto& [key, entry] : s_->queue) {
    const auto start = startTime(entry);
    if (!earliest || start < *earliest) earliest = start;
  }
  return earliest;
}

FrameIndexScheduler::Entry FrameIndexScheduler::merge(const Entry& existing, const Entry& newer) {
  Entry result = existing;
  if (newer.origin > existing.origin || (newer.origin == existing.origin && newer.atHead && !existing.atHead)) {
    result.origin = newer.origin;
    result.sequence = newer.sequence;
    result.atHead = newer.atHead;
  }
  result.reset = existing.reset || newer.reset;
  result.allowICloudDownload = existing.allowICloudDownload || newer.allowICloudDownload;
  const bool user = newer.origin == FrameIndexOrigin::userRequested;
  result.notBefore = user ? std::nullopt : existing.notBefore;
  result.failedAttempts = user ? 0 : std::max(existing.failedAttempts, newer.failedAttempts);
  result.attemptLimit = user ? newer.attemptLimit : existing.attemptLimit;
  result.restarts = std::max(existing.restarts, newer.restarts);
  result.journalFraction = newer.journalFraction ? newer.journalFraction : existing.journalFraction;
  result.indexWasReady = newer.indexWasReady;
  result.group = std::min(existing.group, newer.group);
  return result;
}

void FrameIndexScheduler::insert(Entry e) {
  auto& queue = s_->queue;
  const auto& active = s_->activeJob;
  const bool running = active && !active->runFinished;
  if (e.kind == FrameIndexJobKind::visualOnly) {
    if (queue.count({e.recordingId, FrameIndexJobKind::full})) return;
    if (running && active->entry.recordingId == e.recordingId && active->entry.kind == FrameIndexJobKind::full) return;
  } else {
    queue.erase({e.recordingId, FrameIndexJobKind::visualOnly});
  }
  if (running && active->entry.recordingId == e.recordingId && active->entry.kind == e.kind && !e.reset) return;
  e.sequence = ++s_->nextSequence;
  const std::pair key{e.recordingId, e.kind};
  if (auto existing = queue.find(key); existing != queue.end()) e = merge(existing->second, e);
  queue[key] = e;
  if (e.origin == FrameIndexOrigin::userRequested && running && active->entry.origin == FrameIndexOrigin::backfill)
    active->token->stop(FrameIndexStopReason::preempted());
}

std::optional<FrameIndexScheduler::Entry> FrameIndexScheduler::nextEntry(platform::Date readyAt) const {
  const Entry* best = nullptr;
  auto before = [](const Entry& a, const Entry& b) {
    if (a.origin != b.origin) return a.origin > b.origin;
    if (a.atHead != b.atHead) return a.atHead;
    if (a.origin == FrameIndexOrigin::backfill && !a.atHead) {
      if (a.group != b.group) return a.group < b.group;
      if (a.date != b.date) return a.date > b.date;
      if (a.recordingId != b.recordingId) return a.recordingId > b.recordingId;
    }
    return a.sequence < b.sequence;
  };
  for (const auto& [key, entry] : s_->queue) {
    if (startTime(entry) > readyAt) continue;
    if (!best || before(entry, *best)) best = &entry;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool FrameIndexScheduler::removeEntries(std::int64_t recordingId) {
  bool removed = false;
  for (auto kind : {FrameIndexJobKind::full, FrameIndexJobKind::visualOnly}) removed |= s_->queue.erase({recordingId, kind}) > 0;
  return removed;
}

void FrameIndexScheduler::publishQueueCount() {
  std::set<std::int64_t> recordings;
  for (const auto& [key, entry] : s_->queue) recordings.insert(key.first);
  const int waiting = static_cast<int>(recordings.size());
  if (waiting == s_->reportedWaiting) return;
  s_->reportedWaiting = waiting;
  d_.emit(FrameSearchEvent::queueChanged(waiting));
}

void FrameIndexScheduler::emitStatus(std::int64_t recordingId, FrameIndexStatus status) {
  s_->reportedRecordings.insert(recordingId);
  d_.emit(FrameSearchEvent::statusChanged(recordingId, std::move(status)));
}

void FrameIndexScheduler::kickDrain() {
  if (s_->isShutDown) return;
  if (!s_->draining) {
    s_->draining = true;
    spawnOnStrand([this]() -> asio::awaitable<void> { co_await drain(); });
    return;
  }
  cancelNap();
}

void FrameIndexScheduler::cancelNap() {
  if (auto nap = std::exchange(s_->nap, nullptr)) nap->emit(asio::cancellation_type::terminal);
}

// ---- queueing one recording

asio::awaitable<void> FrameIndexScheduler::enqueue(std::int64_t recordingId, FrameIndexOrigin origin, FrameIndexJobKind kind,
                                                   bool reset, bool allowICloudDownload) {
  auto body = [this, recordingId, origin, kind, reset, allowICloudDownload]() -> asio::awaitable<void> {
    if (s_->isShutDown) co_return;
    const bool automatic = origin != FrameIndexOrigin::userRequested;
    if (automatic && !s_->autoIndexing) {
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
    if (s_->isShutDown || (automatic && !s_->autoIndexing)) co_return;
    s_->failures.erase(recordingId);
    const auto video = videoOf(*recording);
    const auto state = video ? d_.inspector->state(*video) : VideoFileState{};
    if (state.kind == VideoFileState::Kind::local) {
      Entry e;
      e.recordingId = recordingId;
      e.kind = kind;
      e.origin = origin;
      e.reset = reset;
      e.allowICloudDownload = allowICloudDownload;
      e.date = recording->date;
      e.group = FrameIndexPlanner::groupOf(origin, kind, reset);
      e.attemptLimit = static_cast<int>(std::clamp<std::int64_t>(d_.configuration.maxJobAttempts, 1, 1 << 20));
      if (kind == FrameIndexJobKind::full && !reset) e.journalFraction = journalFraction(row);
      e.indexWasReady = row && row->phase == Phase::ready;
      insert(e);
      log().info("Recording {}: {} job queued ({})", recordingId, pub(std::string(rawValue(kind))),
                 pub(std::string(logWords(origin))));
    } else if (state.kind == VideoFileState::Kind::inICloud && allowICloudDownload) {
      beginDownload(recordingId, *video, kind, reset);
    } else {
      log().debug("Recording {}: not queued, its video isn't on this Mac or isn't finished", recordingId);
    }
    if (!s_->downloads.count(recordingId)) emitStatus(recordingId, describe(recordingId, row, state));
    publishQueueCount();
    kickDrain();
  };
  co_await onStrand(body());
}

// ---- the drain loop

asio::awaitable<void> FrameIndexScheduler::drain() {
  while (!s_->isShutDown && s_->conditions.empty()) {
    const auto candidate = nextEntry(schedulerTime());
    if (!candidate) {
      const auto start = nextStart();
      if (!start) break;
      co_await napUntil(*start);
      continue;
    }
    auto prepared = co_await prepare(*candidate);
    if (s_->isShutDown || !s_->conditions.empty()) continue;
    const auto fresh = nextEntry(schedulerTime());
    if (fresh && fresh->recordingId == candidate->recordingId && fresh->kind == candidate->kind)
      co_await run(*fresh, std::move(prepared));
  }
  s_->draining = false;
}

asio::awaitable<void> FrameIndexScheduler::napUntil(platform::Date date) {
  const double interval = scheduler::secondsBetween(schedulerTime(), date);
  if (!(interval > 0)) co_return;
  const double wait = scheduler::boundedWait(interval);
  const auto start = schedulerTime();
  auto signal = std::make_shared<asio::cancellation_signal>();
  s_->nap = signal;
  bool full = true;
  try {
    auto sleeping = d_.sleep(wait);
    co_await asio::co_spawn(strand_, std::move(sleeping), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  } catch (...) {
    full = false;
  }
  if (s_->nap == signal) s_->nap.reset();
  // A wait cut to a day reaches only so far; the loop looks again from there.
  if (full) s_->clockFloor = std::max(s_->clockFloor, wait < interval ? scheduler::later(start, wait) : date);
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
  const auto id = entry.recordingId;
  const std::pair key{id, entry.kind};
  if (prepared.failed) {
    s_->queue.erase(key);
    publishQueueCount();
    emitStatus(id, FrameIndexStatus::unavailable(FrameSearchUnavailableReason::libraryUnavailable));
    co_return;
  }
  if (!prepared.recording) {
    log().info("Recording {}: gone before its job started", id);
    forget(id);
    publishQueueCount();
    co_return;
  }
  const auto video = videoOf(*prepared.recording);
  const auto state = video ? d_.inspector->state(*video) : VideoFileState{};
  if (state.kind != VideoFileState::Kind::local) {
    s_->queue.erase(key);
    if (state.kind == VideoFileState::Kind::inICloud && entry.allowICloudDownload) {
      beginDownload(id, *video, entry.kind, entry.reset);
    } else {
      log().debug("Recording {}: its video isn't on this Mac or isn't finished; job dropped", id);
      emitStatus(id, describe(id, prepared.row, state));
    }
    publishQueueCount();
    co_return;
  }
  double starting = 0;
  if (entry.kind == FrameIndexJobKind::visualOnly) {
    if (prepared.coverage && prepared.coverage->second > 0)
      starting = std::clamp(prepared.coverage->first * 100 / prepared.coverage->second, 0, 100) / 100.0;
  } else if (!entry.reset && journalCarriesOn(prepared.row, state.identity)) {
    starting = journalFraction(prepared.row).value_or(0);
  }
  s_->queue.erase(key);
  auto token = std::make_shared<FrameIndexStopToken>();
  const FrameIndexJobRequest request{id, *video, entry.kind, entry.origin, state.identity, entry.reset};
  auto progress = std::make_shared<SchedulerJobProgress>();
  progress->fraction = std::clamp(starting, 0.0, 1.0);
  progress->pause = shownPause();
  s_->activeJob = SchedulerActiveJob{entry, request, token, progress, false, false};
  publishQueueCount();
  d_.emit(FrameSearchEvent::jobStarted(id, entry.kind));
  auto emit = d_.emit;
  const auto kind = entry.kind;
  auto report = [emit, id, kind](double c, std::optional<FrameIndexPauseReason> pause) {
    emit(FrameSearchEvent::jobProgress(id, c));
    emit(FrameSearchEvent::statusChanged(
        id, kind == FrameIndexJobKind::full ? FrameIndexStatus::indexing(c, pause)
                                            : FrameIndexStatus::ready({FrameVisualCoverage::Kind::addingVisual, {}, c})));
  };
  {
    std::lock_guard lock(progress->lock);
    if (!progress->ended) report(progress->fraction, progress->pause);
  }
  s_->reportedRecordings.insert(id);
  log().info("Recording {}: {} job starts ({}, attempt {})", id, pub(std::string(rawValue(entry.kind))),
             pub(std::string(logWords(entry.origin))), entry.failedAttempts + 1);
  std::function<void(double)> callback = [progress, report](double v) {
    std::lock_guard lock(progress->lock);
    progress->advance(v, report);
  };
  // The job runs on a task of its own: only its token stops it.
  auto job = d_.runJob(request, token, std::move(callback));
  auto running = asio::co_spawn(platform::workerPool(), std::move(job), asio::use_awaitable);
  FrameIndexJobOutcome outcome = FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::unknown, true});
  try {
    outcome = co_await std::move(running);
  } catch (...) {
    log().fault("Recording {}: the indexing job ended with an error", id);
  }
  double fraction = 0;
  {
    std::lock_guard lock(progress->lock);
    progress->ended = true;
  }
  if (s_->activeJob) s_->activeJob->runFinished = true;
  d_.emit(FrameSearchEvent::jobEnded(id));
  endJobWaits();
  {
    std::lock_guard lock(progress->lock);
    fraction = progress->fraction;
  }
  co_await settle(entry, request, token, fraction, outcome);
  s_->activeJob.reset();
}

// ---- settling an outcome

asio::awaitable<void> FrameIndexScheduler::settle(Entry entry, FrameIndexJobRequest request,
                                                  std::shared_ptr<FrameIndexStopToken> token, double progress,
                                                  FrameIndexJobOutcome outcome) {
  const auto id = entry.recordingId;
  if (entry.origin == FrameIndexOrigin::backfill)
    s_->backfillNotBefore = scheduler::later(schedulerTime(), d_.configuration.backfillPause);
  std::optional<db::FrameIndexState> row;
  try {
    auto db = d_.database;
    auto read = [db, id] { return db->frameIndexState(id); };
    row = co_await database(std::move(read));
  } catch (...) {
  }
  log().info("Recording {}: {} job ended ({})", id, pub(std::string(rawValue(entry.kind))), pub(outcome.schedulerLogName()));
  auto recordingExists = [this, id]() -> asio::awaitable<bool> {
    try {
      auto db = d_.database;
      auto read = [db, id] { return db->getRecording(id); };
      co_await database(std::move(read));
      co_return true;
    } catch (...) {
      co_return false;
    }
  };
  const auto byUser = [&] {
    const auto reason = token->reason();
    return reason && reason->kind == FrameIndexStopReason::Kind::cancelledByUser;
  };
  switch (outcome.kind) {
    case FrameIndexJobOutcome::Case::completed:
      s_->failures.erase(id);
      if (entry.kind == FrameIndexJobKind::full) queueVisualPassIfNeeded(entry, outcome.visualModelID, row);
      break;
    case FrameIndexJobOutcome::Case::stopped: {
      const auto effective = token->reason().value_or(outcome.stopReason);
      using K = FrameIndexStopReason::Kind;
      if (effective.kind == K::cancelledByUser) {
        co_await markCancelled(id);
      } else if (effective.kind == K::recordingDeleted) {
        const bool exists = co_await recordingExists();
        if (!exists) {
          forget(id);
          publishQueueCount();
          co_return;
        }
      } else if (effective.kind == K::paused || effective.kind == K::preempted) {
        if (!s_->isShutDown && s_->activeJob && !s_->activeJob->dropOnEnd) {
          Entry back = entry;
          back.atHead = true;
          back.notBefore.reset();
          back.reset = entry.reset && !journalCarriesOn(row, request.identity);
          if (entry.kind == FrameIndexJobKind::full) back.journalFraction = progress;
          insert(back);
        }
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
  publishQueueCount();
  const auto reason = token->reason();
  if (reason && reason->kind == FrameIndexStopReason::Kind::recordingDeleted) {
    const bool exists = co_await recordingExists();
    if (!exists) {
      forget(id);
      publishQueueCount();
      co_return;
    }
  }
  const auto status = co_await statusOnStrand(id);
  emitStatus(id, status);
}

// ---- what the tests look at

asio::awaitable<FrameIndexScheduler::Snapshot> FrameIndexScheduler::snapshot() {
  auto body = [this]() -> asio::awaitable<Snapshot> {
    Snapshot s;
    s.queued = s_->queue.size();
    s.autoIndexing = s_->autoIndexing;
    s.isShutDown = s_->isShutDown;
    s.conditions = s_->conditions;
    s.resumeNotBefore = s_->resumeNotBefore;
    s.backfillNotBefore = s_->backfillNotBefore;
    s.clockFloor = s_->clockFloor;
    s.draining = s_->draining;
    s.napping = s_->nap != nullptr;
    if (s_->activeJob && !s_->activeJob->runFinished) s.runningRecording = s_->activeJob->entry.recordingId;
    for (const auto& [id, wait] : s_->downloads) s.downloads.insert(id);
    s.failures = s_->failures;
    s.reportedRecordings = s_->reportedRecordings;
    s.jobEndWaiters = s_->jobEndWaiters.size();
    co_return s;
  };
  co_return co_await onStrand(body());
}

asio::awaitable<std::vector<FrameIndexScheduler::Entry>> FrameIndexScheduler::queuedEntries() {
  auto body = [this]() -> asio::awaitable<std::vector<Entry>> {
    std::vector<Entry> entries;
    for (const auto& [key, entry] : s_->queue) entries.push_back(entry);
    co_return entries;
  };
  co_return co_await onStrand(body());
}

}  // namespace murmory::ai
