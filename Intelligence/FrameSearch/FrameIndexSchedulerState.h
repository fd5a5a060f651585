#pragma once
// The scheduler's own records, shared by its source files only. Everything here is touched on the
// scheduler's strand alone, except JobProgress, which the running job's progress callback reaches
// from its own threads under the record's lock.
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

struct FrameIndexScheduler::State {
  bool autoIndexing = true;
  bool isShutDown = false;
  std::map<std::pair<std::int64_t, FrameIndexJobKind>, SchedulerEntry> queue;
  std::uint64_t nextSequence = 0;
  std::optional<SchedulerActiveJob> activeJob;
  std::map<std::int64_t, SchedulerDownloadWait> downloads;
  std::map<std::int64_t, FrameIndexFailure> failures;
  std::set<FrameIndexPauseReason> conditions;
  platform::Date resumeNotBefore{};  // the distant past is the epoch
  platform::Date backfillNotBefore{};
  platform::Date clockFloor{};
  bool draining = false;
  std::shared_ptr<asio::cancellation_signal> nap;
  std::map<std::int64_t, std::shared_ptr<SchedulerWaiter>> jobEndWaiters;
  std::set<std::int64_t> jobEndWaitsGivenUp;
  std::int64_t nextWaiterID = 0;
  std::shared_ptr<SchedulerSweepLink> sweepTail;
  std::optional<FrameIndexPauseReason> reportedPause;
  int reportedWaiting = 0;
  std::set<std::int64_t> reportedRecordings;
  std::uint64_t nextDownloadID = 0;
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
