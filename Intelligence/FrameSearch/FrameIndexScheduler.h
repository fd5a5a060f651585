#pragma once
// The one owner of all video-indexing work of the library: one queue of indexing entries, at most
// one job running, the pause conditions, failure records, waits for remote videos and for the end of
// the running job. It reports everything it does as FrameSearchEvents through its `emit` dependency
// and never calls its service back.
//
// Its state lives on a strand of its own over the shared worker pool, never on the main loop: a
// stuck mount holds up indexing, not the application. Every public operation is a coroutine that may
// be awaited from any executor; it runs on the strand and resumes the caller on its own executor.
// Database calls are offloaded to the worker pool; each operation looks at its state again after
// every suspension. No operation throws.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameIndexPlanner.h"
#include "Intelligence/FrameSearch/FrameIndexStopToken.h"
#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"

namespace murmory::ai {

struct FrameIndexSchedulerDependencies {
  std::shared_ptr<db::DatabaseManager> database;
  FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
  std::shared_ptr<VideoFileInspecting> inspector;
  std::shared_ptr<FrameEmbedderProviding> embedders;
  // The wall clock; any thread.
  std::function<platform::Date()> now;
  // Suspends for the seconds given (negative: 0) and throws when the awaiting coroutine is
  // cancelled. The scheduler never asks for more than a day at once.
  std::function<asio::awaitable<void>(double)> sleep;
  // Runs one job to its end; never throws. The progress callback may be called from any thread.
  std::function<asio::awaitable<FrameIndexJobOutcome>(FrameIndexJobRequest, std::shared_ptr<FrameIndexStopToken>,
                                                      std::function<void(double)>)>
      runJob;
  // Hands one event to the service at once; any thread; never calls the scheduler back.
  std::function<void(const FrameSearchEvent&)> emit;
  // Videos are read only inside this folder: a recording whose files lie elsewhere has a missing video.
  std::filesystem::path recordingsFolder;
};

class FrameIndexScheduler : public std::enable_shared_from_this<FrameIndexScheduler> {
 public:
  static std::shared_ptr<FrameIndexScheduler> make(FrameIndexSchedulerDependencies dependencies);
  ~FrameIndexScheduler();
  FrameIndexScheduler(const FrameIndexScheduler&) = delete;
  FrameIndexScheduler& operator=(const FrameIndexScheduler&) = delete;

  // Queues one recording (or waits for its remote video) when it may and can be indexed now.
  asio::awaitable<void> enqueue(std::int64_t recordingId, FrameIndexOrigin origin, FrameIndexJobKind kind, bool reset,
                                bool allowICloudDownload);
  // Calls off a recording's queued work, download wait and running job.
  asio::awaitable<void> cancel(std::int64_t recordingId, FrameIndexStopReason reason);
  // A recording's video was deleted (the recording stays): its work is called off as deleted, then
  // its new status is reported.
  asio::awaitable<void> videoDeleted(std::int64_t recordingId);
  // Drops queued visual-only entries and stops a running visual-only job (the visual model went).
  asio::awaitable<void> cancelVisualPasses();
  // Sets or clears one pause reason.
  asio::awaitable<void> setCondition(FrameIndexPauseReason reason, bool active);
  // Waits at most `timeout` seconds for the running job to let go of its model; logs a time-out.
  asio::awaitable<void> waitForEmbedderRelease(double timeout);
  // Runs one sweep after any requested earlier; returns when it has run.
  asio::awaitable<void> runSweep(FrameIndexSweep sweep);
  asio::awaitable<void> setAutoIndexing(bool on);
  asio::awaitable<FrameIndexStatus> status(std::int64_t recordingId);
  // Stops everything (shuttingDown), refuses later work, waits up to 3 s for the running job.
  asio::awaitable<void> shutdown();

  // The window video of a recording's audio file, or none when either lies outside `folder`.
  static std::optional<std::filesystem::path> videoURL(const std::filesystem::path& recordingFile,
                                                       const std::filesystem::path& folder);

  // ---- What the tests look at (awaited like the operations).
  struct Snapshot {
    std::size_t queued = 0;
    bool autoIndexing = true;
    bool isShutDown = false;
    std::set<FrameIndexPauseReason> conditions;
    platform::Date resumeNotBefore;
    platform::Date backfillNotBefore;
    platform::Date clockFloor;
    bool draining = false;
    bool napping = false;
    std::optional<std::int64_t> runningRecording;
    std::set<std::int64_t> downloads;
    std::map<std::int64_t, FrameIndexFailure> failures;
    std::set<std::int64_t> reportedRecordings;
    std::size_t jobEndWaiters = 0;
  };
  asio::awaitable<Snapshot> snapshot();
  // One waiting job; at most one per recording and kind.
  struct Entry {
    std::int64_t recordingId = 0;
    FrameIndexJobKind kind = FrameIndexJobKind::full;
    FrameIndexOrigin origin = FrameIndexOrigin::backfill;
    bool reset = false;
    bool allowICloudDownload = false;
    platform::Date date;  // the recording's: orders background entries, newest first
    FrameIndexPlanner::Group group = FrameIndexPlanner::Group::index;
    std::uint64_t sequence = 0;
    bool atHead = false;
    std::optional<platform::Date> notBefore;
    int failedAttempts = 0;
    int attemptLimit = 1;
    int restarts = 0;
    std::optional<double> journalFraction;
    bool indexWasReady = false;
  };
  asio::awaitable<std::vector<Entry>> queuedEntries();

  // The scheduler's own, seen by its source files only: what a job's start reads, and the
  // scheduler's state with every change of it (FrameIndexSchedulerState.h).
  struct Prepared;
  class State;

 private:
  explicit FrameIndexScheduler(FrameIndexSchedulerDependencies dependencies);

  // Runs `body` on the strand and resumes the caller with its result.
  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> body);

  // ---- the drain loop, preparing, running and settling a job
  void kickDrain();
  asio::awaitable<void> drain();
  asio::awaitable<void> napUntil(platform::Date date);
  asio::awaitable<Prepared> prepare(Entry entry);
  asio::awaitable<void> run(Entry entry, Prepared prepared);
  asio::awaitable<void> settle(Entry entry, FrameIndexJobRequest request, std::shared_ptr<FrameIndexStopToken> token,
                               double progress, FrameIndexJobOutcome outcome);

  // ---- follow-ups of a job's end
  asio::awaitable<void> countFailure(FrameIndexFailure failure, Entry entry, FrameIndexJobRequest request,
                                     std::shared_ptr<FrameIndexStopToken> token, std::optional<db::FrameIndexState> row);
  asio::awaitable<void> queueRestart(Entry entry, FrameIndexJobRequest request, std::optional<db::FrameIndexState> row);
  asio::awaitable<bool> videoWasRenamed(FrameIndexJobRequest request);
  asio::awaitable<void> markCancelled(std::int64_t recordingId);
  asio::awaitable<bool> recordingExists(std::int64_t recordingId);

  // ---- status
  asio::awaitable<void> reportStatus(std::int64_t recordingId);
  asio::awaitable<FrameIndexStatus> statusOnStrand(std::int64_t recordingId);
  // The video of a recording's stored audio file and its state (missing outside the folder).
  std::optional<std::filesystem::path> videoOf(const db::Recording& recording) const;
  VideoFileState videoState(const db::Recording& recording) const;

  // ---- waits for the running job's end
  asio::awaitable<bool> waitForRunningJobToEnd(double timeout);

  // ---- remote videos
  void beginDownload(std::int64_t recordingId, const std::filesystem::path& videoURL, FrameIndexJobKind kind, bool reset);
  asio::awaitable<void> awaitDownload(std::int64_t recordingId, std::uint64_t waitID);

  // ---- sweeps
  asio::awaitable<void> performSweep(FrameIndexSweep sweep);

  // Runs a blocking call on the worker pool and resumes on the strand.
  template <class Fn>
  auto database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>>;
  // A task of the strand whose cancellation the scheduler can ask for.
  void spawnOnStrand(std::function<asio::awaitable<void>()> work, std::shared_ptr<asio::cancellation_signal> signal = nullptr);

  FrameIndexSchedulerDependencies d_;
  asio::strand<asio::thread_pool::executor_type> strand_;
  std::unique_ptr<State> state_;  // REQUIRES: the strand, for every use
};

}  // namespace murmory::ai
