// What follows a job's end (failure counting and retries, restarts and renamed videos, visual
// catch-up), cancellation, and every recording's index status.
#include "Intelligence/FrameSearch/FrameIndexSchedulerState.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
using scheduler::log;
using Phase = db::FrameIndexPhase;

// ---- failures and retries

asio::awaitable<void> FrameIndexScheduler::countFailure(FrameIndexFailure failure, Entry entry, FrameIndexJobRequest request,
                                                        std::shared_ptr<FrameIndexStopToken> token,
                                                        std::optional<db::FrameIndexState> row) {
  if (entry.kind == FrameIndexJobKind::visualOnly) co_return;
  const auto id = entry.recordingId;
  const int attempts = entry.failedAttempts + 1;
  const auto configured = std::clamp<std::int64_t>(d_.configuration.maxJobAttempts, -1, 1 << 20);
  const int limit = static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(entry.attemptLimit, configured)));
  const bool givingUp = !failure.canRetry || attempts >= limit;
  const std::string kind(FrameIndexFailure::name(failure.kind));
  if (row) {
    try {
      auto db = d_.database;
      auto write = [db, id, givingUp, kind] { db->setFrameIndexPhase(id, givingUp ? Phase::failed : Phase::pending, kind, true); };
      co_await database(std::move(write));
    } catch (...) {
      log().error("Recording {}: the failure couldn't be saved ({})", id,
                  pub(FrameSearchLog::domainAndCode(std::current_exception())));
    }
    const auto reason = token->reason();
    if (reason && reason->kind == FrameIndexStopReason::Kind::cancelledByUser) {
      co_await markCancelled(id);
      co_return;
    }
  }
  if (s_->queue.count({id, FrameIndexJobKind::full})) co_return;
  if (s_->downloads.count(id)) co_return;
  if (!givingUp) {
    if (s_->isShutDown || !s_->activeJob || s_->activeJob->dropOnEnd) co_return;
    const auto& delays = d_.configuration.retryDelays;
    double delay = 0;
    if (!delays.empty()) {
      const auto index = std::min<std::size_t>(delays.size() - 1, static_cast<std::size_t>(std::max(attempts - 1, 0)));
      delay = std::max(delays[index], 0.0);
      if (!std::isfinite(delay)) delay = std::isnan(delay) ? 0.0 : delay;
    }
    Entry retry = entry;
    retry.failedAttempts = attempts;
    retry.atHead = false;
    retry.notBefore = scheduler::later(std::max(d_.now(), s_->clockFloor), delay);
    retry.reset = entry.reset && !journalCarriesOn(row, request.identity);
    retry.journalFraction = journalFraction(row);
    insert(retry);
    log().info("Recording {}: tried again in {} s (attempt {})", id, pub(scheduler::wholeSeconds(delay)), attempts + 1);
    co_return;
  }
  if (!row) s_->failures[id] = failure;
  log().error("Recording {}: indexing failed ({}) after {} attempts", id, pub(kind), attempts);
}

// ---- restarts and renamed videos

asio::awaitable<bool> FrameIndexScheduler::videoWasRenamed(FrameIndexJobRequest request) {
  std::optional<db::Recording> recording;
  try {
    auto db = d_.database;
    auto read = [db, id = request.recordingId] { return db->getRecording(id); };
    recording = co_await database(std::move(read));
  } catch (...) {
    co_return false;
  }
  const auto current = videoOf(*recording);
  if (!current) co_return false;
  if (current->lexically_normal() == request.videoURL.lexically_normal()) co_return false;
  if (d_.inspector->state(request.videoURL).kind != VideoFileState::Kind::missing) co_return false;
  const auto now = d_.inspector->state(*current);
  if (now.kind != VideoFileState::Kind::local && now.kind != VideoFileState::Kind::inICloud) co_return false;
  co_return now.identity.matches(request.identity);
}

asio::awaitable<void> FrameIndexScheduler::queueRestart(Entry entry, FrameIndexJobRequest request,
                                                        std::optional<db::FrameIndexState> row) {
  const auto id = entry.recordingId;
  auto refused = [this] { return s_->isShutDown || !s_->activeJob || s_->activeJob->dropOnEnd; };
  if (refused()) co_return;
  if (entry.restarts >= 1) {
    log().info("Recording {}: its video keeps changing; left to the next sweep", id);
    co_return;
  }
  const bool renamed = co_await videoWasRenamed(request);
  if (refused()) co_return;
  if (s_->queue.count({id, renamed ? entry.kind : FrameIndexJobKind::full}) || s_->downloads.count(id)) co_return;
  const bool reset = entry.reset && !journalCarriesOn(row, request.identity);
  if (!renamed) {
    Entry fresh;
    fresh.recordingId = id;
    fresh.kind = FrameIndexJobKind::full;
    fresh.origin = entry.origin;
    fresh.allowICloudDownload = entry.allowICloudDownload;
    fresh.date = entry.date;
    fresh.failedAttempts = entry.failedAttempts;
    fresh.attemptLimit = entry.attemptLimit;
    fresh.reset = reset;
    fresh.group = Group::rebuild;
    fresh.restarts = entry.restarts + 1;
    insert(fresh);
    co_return;
  }
  log().info("Recording {}: its video was renamed; the job carries on under the new name", id);
  Entry carried = entry;
  carried.atHead = true;
  carried.notBefore.reset();
  carried.reset = reset;
  carried.restarts = entry.restarts + 1;
  carried.journalFraction = entry.kind == FrameIndexJobKind::full && !reset ? journalFraction(row) : std::nullopt;
  carried.indexWasReady = row && row->phase == Phase::ready;
  insert(carried);
}

void FrameIndexScheduler::queueVisualPassIfNeeded(const Entry& entry, const std::optional<std::string>& visualModelID,
                                                  const std::optional<db::FrameIndexState>& row) {
  if (s_->isShutDown || !s_->activeJob || s_->activeJob->dropOnEnd) return;
  const auto model = d_.embedders->currentModelID();
  if (!model || visualModelID == model) return;
  if (!row || row->phase != Phase::ready || row->visualModelID == model) return;
  if (row->lastError && row->lastError->starts_with("visual:")) return;
  Entry e;
  e.recordingId = entry.recordingId;
  e.date = entry.date;
  e.kind = FrameIndexJobKind::visualOnly;
  e.origin = FrameIndexOrigin::backfill;
  e.group = Group::visual;
  e.attemptLimit = static_cast<int>(std::clamp<std::int64_t>(d_.configuration.maxJobAttempts, 1, 1 << 20));
  e.indexWasReady = true;
  insert(e);
}

// ---- cancellation

asio::awaitable<void> FrameIndexScheduler::markCancelled(std::int64_t recordingId) {
  try {
    auto db = d_.database;
    auto write = [db, recordingId] {
      const auto row = db->frameIndexState(recordingId);
      if (row && (row->phase == Phase::pending || row->phase == Phase::indexing))
        db->setFrameIndexPhase(recordingId, Phase::cancelled, row->lastError, false);
    };
    co_await database(std::move(write));
  } catch (...) {
    log().error("Recording {}: the cancel couldn't be saved ({})", recordingId,
                pub(FrameSearchLog::domainAndCode(std::current_exception())));
  }
}

void FrameIndexScheduler::forget(std::int64_t recordingId) {
  removeEntries(recordingId);
  if (auto wait = s_->downloads.find(recordingId); wait != s_->downloads.end()) {
    wait->second.task->emit(asio::cancellation_type::terminal);
    s_->downloads.erase(wait);
  }
  s_->failures.erase(recordingId);
  s_->reportedRecordings.erase(recordingId);
}

asio::awaitable<void> FrameIndexScheduler::reportStatus(std::int64_t recordingId) {
  const auto status = co_await statusOnStrand(recordingId);
  emitStatus(recordingId, status);
}

asio::awaitable<void> FrameIndexScheduler::cancel(std::int64_t recordingId, FrameIndexStopReason reason) {
  auto body = [this, recordingId, reason]() -> asio::awaitable<void> {
    const bool removed = removeEntries(recordingId);
    bool dropped = false;
    if (auto wait = s_->downloads.find(recordingId); wait != s_->downloads.end()) {
      wait->second.task->emit(asio::cancellation_type::terminal);
      s_->downloads.erase(wait);
      dropped = true;
    }
    const bool stopped = stopActiveJob(recordingId, reason);
    publishQueueCount();
    if (removed || stopped || dropped)
      log().info("Recording {}: indexing called off ({})", recordingId, pub(reason.schedulerLogName()));
    using K = FrameIndexStopReason::Kind;
    if (reason.kind == K::cancelledByUser) {
      if (!stopped) {
        co_await markCancelled(recordingId);
        co_await reportStatus(recordingId);
      }
    } else if (reason.kind == K::recordingDeleted) {
      forget(recordingId);
    } else if (!stopped) {
      co_await reportStatus(recordingId);
    }
  };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::videoDeleted(std::int64_t recordingId) {
  // The recording stays: its work ends as deleted, and its new status says the video is gone.
  co_await cancel(recordingId, FrameIndexStopReason::recordingDeleted());
  auto body = [this, recordingId]() -> asio::awaitable<void> { co_await reportStatus(recordingId); };
  co_await onStrand(body());
}

asio::awaitable<void> FrameIndexScheduler::cancelVisualPasses() {
  auto body = [this]() -> asio::awaitable<void> {
    std::set<std::int64_t> report;
    for (auto it = s_->queue.begin(); it != s_->queue.end();) {
      if (it->first.second == FrameIndexJobKind::visualOnly) {
        report.insert(it->first.first);
        it = s_->queue.erase(it);
      } else {
        ++it;
      }
    }
    std::optional<std::int64_t> stoppedJob;
    if (s_->activeJob && s_->activeJob->entry.kind == FrameIndexJobKind::visualOnly) {
      s_->activeJob->dropOnEnd = true;
      s_->activeJob->token->stop(FrameIndexStopReason::cancelledByUser());
      stoppedJob = s_->activeJob->entry.recordingId;
    }
    publishQueueCount();
    report.insert(s_->reportedRecordings.begin(), s_->reportedRecordings.end());
    if (stoppedJob) report.erase(*stoppedJob);
    for (auto id : report) co_await reportStatus(id);
  };
  co_await onStrand(body());
}

// ---- status

std::optional<FrameIndexPauseReason> FrameIndexScheduler::shownPause() const { return shownPauseReason(s_->conditions); }

bool FrameIndexScheduler::journalCarriesOn(const std::optional<db::FrameIndexState>& row, const VideoFileIdentity& identity) const {
  return row && row->phase != Phase::ready && row->phase != Phase::failed &&
         row->pipelineVersion == d_.configuration.pipelineVersion &&
         identity.matches(VideoFileIdentity{row->videoSize, row->videoModificationTime});
}

std::optional<double> FrameIndexScheduler::journalFraction(const std::optional<db::FrameIndexState>& row) const {
  if (!row || row->phase == Phase::ready || row->phase == Phase::failed || row->cursorMs < 0 || row->durationMs < 1)
    return std::nullopt;
  const auto interval = KeyframeSampler::intervalMs(d_.configuration.sampleInterval);
  if (interval < 1) return std::nullopt;
  const auto samples = row->durationMs / interval + (row->durationMs % interval != 0 ? 1 : 0);
  const auto share = std::clamp<std::int64_t>(static_cast<std::int64_t>(row->sampledCount) * 100 / samples, 0, 100);
  return share / 100.0;
}

FrameVisualCoverage FrameIndexScheduler::coverage(const db::FrameIndexState& row, const VideoFileState& video) const {
  using K = FrameVisualCoverage::Kind;
  const auto model = d_.embedders->currentModelID();
  if (!model) return {K::textOnly, FrameTextOnlyReason::modelNotInstalled, std::nullopt};
  if (row.visualModelID == model) return {K::visual, {}, std::nullopt};
  if (video.kind != VideoFileState::Kind::local) return {K::textOnly, FrameTextOnlyReason::videoNotLocal, std::nullopt};
  if (row.lastError && row.lastError->starts_with("visual:")) return {K::textOnly, FrameTextOnlyReason::visualFailed, std::nullopt};
  if (s_->autoIndexing) return {K::addingVisual, {}, std::nullopt};
  return {K::textOnly, FrameTextOnlyReason::autoIndexingOff, std::nullopt};
}

FrameIndexStatus FrameIndexScheduler::describe(std::int64_t recordingId, const std::optional<db::FrameIndexState>& row,
                                               const VideoFileState& video) const {
  if (s_->isShutDown) return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
  const auto pause = shownPause();
  if (s_->activeJob && !s_->activeJob->runFinished && s_->activeJob->entry.recordingId == recordingId) {
    double fraction;
    {
      std::lock_guard lock(s_->activeJob->progress->lock);
      fraction = s_->activeJob->progress->fraction;
    }
    if (s_->activeJob->entry.kind == FrameIndexJobKind::full) return FrameIndexStatus::indexing(fraction, pause);
    return FrameIndexStatus::ready({FrameVisualCoverage::Kind::addingVisual, {}, fraction});
  }
  if (s_->downloads.count(recordingId)) return FrameIndexStatus::downloadingVideo();
  if (auto failure = s_->failures.find(recordingId); failure != s_->failures.end()) return FrameIndexStatus::failed(failure->second);
  if (auto full = s_->queue.find({recordingId, FrameIndexJobKind::full}); full != s_->queue.end()) {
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
      if (s_->queue.count({recordingId, FrameIndexJobKind::visualOnly}))
        return FrameIndexStatus::ready({FrameVisualCoverage::Kind::addingVisual, {}, std::nullopt});
      return FrameIndexStatus::ready(coverage(*row, video));
    case Phase::pending:
    case Phase::indexing:
      if (!local) return FrameIndexStatus::notIndexed(availability);
      return s_->autoIndexing ? FrameIndexStatus::queued(pause) : FrameIndexStatus::cancelled();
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

asio::awaitable<FrameIndexStatus> FrameIndexScheduler::statusOnStrand(std::int64_t recordingId) {
  if (s_->isShutDown) co_return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
  std::optional<db::FrameIndexState> row;
  std::optional<db::Recording> recording;
  std::exception_ptr error;
  try {
    auto db = d_.database;
    auto read = [db, recordingId]() -> std::pair<std::optional<db::FrameIndexState>, std::optional<db::Recording>> {
      auto state = db->frameIndexState(recordingId);
      try {
        return {state, db->getRecording(recordingId)};
      } catch (const db::DatabaseError& e) {
        if (e.code() == db::DatabaseErrorCode::notFound) return {state, std::nullopt};
        throw;
      }
    };
    auto both = co_await database(std::move(read));
    row = std::move(both.first);
    recording = std::move(both.second);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    log().error("Recording {}: the frame index can't be read ({})", recordingId, pub(FrameSearchLog::domainAndCode(error)));
    co_return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::libraryUnavailable);
  }
  const auto video = recording ? videoState(*recording) : VideoFileState{};
  co_return describe(recordingId, row, video);
}

asio::awaitable<FrameIndexStatus> FrameIndexScheduler::status(std::int64_t recordingId) {
  auto body = [this, recordingId]() -> asio::awaitable<FrameIndexStatus> { co_return co_await statusOnStrand(recordingId); };
  co_return co_await onStrand(body());
}

}  // namespace murmory::ai
