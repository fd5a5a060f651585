#pragma once
// The scheduler's state and every change made to it, in one place (FrameIndexSchedulerState.cpp);
// shared by the scheduler's source files only. The scheduler's operations read the database and
// the files, wait, and tell the state what they found; the state decides, and reports what changed
// as FrameSearchEvents. None of its members suspends or reads a file or the database.
//
// Where a recording stands:
//
//   (none) ──queue──▶ waiting ──start──▶ running ──return──▶ settling ──settle──▶ (none)
//     │                  ▲  │                                   │
//     │                  │  └─ dropped: a cancel, automatic     └─ back to waiting: put back after a pause or
//     │                  │     indexing off, a stop of all,        a preemption, a retry after its delay, a
//     │                  │     its video not here when due         restart, a visual pass; never when the job
//     │                  │                                         was dropped (dropOnEnd) or the scheduler
//     └─ remote video ─▶ downloading ──arrived──┘                  shut down; a failure given up is recorded
//                           └─ refused or too late: failed (a record that the next request clears)
//
// And the scheduler as a whole: a drain loop takes the ready entry that goes first, one job at a
// time, and naps until the next start time when none is ready; any pause condition stops the
// running job and holds the queue, and the queue resumes a while after the last one ends (see
// pauseEnds); automatic indexing may be switched off (automatic work goes) and on; shutting down
// stops everything, for good.
//
// Everything here is touched on the scheduler's strand alone, except JobProgress, which the
// running job's progress callback reaches from its own threads under the record's lock.
#include <asio.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameIndexScheduler.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Platform/Concurrency.h"
#include "Platform/Resumption.h"

namespace murmory::ai {

using SchedulerEntry = FrameIndexScheduler::Entry;
using Group = FrameIndexPlanner::Group;

// The progress record shared by the scheduler and the job's callback.
struct SchedulerJobProgress {
  std::mutex lock;
  double fraction = 0;
  std::optional<FrameIndexPauseReason> pause;
  bool heardFromJob = false;
  bool ended = false;
  // REQUIRES: lock held. Takes `v` when finite, within 0 to 1, and growing (or the first report).
  template <class Report>
  void advance(double v, Report report) {
    if (ended || !std::isfinite(v)) return;
    const double c = std::clamp(v, 0.0, 1.0);
    const bool first = !heardFromJob;
    heardFromJob = true;
    if (c > fraction || (first && c != fraction)) {
      fraction = c;
      report(c, pause);
    }
  }
};

struct SchedulerActiveJob {
  SchedulerEntry entry;
  FrameIndexJobRequest request;
  std::shared_ptr<FrameIndexStopToken> token;
  std::shared_ptr<SchedulerJobProgress> progress;
  bool runFinished = false;
  bool dropOnEnd = false;
};

struct SchedulerDownloadWait {
  std::uint64_t id = 0;
  std::shared_ptr<asio::cancellation_signal> task;
  FrameIndexJobKind kind = FrameIndexJobKind::full;
  bool reset = false;
};

// A caller waiting for the running job to end: resumed once, by the job's end or by its time limit.
struct SchedulerWaiter {
  platform::Resumption<> resume;
  std::shared_ptr<asio::cancellation_signal> timer;
};

// One link of the chain of sweeps: done once its sweep has run; later sweeps wait for it.
struct SchedulerSweepLink {
  bool done = false;
  std::vector<platform::Resumption<>> waiting;
};

struct FrameIndexScheduler::Prepared {
  std::optional<db::Recording> recording;
  std::optional<db::FrameIndexState> row;
  std::optional<std::pair<int, int>> coverage;  // covered, total
  bool failed = false;
};

class FrameIndexScheduler::State {
 public:
  // `d` outlives the state (both belong to the scheduler).
  explicit State(const FrameIndexSchedulerDependencies& d) : d_(d) {}

  // ---- the scheduler's time: the later of the clock and the end of the last nap that ran out
  platform::Date time() const { return std::max(d_.now(), clockFloor_); }

  // ---- the switches
  bool isShutDown() const { return isShutDown_; }
  bool isAutoIndexing() const { return autoIndexing_; }
  // Sets the switch; the recordings whose status may have changed, none when it was already so (or
  // the scheduler is shut down). Off drops the automatic entries and stops an automatic job.
  std::optional<std::set<std::int64_t>> switchAutoIndexing(bool on);
  // The first call shuts down: everything stops (shuttingDown) and no work starts again. False
  // when it had shut down already.
  bool shutDown();

  // ---- the queue
  // A new entry for `recordingId`, as a request or a sweep makes it (before merging).
  Entry entry(std::int64_t recordingId, FrameIndexJobKind kind, FrameIndexOrigin origin, bool reset,
              platform::Date date) const;
  // Queues `entry`, merged with the one of its recording and kind that waits; a full entry
  // replaces a visual-only one, and a visual-only one waits for no full one. A user's request
  // preempts a running backfill job.
  void insert(Entry entry);
  // The entry that goes first among those whose start time has come.
  std::optional<Entry> nextReady() const;
  // The earliest start time of an entry, none when the queue is empty.
  std::optional<platform::Date> nextStart() const;
  bool isQueued(std::int64_t recordingId, FrameIndexJobKind kind) const { return queue_.count({recordingId, kind}) > 0; }
  void dequeue(std::int64_t recordingId, FrameIndexJobKind kind) { queue_.erase({recordingId, kind}); }
  // Reports the number of waiting recordings when it changed.
  void publishQueueCount();
  std::vector<Entry> entries() const;

  // ---- the drain loop
  // Jobs may start: not shut down, and no pause condition.
  bool mayStartJobs() const { return !isShutDown_ && conditions_.empty(); }
  // True when a drain loop is to be started (none runs); otherwise cuts the running loop's nap.
  bool wakeDrain();
  void drainEnded() { draining_ = false; }
  // A nap begins: the signal that cuts it short. When it ends, a nap that ran out up to `reached`
  // raises the scheduler's time to it.
  std::shared_ptr<asio::cancellation_signal> napBegins();
  void napEnds(const std::shared_ptr<asio::cancellation_signal>& nap, std::optional<platform::Date> reached);

  // ---- the running job
  // The entry's job starts with the share `starting` done: it leaves the queue and becomes the
  // running job. Returns its stop token and its progress callback (any thread).
  std::pair<std::shared_ptr<FrameIndexStopToken>, std::function<void(double)>> jobStarts(
      const Entry& entry, const FrameIndexJobRequest& request, double starting);
  // The running job's run returned: no more progress, the waits for its end are over. The share
  // of it done.
  double jobReturned();
  // The running job's outcome was settled: no job runs.
  void jobSettled() { activeJob_.reset(); }
  // A job runs (its run has not returned).
  bool jobRunning() const { return activeJob_ && !activeJob_->runFinished; }
  std::optional<std::int64_t> runningRecording() const;
  // The job settling now may be queued again: it was not dropped and the scheduler runs on.
  bool mayRequeueSettlingJob() const { return !isShutDown_ && activeJob_ && !activeJob_->dropOnEnd; }
  // A job that was paused or preempted goes back to the head of its origin, carrying on its journal.
  void putBack(const Entry& entry, const VideoFileIdentity& identity, const std::optional<db::FrameIndexState>& row,
               double progress);
  // After a full pass, the visual pass of the installed model when the index lacks its vectors.
  void queueVisualPassIfNeeded(const Entry& entry, const std::optional<std::string>& visualModelID,
                               const std::optional<db::FrameIndexState>& row);
  // A backfill job ended: the next one waits the configured pause.
  void backfillJobEnded();

  // ---- stopping work
  // Calls off a recording's queued entries, download wait and running job (which is not put
  // back). Whether each was there: {queued, downloading, running}.
  struct CalledOff {
    bool queued = false;
    bool downloading = false;
    bool running = false;
  };
  CalledOff callOff(std::int64_t recordingId, FrameIndexStopReason reason);
  // Drops the visual-only entries and stops a running visual-only job; the recordings whose
  // status is to be reported (all reported ones, but the stopped job's, which reports its own).
  std::set<std::int64_t> cancelVisualPasses();
  // Drops everything the scheduler knows of a recording that is gone.
  void forget(std::int64_t recordingId);
  // Stops all work for a rebuild (cancelledByUser): the recordings it touched.
  std::set<std::int64_t> stopEverything(FrameIndexStopReason reason);

  // ---- pauses
  // A pause condition begins: the running job stops (paused). False when it held already.
  bool pauseBegins(FrameIndexPauseReason reason);
  // A pause condition ends: nothing starts before its delay has passed (a cool-down after heat or
  // memory pressure, a short one otherwise; the resume time never moves back). The delay in
  // seconds, none when the condition did not hold.
  std::optional<double> pauseEnds(FrameIndexPauseReason reason);

  // ---- remote videos
  bool isDownloading(std::int64_t recordingId) const { return downloads_.count(recordingId) > 0; }
  // A request for a recording whose download is awaited already: its reset joins the wait's.
  bool joinDownload(std::int64_t recordingId, bool reset);
  // A download began: its wait id and the signal that calls the wait off.
  std::pair<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> downloadBegins(std::int64_t recordingId,
                                                                                     FrameIndexJobKind kind, bool reset);
  bool isCurrentDownload(std::int64_t recordingId, std::uint64_t waitID) const;
  // The wait is over (the video arrived, did not, or the recording is gone).
  SchedulerDownloadWait downloadEnds(std::int64_t recordingId);

  // ---- failures
  void failed(std::int64_t recordingId, FrameIndexFailure failure);
  void clearFailure(std::int64_t recordingId) { failures_.erase(recordingId); }
  void clearFailures() { failures_.clear(); }
  std::set<std::int64_t> failedRecordings() const;

  // ---- waits for the running job's end
  std::int64_t addJobEndWaiter(std::shared_ptr<SchedulerWaiter> waiter);
  // The wait's time limit passed, or its caller gave up: it resumes as given up.
  void giveUpJobEndWait(std::int64_t id);
  // Whether the wait ended by giving up; forgets it.
  bool wasGivenUp(std::int64_t id) { return jobEndWaitsGivenUp_.erase(id) > 0; }

  // ---- sweeps run one after another: the link of a new sweep, and the one it waits for
  std::pair<std::shared_ptr<SchedulerSweepLink>, std::shared_ptr<SchedulerSweepLink>> joinSweeps();

  // ---- what is reported
  void emitStatus(std::int64_t recordingId, FrameIndexStatus status);
  std::set<std::int64_t> reportedRecordings() const { return reportedRecordings_; }
  // A recording's status from what is stored of it and its video, as the scheduler stands.
  FrameIndexStatus describe(std::int64_t recordingId, const std::optional<db::FrameIndexState>& row,
                            const VideoFileState& video) const;
  // The stored journal of an interrupted full pass carries on with this video file.
  bool journalCarriesOn(const std::optional<db::FrameIndexState>& row, const VideoFileIdentity& identity) const;
  // The share of its samples the journal of an interrupted full pass has covered.
  std::optional<double> journalFraction(const std::optional<db::FrameIndexState>& row) const;
  Snapshot snapshot() const;

 private:
  platform::Date startTime(const Entry& entry) const;
  static Entry merge(const Entry& existing, const Entry& newer);
  bool removeEntries(std::int64_t recordingId);
  void stopRunningJob(FrameIndexStopReason reason);
  void cancelNap();
  void endJobWaits();
  std::optional<FrameIndexPauseReason> shownPause() const { return shownPauseReason(conditions_); }
  // Reports the pause shown when it changed, with the status of every waiting full entry and of
  // the running job.
  void publishPause();
  FrameVisualCoverage coverage(const db::FrameIndexState& row, const VideoFileState& video) const;
  int attemptLimit() const;

  const FrameIndexSchedulerDependencies& d_;
  bool autoIndexing_ = true;
  bool isShutDown_ = false;
  std::map<std::pair<std::int64_t, FrameIndexJobKind>, Entry> queue_;
  std::uint64_t nextSequence_ = 0;
  std::optional<SchedulerActiveJob> activeJob_;
  std::map<std::int64_t, SchedulerDownloadWait> downloads_;
  std::map<std::int64_t, FrameIndexFailure> failures_;
  std::set<FrameIndexPauseReason> conditions_;
  platform::Date resumeNotBefore_{};  // the distant past is the epoch
  platform::Date backfillNotBefore_{};
  platform::Date clockFloor_{};
  bool draining_ = false;
  std::shared_ptr<asio::cancellation_signal> nap_;
  std::map<std::int64_t, std::shared_ptr<SchedulerWaiter>> jobEndWaiters_;
  std::set<std::int64_t> jobEndWaitsGivenUp_;
  std::int64_t nextWaiterID_ = 0;
  std::shared_ptr<SchedulerSweepLink> sweepTail_;
  std::optional<FrameIndexPauseReason> reportedPause_;
  int reportedWaiting_ = 0;
  std::set<std::int64_t> reportedRecordings_;
  std::uint64_t nextDownloadID_ = 0;
};

namespace scheduler {

inline const platform::Logger& log() { return FrameSearchLog::logger(); }

// A wait the scheduler asks of `sleep`: never more than a day, so a huge configured delay can't
// overflow a timer; the loop that waits looks again after it.
constexpr double kLongestWait = 86400.0;
inline double boundedWait(double seconds) {
  if (!std::isfinite(seconds)) return seconds > 0 ? kLongestWait : 0.0;
  return std::clamp(seconds, 0.0, kLongestWait);
}

// `date` plus `seconds`, held within thirty years either way (dates count nanoseconds: a few
// centuries overflow them).
inline platform::Date later(platform::Date date, double seconds) {
  constexpr double bound = 1e9;
  const double s = std::isfinite(seconds) ? std::clamp(seconds, -bound, bound) : (seconds > 0 ? bound : 0.0);
  return date + std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(s));
}

inline double secondsBetween(platform::Date from, platform::Date to) {
  return std::chrono::duration<double>(to - from).count();
}

inline bool isNotFound(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const db::DatabaseError& e) {
    return e.code() == db::DatabaseErrorCode::notFound;
  } catch (...) {
    return false;
  }
}

inline std::string wholeSeconds(double seconds) { return fmt::format("{:.0f}", seconds); }

}  // namespace scheduler

template <class Fn>
auto FrameIndexScheduler::database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
  co_return co_await platform::offload(std::move(fn));
}

template <class T>
asio::awaitable<T> FrameIndexScheduler::onStrand(asio::awaitable<T> body) {
  auto self = shared_from_this();
  co_return co_await asio::co_spawn(strand_, std::move(body), asio::use_awaitable);
}

}  // namespace murmory::ai
