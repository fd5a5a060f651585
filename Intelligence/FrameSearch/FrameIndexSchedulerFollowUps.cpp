// What follows a job's end (failure counting and retries, restarts and renamed videos),
// cancellation, and reading a recording's index status.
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
  auto& state = *state_;
  if (state.isQueued(id, FrameIndexJobKind::full) || state.isDownloading(id)) co_return;
  if (!givingUp) {
    if (!state.mayRequeueSettlingJob()) co_return;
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
    retry.notBefore = scheduler::later(state.time(), delay);
    retry.reset = entry.reset && !state.journalCarriesOn(row, request.identity);
    retry.journalFraction = state.journalFraction(row);
    state.insert(retry);
    log().info("Recording {}: tried again in {} s (attempt {})", id, pub(scheduler::wholeSeconds(delay)), attempts + 1);
    co_return;
  }
  if (!row) state.failed(id, failure);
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
  auto& state = *state_;
  if (!state.mayRequeueSettlingJob()) co_return;
  if (entry.restarts >= 1) {
    log().info("Recording {}: its video keeps changing; left to the next sweep", id);
    co_return;
  }
  const bool renamed = co_await videoWasRenamed(request);
  if (!state.mayRequeueSettlingJob()) co_return;
  if (state.isQueued(id, renamed ? entry.kind : FrameIndexJobKind::full) || state.isDownloading(id)) co_return;
  const bool reset = entry.reset && !state.journalCarriesOn(row, request.identity);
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
    state.insert(fresh);
    co_return;
  }
  log().info("Recording {}: its video was renamed; the job carries on under the new name", id);
  Entry carried = entry;
  carried.atHead = true;
  carried.notBefore.reset();
  carried.reset = reset;
  carried.restarts = entry.restarts + 1;
  carried.journalFraction = entry.kind == FrameIndexJobKind::full && !reset ? state.journalFraction(row) : std::nullopt;
  carried.indexWasReady = row && row->phase == Phase::ready;
  state.insert(carried);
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

asio::awaitable<void> FrameIndexScheduler::reportStatus(std::int64_t recordingId) {
  const auto status = co_await statusOnStrand(recordingId);
  state_->emitStatus(recordingId, status);
}

asio::awaitable<void> FrameIndexScheduler::cancel(std::int64_t recordingId, FrameIndexStopReason reason) {
  auto body = [this, recordingId, reason]() -> asio::awaitable<void> {
    const auto off = state_->callOff(recordingId, reason);
    if (off.queued || off.running || off.downloading)
      log().info("Recording {}: indexing called off ({})", recordingId, pub(reason.schedulerLogName()));
    using K = FrameIndexStopReason::Kind;
    if (reason.kind == K::cancelledByUser) {
      if (!off.running) {
        co_await markCancelled(recordingId);
        co_await reportStatus(recordingId);
      }
    } else if (reason.kind == K::recordingDeleted) {
      state_->forget(recordingId);
    } else if (!off.running) {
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
    for (auto id : state_->cancelVisualPasses()) co_await reportStatus(id);
  };
  co_await onStrand(body());
}

// ---- status

asio::awaitable<FrameIndexStatus> FrameIndexScheduler::statusOnStrand(std::int64_t recordingId) {
  if (state_->isShutDown()) co_return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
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
  co_return state_->describe(recordingId, row, video);
}

asio::awaitable<FrameIndexStatus> FrameIndexScheduler::status(std::int64_t recordingId) {
  auto body = [this, recordingId]() -> asio::awaitable<FrameIndexStatus> { co_return co_await statusOnStrand(recordingId); };
  co_return co_await onStrand(body());
}

}  // namespace murmory::ai
