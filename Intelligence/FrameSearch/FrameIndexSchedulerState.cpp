// Every change of the scheduler's state: the queue's order and merging, the running job from its
// start to its settling, pauses and naps, download waits, stops, waits for a job's end, and the
// status every recording is shown with.
#include "Intelligence/FrameSearch/FrameIndexSchedulerState.h"

namespace murmory::ai {

using State = FrameIndexScheduler::State;
using Entry = FrameIndexScheduler::Entry;
using Phase = db::FrameIndexPhase;
using platform::pub;
using scheduler::log;

// ---- the switches

std::optional<std::set<std::int64_t>> State::switchAutoIndexing(bool on) {
  if (isShutDown_ || on == autoIndexing_) return std::nullopt;
  autoIndexing_ = on;
  log().info("Automatic video indexing turned {}", pub(std::string(on ? "on" : "off")));
  auto report = reportedRecordings_;
  if (on) return report;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->second.origin != FrameIndexOrigin::userRequested) {
      report.insert(it->first.first);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  if (activeJob_ && activeJob_->entry.origin != FrameIndexOrigin::userRequested) {
    stopRunningJob(FrameIndexStopReason::disabled());
    report.insert(activeJob_->entry.recordingId);
  }
  cancelNap();
  publishQueueCount();
  return report;
}

bool State::shutDown() {
  if (isShutDown_) return false;
  isShutDown_ = true;
  stopEverything(FrameIndexStopReason::shuttingDown());
  return true;
}

// ---- the queue

int State::attemptLimit() const {
  return static_cast<int>(std::clamp<std::int64_t>(d_.configuration.maxJobAttempts, 1, 1 << 20));
}

Entry State::entry(std::int64_t recordingId, FrameIndexJobKind kind, FrameIndexOrigin origin, bool reset,
                   platform::Date date) const {
  Entry e;
  e.recordingId = recordingId;
  e.kind = kind;
  e.origin = origin;
  e.reset = reset;
  e.date = date;
  e.group = FrameIndexPlanner::groupOf(origin, kind, reset);
  e.attemptLimit = attemptLimit();
  return e;
}

platform::Date State::startTime(const Entry& e) const {
  auto start = resumeNotBefore_;
  if (e.notBefore) start = std::max(start, *e.notBefore);
  if (e.origin == FrameIndexOrigin::backfill) start = std::max(start, backfillNotBefore_);
  return start;
}

std::optional<platform::Date> State::nextStart() const {
  std::optional<platform::Date> earliest;
  for (const auto& [key, entry] : queue_) {
    const auto start = startTime(entry);
    if (!earliest || start < *earliest) earliest = start;
  }
  return earliest;
}

Entry State::merge(const Entry& existing, const Entry& newer) {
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

void State::insert(Entry e) {
  const auto& active = activeJob_;
  const bool running = jobRunning();
  if (e.kind == FrameIndexJobKind::visualOnly) {
    if (queue_.count({e.recordingId, FrameIndexJobKind::full})) return;
    if (running && active->entry.recordingId == e.recordingId && active->entry.kind == FrameIndexJobKind::full) return;
  } else {
    queue_.erase({e.recordingId, FrameIndexJobKind::visualOnly});
  }
  if (running && active->entry.recordingId == e.recordingId && active->entry.kind == e.kind && !e.reset) return;
  e.sequence = ++nextSequence_;
  const std::pair key{e.recordingId, e.kind};
  if (auto existing = queue_.find(key); existing != queue_.end()) e = merge(existing->second, e);
  queue_[key] = e;
  if (e.origin == FrameIndexOrigin::userRequested && running && active->entry.origin == FrameIndexOrigin::backfill)
    active->token->stop(FrameIndexStopReason::preempted());
}

std::optional<Entry> State::nextReady() const {
  const auto readyAt = time();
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
  for (const auto& [key, entry] : queue_) {
    if (startTime(entry) > readyAt) continue;
    if (!best || before(entry, *best)) best = &entry;
  }
  if (!best) return std::nullopt;
  return *best;
}

bool State::removeEntries(std::int64_t recordingId) {
  bool removed = false;
  for (auto kind : {FrameIndexJobKind::full, FrameIndexJobKind::visualOnly}) removed |= queue_.erase({recordingId, kind}) > 0;
  return removed;
}

void State::publishQueueCount() {
  std::set<std::int64_t> recordings;
  for (const auto& [key, entry] : queue_) recordings.insert(key.first);
  const int waiting = static_cast<int>(recordings.size());
  if (waiting == reportedWaiting_) return;
  reportedWaiting_ = waiting;
  d_.emit(FrameSearchEvent::queueChanged(waiting));
}

std::vector<Entry> State::entries() const {
  std::vector<Entry> entries;
  for (const auto& [key, entry] : queue_) entries.push_back(entry);
  return entries;
}

// ---- the drain loop

bool State::wakeDrain() {
  if (isShutDown_) return false;
  if (!draining_) {
    draining_ = true;
    return true;
  }
  cancelNap();
  return false;
}

void State::cancelNap() {
  if (auto nap = std::exchange(nap_, nullptr)) nap->emit(asio::cancellation_type::terminal);
}

std::shared_ptr<asio::cancellation_signal> State::napBegins() {
  nap_ = std::make_shared<asio::cancellation_signal>();
  return nap_;
}

void State::napEnds(const std::shared_ptr<asio::cancellation_signal>& nap, std::optional<platform::Date> reached) {
  if (nap_ == nap) nap_.reset();
  if (reached) clockFloor_ = std::max(clockFloor_, *reached);
}

// ---- the running job

std::pair<std::shared_ptr<FrameIndexStopToken>, std::function<void(double)>> State::jobStarts(
    const Entry& entry, const FrameIndexJobRequest& request, double starting) {
  const auto id = entry.recordingId;
  queue_.erase({id, entry.kind});
  auto token = std::make_shared<FrameIndexStopToken>();
  auto progress = std::make_shared<SchedulerJobProgress>();
  progress->fraction = std::clamp(starting, 0.0, 1.0);
  progress->pause = shownPause();
  activeJob_ = SchedulerActiveJob{entry, request, token, progress, false, false};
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
  reportedRecordings_.insert(id);
  std::function<void(double)> callback = [progress, report](double v) {
    std::lock_guard lock(progress->lock);
    progress->advance(v, report);
  };
  return {token, std::move(callback)};
}

double State::jobReturned() {
  auto& job = *activeJob_;
  {
    std::lock_guard lock(job.progress->lock);
    job.progress->ended = true;
  }
  job.runFinished = true;
  d_.emit(FrameSearchEvent::jobEnded(job.entry.recordingId));
  endJobWaits();
  std::lock_guard lock(job.progress->lock);
  return job.progress->fraction;
}

std::optional<std::int64_t> State::runningRecording() const {
  if (!jobRunning()) return std::nullopt;
  return activeJob_->entry.recordingId;
}

void State::putBack(const Entry& entry, const VideoFileIdentity& identity, const std::optional<db::FrameIndexState>& row,
                    double progress) {
  if (!mayRequeueSettlingJob()) return;
  Entry back = entry;
  back.atHead = true;
  back.notBefore.reset();
  back.reset = entry.reset && !journalCarriesOn(row, identity);
  if (entry.kind == FrameIndexJobKind::full) back.journalFraction = progress;
  insert(back);
}

void State::queueVisualPassIfNeeded(const Entry& entry, const std::optional<std::string>& visualModelID,
                                    const std::optional<db::FrameIndexState>& row) {
  if (!mayRequeueSettlingJob()) return;
  const auto model = d_.embedders->currentModelID();
  if (!model || visualModelID == model) return;
  if (!row || row->phase != Phase::ready || row->visualModelID == model) return;
  if (row->lastError && row->lastError->starts_with("visual:")) return;
  Entry e = this->entry(entry.recordingId, FrameIndexJobKind::visualOnly, FrameIndexOrigin::backfill, false, entry.date);
  e.group = Group::visual;
  e.indexWasReady = true;
  insert(e);
}

void State::backfillJobEnded() { backfillNotBefore_ = scheduler::later(time(), d_.configuration.backfillPause); }

// ---- stopping work

void State::stopRunningJob(FrameIndexStopReason reason) {
  activeJob_->dropOnEnd = true;
  activeJob_->token->stop(reason);
}

State::CalledOff State::callOff(std::int64_t recordingId, FrameIndexStopReason reason) {
  CalledOff off;
  off.queued = removeEntries(recordingId);
  if (auto wait = downloads_.find(recordingId); wait != downloads_.end()) {
    wait->second.task->emit(asio::cancellation_type::terminal);
    downloads_.erase(wait);
    off.downloading = true;
  }
  if (activeJob_ && activeJob_->entry.recordingId == recordingId) {
    stopRunningJob(reason);
    off.running = !activeJob_->runFinished;
  }
  publishQueueCount();
  return off;
}

std::set<std::int64_t> State::cancelVisualPasses() {
  std::set<std::int64_t> report;
  for (auto it = queue_.begin(); it != queue_.end();) {
    if (it->first.second == FrameIndexJobKind::visualOnly) {
      report.insert(it->first.first);
      it = queue_.erase(it);
    } else {
      ++it;
    }
  }
  std::optional<std::int64_t> stoppedJob;
  if (activeJob_ && activeJob_->entry.kind == FrameIndexJobKind::visualOnly) {
    stopRunningJob(FrameIndexStopReason::cancelledByUser());
    stoppedJob = activeJob_->entry.recordingId;
  }
  publishQueueCount();
  report.insert(reportedRecordings_.begin(), reportedRecordings_.end());
  if (stoppedJob) report.erase(*stoppedJob);
  return report;
}

void State::forget(std::int64_t recordingId) {
  removeEntries(recordingId);
  if (auto wait = downloads_.find(recordingId); wait != downloads_.end()) {
    wait->second.task->emit(asio::cancellation_type::terminal);
    downloads_.erase(wait);
  }
  failures_.erase(recordingId);
  reportedRecordings_.erase(recordingId);
}

std::set<std::int64_t> State::stopEverything(FrameIndexStopReason reason) {
  std::set<std::int64_t> touched;
  for (const auto& [key, entry] : queue_) touched.insert(key.first);
  queue_.clear();
  for (auto& [id, wait] : downloads_) {
    wait.task->emit(asio::cancellation_type::terminal);
    touched.insert(id);
  }
  downloads_.clear();
  if (activeJob_) {
    stopRunningJob(reason);
    touched.insert(activeJob_->entry.recordingId);
  }
  cancelNap();
  publishQueueCount();
  return touched;
}

// ---- pauses

bool State::pauseBegins(FrameIndexPauseReason reason) {
  if (isShutDown_ || !conditions_.insert(reason).second) return false;
  if (jobRunning()) activeJob_->token->stop(FrameIndexStopReason::paused(reason));
  log().info("Indexing paused: {}", pub(std::string(rawValue(reason))));
  publishPause();
  return true;
}

std::optional<double> State::pauseEnds(FrameIndexPauseReason reason) {
  if (isShutDown_ || !conditions_.erase(reason)) return std::nullopt;
  const bool coolDown = reason == FrameIndexPauseReason::thermal || reason == FrameIndexPauseReason::memoryPressure;
  const double delay = coolDown ? d_.configuration.coolDownResumeDelay : d_.configuration.shortResumeDelay;
  resumeNotBefore_ = std::max(resumeNotBefore_, scheduler::later(time(), delay));
  log().info("Indexing pause over: {}, resuming after {} s", pub(std::string(rawValue(reason))),
             pub(scheduler::wholeSeconds(delay)));
  publishPause();
  return delay;
}

void State::publishPause() {
  const auto shown = shownPause();
  if (shown == reportedPause_) return;
  reportedPause_ = shown;
  d_.emit(FrameSearchEvent::pauseChanged(shown));
  if (isShutDown_) return;
  const auto running = runningRecording();
  // The queue is ordered by recording id already, and only full entries pass.
  for (const auto& [key, e] : queue_) {
    if (e.kind != FrameIndexJobKind::full) continue;
    if (e.origin != FrameIndexOrigin::userRequested && e.indexWasReady) continue;
    if (downloads_.count(e.recordingId) || failures_.count(e.recordingId) || running == e.recordingId) continue;
    const auto status = shown && e.journalFraction ? FrameIndexStatus::indexing(*e.journalFraction, shown)
                                                   : FrameIndexStatus::queued(shown);
    emitStatus(e.recordingId, status);
  }
  if (running && activeJob_->entry.kind == FrameIndexJobKind::full) {
    auto& progress = *activeJob_->progress;
    std::lock_guard lock(progress.lock);
    progress.pause = shown;
    if (!progress.ended) emitStatus(*running, FrameIndexStatus::indexing(progress.fraction, shown));
  }
}

// ---- remote videos

bool State::joinDownload(std::int64_t recordingId, bool reset) {
  const auto wait = downloads_.find(recordingId);
  if (wait == downloads_.end()) return false;
  wait->second.reset = wait->second.reset || reset;
  return true;
}

std::pair<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> State::downloadBegins(std::int64_t recordingId,
                                                                                          FrameIndexJobKind kind,
                                                                                          bool reset) {
  const auto id = ++nextDownloadID_;
  auto signal = std::make_shared<asio::cancellation_signal>();
  downloads_[recordingId] = SchedulerDownloadWait{id, signal, kind, reset};
  failures_.erase(recordingId);
  return {id, signal};
}

bool State::isCurrentDownload(std::int64_t recordingId, std::uint64_t waitID) const {
  const auto wait = downloads_.find(recordingId);
  return wait != downloads_.end() && wait->second.id == waitID;
}

SchedulerDownloadWait State::downloadEnds(std::int64_t recordingId) {
  auto wait = downloads_.at(recordingId);
  downloads_.erase(recordingId);
  return wait;
}

// ---- failures

void State::failed(std::int64_t recordingId, FrameIndexFailure failure) { failures_[recordingId] = failure; }

std::set<std::int64_t> State::failedRecordings() const {
  std::set<std::int64_t> failed;
  for (const auto& [id, failure] : failures_) failed.insert(id);
  return failed;
}

// ---- waits for the running job's end

std::int64_t State::addJobEndWaiter(std::shared_ptr<SchedulerWaiter> waiter) {
  const auto id = ++nextWaiterID_;
  jobEndWaiters_[id] = std::move(waiter);
  return id;
}

void State::giveUpJobEndWait(std::int64_t id) {
  const auto found = jobEndWaiters_.find(id);
  if (found == jobEndWaiters_.end()) return;
  auto waiter = found->second;
  jobEndWaiters_.erase(found);
  waiter->timer->emit(asio::cancellation_type::terminal);
  jobEndWaitsGivenUp_.insert(id);
  waiter->resume();
}

void State::endJobWaits() {
  auto waiters = std::exchange(jobEndWaiters_, {});
  for (auto& [id, waiter] : waiters) {
    waiter->timer->emit(asio::cancellation_type::terminal);
    waiter->resume();
  }
}

// ---- sweeps

std::pair<std::shared_ptr<SchedulerSweepLink>, std::shared_ptr<SchedulerSweepLink>> State::joinSweeps() {
  auto previous = std::exchange(sweepTail_, std::make_shared<SchedulerSweepLink>());
  return {sweepTail_, previous};
}

// ---- what is reported

void State::emitStatus(std::int64_t recordingId, FrameIndexStatus status) {
  reportedRecordings_.insert(recordingId);
  d_.emit(FrameSearchEvent::statusChanged(recordingId, std::move(status)));
}

bool State::journalCarriesOn(const std::optional<db::FrameIndexState>& row, const VideoFileIdentity& identity) const {
  return row && row->phase != Phase::ready && row->phase != Phase::failed &&
         row->pipelineVersion == d_.configuration.pipelineVersion &&
         identity.matches(VideoFileIdentity{row->videoSize, row->videoModificationTime});
}

std::optional<double> State::journalFraction(const std::optional<db::FrameIndexState>& row) const {
  if (!row || row->phase == Phase::ready || row->phase == Phase::failed || row->cursorMs < 0 || row->durationMs < 1)
    return std::nullopt;
  const auto interval = KeyframeSampler::intervalMs(d_.configuration.sampleInterval);
  if (interval < 1) return std::nullopt;
  const auto samples = row->durationMs / interval + (row->durationMs % interval != 0 ? 1 : 0);
  const auto share = std::clamp<std::int64_t>(static_cast<std::int64_t>(row->sampledCount) * 100 / samples, 0, 100);
  return share / 100.0;
}

FrameVisualCoverage State::coverage(const db::FrameIndexState& row, const VideoFileState& video) const {
  using K = FrameVisualCoverage::Kind;
  const auto model = d_.embedders->currentModelID();
  if (!model) return {K::textOnly, FrameTextOnlyReason::modelNotInstalled, std::nullopt};
  if (row.visualModelID == model) return {K::visual, {}, std::nullopt};
  if (video.kind != VideoFileState::Kind::local) return {K::textOnly, FrameTextOnlyReason::videoNotLocal, std::nullopt};
  if (row.lastError && row.lastError->starts_with("visual:")) return {K::textOnly, FrameTextOnlyReason::visualFailed, std::nullopt};
  if (autoIndexing_) return {K::addingVisual, {}, std::nullopt};
  return {K::textOnly, FrameTextOnlyReason::autoIndexingOff, std::nullopt};
}

FrameIndexStatus State::describe(std::int64_t recordingId, const std::optional<db::FrameIndexState>& row,
                                 const VideoFileState& video) const {
  if (isShutDown_) return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
  const auto pause = shownPause();
  if (runningRecording() == recordingId) {
    double fraction;
    {
      std::lock_guard lock(activeJob_->progress->lock);
      fraction = activeJob_->progress->fraction;
    }
    if (activeJob_->entry.kind == FrameIndexJobKind::full) return FrameIndexStatus::indexing(fraction, pause);
    return FrameIndexStatus::ready({FrameVisualCoverage::Kind::addingVisual, {}, fraction});
  }
  if (downloads_.count(recordingId)) return FrameIndexStatus::downloadingVideo();
  if (auto failure = failures_.find(recordingId); failure != failures_.end()) return FrameIndexStatus::failed(failure->second);
  if (auto full = queue_.find({recordingId, FrameIndexJobKind::full}); full != queue_.end()) {
    const auto& e = full->second;
    const bool backgroundRebuildOfReady = e.origin != FrameIndexOrigin::userRequested && e.indexWasReady && row &&
                                          row->phase == Phase::ready;
    if (!backgroundRebuildOfReady) {
      if (pause && e.journalFraction) return FrameIndexStatus::indexing(*e.journalFraction, pause);
      return FrameIndexStatus::queued(pause);
    }
  }
  const auto availability = FrameVideoAvailability::of(video);
  const bool local = video.kind == VideoFileState::Kind::local;
  if (!row) return FrameIndexStatus::notIndexed(local ? FrameVideoAvailability{FrameVideoAvailability::Kind::local, 0} : availability);
  switch (row->phase) {
    case Phase::ready:
      if (queue_.count({recordingId, FrameIndexJobKind::visualOnly}))
        return FrameIndexStatus::ready({FrameVisualCoverage::Kind::addingVisual, {}, std::nullopt});
      return FrameIndexStatus::ready(coverage(*row, video));
    case Phase::pending:
    case Phase::indexing:
      if (!local) return FrameIndexStatus::notIndexed(availability);
      return autoIndexing_ ? FrameIndexStatus::queued(pause) : FrameIndexStatus::cancelled();
    case Phase::failed:
      if (!local) return FrameIndexStatus::notIndexed(availability);
      return FrameIndexStatus::failed(
          {FrameIndexFailure::kindNamed(row->lastError.value_or("")).value_or(FrameIndexFailure::Kind::unknown), true});
    case Phase::cancelled:
      if (!local) return FrameIndexStatus::notIndexed(availability);
      return FrameIndexStatus::cancelled();
  }
  return FrameIndexStatus::notIndexed(availability);
}

FrameIndexScheduler::Snapshot State::snapshot() const {
  Snapshot s;
  s.queued = queue_.size();
  s.autoIndexing = autoIndexing_;
  s.isShutDown = isShutDown_;
  s.conditions = conditions_;
  s.resumeNotBefore = resumeNotBefore_;
  s.backfillNotBefore = backfillNotBefore_;
  s.clockFloor = clockFloor_;
  s.draining = draining_;
  s.napping = nap_ != nullptr;
  s.runningRecording = runningRecording();
  for (const auto& [id, wait] : downloads_) s.downloads.insert(id);
  s.failures = failures_;
  s.reportedRecordings = reportedRecordings_;
  s.jobEndWaiters = jobEndWaiters_.size();
  return s;
}

}  // namespace murmory::ai
