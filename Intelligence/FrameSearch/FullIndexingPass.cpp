// The full indexing pass: checks the video is the file the job was given, begins or resumes the
// stored index, walks the samples, drops near duplicates, hands kept frames to workers and writes
// the decided samples strictly in sample order, the cursor never passing an unwritten sample. A
// pass that is stopped, fails or is killed is resumed right after the last sample written.
#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <stop_token>

#include "Database/FrameIndexStore.h"
#include "Intelligence/FrameSearch/FrameIndexJob.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Intelligence/FrameSearch/FrameWorker.h"
#include "Intelligence/FrameSearch/NearDuplicateFilter.h"
#include "Platform/Concurrency.h"
#include "Platform/EventChannel.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
using Phase = db::FrameIndexPhase;
using WriteResult = db::FrameWriteResult;

namespace {

constexpr const char* kVisualModelFailed = "visual:modelFailed";
// Frame text rows are keyed by recording and time: no sample or frame past this can be stored.
constexpr std::int64_t kLastStorableMs = db::DatabaseManager::frameTextRowsPerRecording - 1;

const platform::Logger& log() { return FrameSearchLog::logger(); }

bool sameFile(const VideoFileState& state, const VideoFileIdentity& identity, bool localOnly) {
  const bool here = state.kind == VideoFileState::Kind::local || (!localOnly && state.kind == VideoFileState::Kind::inICloud);
  return here && state.identity.matches(identity);
}

// The decided samples not yet written, in sample order; only the first is ever written.
struct OrderedCommitter {
  struct Entry {
    bool isFrame = false;
    std::int64_t sampleMs = 0;  // skip
    std::int64_t sequence = 0;  // frame
  };
  std::deque<Entry> entries;
  std::map<std::int64_t, db::IndexedFrame> frames;
  std::map<std::int64_t, FrameWork> results;
  std::int64_t nextSequence = 0;
  std::int64_t unwrittenFrameCount = 0;

  std::int64_t appendFrame(const db::IndexedFrame& frame) {
    const auto sequence = nextSequence++;
    frames.emplace(sequence, frame);
    entries.push_back({true, 0, sequence});
    ++unwrittenFrameCount;
    return sequence;
  }
  void appendSkip(std::int64_t sampleMs) { entries.push_back({false, sampleMs, 0}); }
};

class FullPassRun {
 public:
  FullPassRun(const FrameIndexJob& job, std::shared_ptr<FrameSamplingSession> session, const db::FrameIndexState& journal,
              VideoFileIdentity identity)
      : job_(job), session_(std::move(session)), recordingId_(journal.recordingId), identity_(identity),
        filter_(job.configuration.dedupeSettings()),
        progress_(0, job.progress) {
    const auto interval = KeyframeSampler::intervalMs(job.configuration.sampleInterval);
    all_ = KeyframeSampler::sampleTimes(session_->durationMs(), interval, -1, kLastStorableMs);
    lastSampleMs_ = all_.empty() ? -1 : all_.back();
    remaining_ = KeyframeSampler::sampleTimes(session_->durationMs(), interval, journal.cursorMs, kLastStorableMs);
    isResuming_ = journal.cursorMs >= 0;
    if (job.embedder) modelID_ = job.embedder->modelID();
    progress_ = ProgressSteps(all_.size(), job.progress);
    sampledCount_ = journal.sampledCount;
    keptCount_ = journal.keptCount;
    cursorMs_ = journal.cursorMs;
    savedCursorMs_ = journal.cursorMs;
    storedLastError_ = journal.lastError;
    // A decode in progress ends early when the job is stopped.
    decodeStopKey_ = job_.stopToken->addHandler([stop = decodeStop_](FrameIndexStopReason) { stop->request_stop(); });
    if (!decodeStopKey_) decodeStop_->request_stop();
  }
  ~FullPassRun() {
    if (decodeStopKey_) job_.stopToken->removeHandler(*decodeStopKey_);
  }

  asio::awaitable<FrameIndexJobOutcome> run() {
    if (storedLastError_) {
      if (*storedLastError_ == kVisualModelFailed) {
        visualFailed_ = true;
      } else {
        co_await setPhase(Phase::indexing, std::nullopt);
      }
    }
    progress_.report(sampledCount_);
    log().info("Recording {}: indexing {} of {} samples, {}, visual: {}", recordingId_, remaining_.size(), all_.size(),
               pub(std::string(isResuming_ ? "resuming" : "from the start")), modelID_.has_value());
    if (!remaining_.empty() && mayGoOn()) {
      // Awaited apart: g++ 12 lays out the frame of a co_await inside && wrongly.
      const bool seeded = co_await seedFilter();
      if (seeded && mayGoOn()) co_await loadEmbedder();
      if (mayGoOn()) co_await indexSamples();
    }
    co_await unloadEmbedder();
    co_return co_await conclude();
  }

 private:
  bool mayGoOn() const { return !job_.stopToken->isStopped() && !failure_ && !fileChanged_; }

  template <class Fn>
  auto database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>> {
    co_return co_await platform::offload(std::move(fn));
  }

  asio::awaitable<void> setPhase(Phase phase, std::optional<std::string> lastError) {
    auto db = job_.database;
    const auto id = recordingId_;
    try {
      auto write = [db, id, phase, lastError] { db->setFrameIndexPhase(id, phase, lastError, false); };
      co_await database(std::move(write));
      storedLastError_ = lastError;
    } catch (...) {
      log().error("Recording {}: the frame index phase couldn't be saved ({})", recordingId_,
                  pub(FrameIndexJob::logDescription(std::current_exception())));
    }
  }

  asio::awaitable<SampledFrame> decode(std::int64_t atMs) {
    auto session = session_;
    auto stop = decodeStop_;
    auto read = [session, stop, atMs] { return session->frame(atMs, stop->get_token()); };
    co_return co_await platform::offload(*job_.pool, std::move(read));
  }

  asio::awaitable<bool> seedFilter() {
    if (!isResuming_) co_return true;
    std::optional<db::IndexedFrame> last;
    try {
      auto db = job_.database;
      auto read = [db, id = recordingId_] { return db->lastIndexedFrame(id); };
      last = co_await database(std::move(read));
    } catch (...) {
      noteStorageFailure(std::current_exception());
      co_return false;
    }
    if (!last) {
      log().fault("Recording {}: the journal has a cursor but no kept frame; the filter starts empty", recordingId_);
      co_return true;
    }
    std::exception_ptr error;
    try {
      auto frame = co_await decode(last->sampleMs);
      filter_.seed(frame.image);
      lastKeptTimeMs_ = last->timeMs;
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      co_await noteDecodeFailure(error, last->sampleMs);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> loadEmbedder() {
    if (!job_.embedder || visualFailed_) co_return;
    loadAttempted_ = true;
    auto embedder = job_.embedder;
    std::exception_ptr error;
    try {
      auto load = [embedder] { embedder->load(); };
      co_await job_.embedderThread->run(std::move(load));
      embeddingEnabled_ = true;
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return;
    if (platform::isCancellation(error)) {
      log().info("Recording {}: the visual model is being removed; indexing the text only", recordingId_);
      co_return;
    }
    log().error("Recording {}: the visual model didn't load ({}); indexing the text only", recordingId_,
                pub(FrameIndexJob::logDescription(error)));
    embeddingEnabled_ = false;
    if (!visualFailed_) {
      visualFailed_ = true;
      co_await setPhase(Phase::indexing, std::string(kVisualModelFailed));
    }
  }

  asio::awaitable<void> unloadEmbedder() {
    if (!loadAttempted_ || !job_.embedder) co_return;
    embeddingEnabled_ = false;
    auto embedder = job_.embedder;
    try {
      auto unload = [embedder] { embedder->unload(); };
      co_await job_.embedderThread->run(std::move(unload));
    } catch (...) {
      log().fault("Recording {}: the visual model couldn't be unloaded: the indexing thread has stopped", recordingId_);
    }
  }

  // The sampling loop, with at most `slots` kept frames unwritten.
  asio::awaitable<void> indexSamples() {
    const std::int64_t slots = std::max<std::int64_t>(job_.configuration.maxFramesInFlight, 1);
    auto executor = co_await asio::this_coro::executor;
    auto reports = std::make_shared<platform::EventChannel<WorkerReport>>();
    std::int64_t inFlight = 0;
    auto nextReport = [&]() -> asio::awaitable<void> {
      auto report = co_await reports->receive();
      --inFlight;
      if (report) co_await take(std::move(*report));
    };
    for (const std::int64_t sampleMs : remaining_) {
      if (!mayGoOn()) break;
      SampledFrame frame;
      std::exception_ptr error;
      try {
        frame = co_await decode(sampleMs);
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        co_await noteDecodeFailure(error, sampleMs);
        break;
      }
      // A frame past the store's last time can't be kept; as the same frame as the last kept one,
      // the filter isn't asked about it.
      bool keep = false;
      double changed = 1.0;
      if (frame.timeMs <= kLastStorableMs && !(lastKeptTimeMs_ && *lastKeptTimeMs_ == frame.timeMs)) {
        const auto decision = filter_.evaluate(frame.image);
        keep = decision.keep;
        changed = decision.changedFraction;
      }
      if (!keep) {
        committer_.appendSkip(sampleMs);
        co_await writeReadyEntries();
        continue;
      }
      bool dropped = false;
      while (committer_.unwrittenFrameCount >= slots) {
        if (inFlight == 0) {
          noteStall();
          dropped = true;
          break;
        }
        co_await nextReport();
        if (!mayGoOn()) {
          dropped = true;
          break;
        }
      }
      if (dropped) break;
      lastKeptTimeMs_ = frame.timeMs;
      const auto sequence =
          committer_.appendFrame(db::IndexedFrame{recordingId_, frame.timeMs, sampleMs, frame.timeMs, changed});
      FrameWorker worker;
      worker.recordingId = recordingId_;
      worker.recognizer = job_.recognizer;
      worker.retry = job_.configuration.ocrRetry;
      worker.stopToken = job_.stopToken;
      worker.thread = job_.embedderThread;
      worker.embedder = embeddingEnabled_ ? job_.embedder : nullptr;
      worker.readPool = job_.pool;
      worker.clock = job_.clock;
      ++inFlight;
      auto task = [worker, sequence, frame]() -> asio::awaitable<WorkerReport> { co_return co_await worker.work(sequence, frame); };
      asio::co_spawn(executor, std::move(task), [reports, sequence, timeMs = frame.timeMs](std::exception_ptr error, WorkerReport report) {
        // A worker never throws; one that did reports its frame as abandoned.
        reports->send(error ? WorkerReport{sequence, timeMs, FrameWork::abandoned()} : std::move(report));
      });
      co_await writeReadyEntries();
    }
    while (inFlight > 0) co_await nextReport();
  }

  asio::awaitable<void> take(WorkerReport report) {
    if (report.work.kind == FrameWork::Kind::unreadable && !failure_)
      failure_ = FrameIndexFailure{FrameIndexFailure::Kind::textReaderBusy, true};
    if (report.work.kind == FrameWork::Kind::read && report.work.problem == VectorProblem::modelFailed) {
      if (!visualFailed_)
        log().error("Recording {}: the visual model failed at {} ms; indexing the rest as text only", recordingId_,
                    report.timeMs);
      embeddingEnabled_ = false;
      if (!visualFailed_) {
        visualFailed_ = true;
        co_await setPhase(Phase::indexing, std::string(kVisualModelFailed));
      }
    }
    committer_.results[report.sequence] = std::move(report.work);
    co_await writeReadyEntries();
  }

  asio::awaitable<bool> sameVideoFile() {
    auto inspector = job_.inspector;
    auto url = job_.request.videoURL;
    auto look = [inspector, url] { return inspector->state(url); };
    const auto state = co_await platform::offload(std::move(look));
    co_return sameFile(state, identity_, false);
  }

  asio::awaitable<void> noteDecodeFailure(std::exception_ptr error, std::int64_t atMs) {
    if (job_.stopToken->isStopped()) co_return;
    const bool same = co_await sameVideoFile();
    if (same) {
      if (!failure_) failure_ = FrameIndexFailure{FrameIndexFailure::Kind::unreadableVideo, true};
      log().error("Recording {}: the frame at {} ms can't be decoded ({})", recordingId_, atMs,
                  pub(FrameIndexJob::logDescription(error)));
    } else {
      fileChanged_ = true;
      log().info("Recording {}: the video changed while it was indexed", recordingId_);
    }
  }

  void noteStorageFailure(std::exception_ptr error) {
    writesStopped_ = true;
    if (!failure_) failure_ = FrameIndexFailure{FrameIndexFailure::Kind::storageFailed, true};
    log().error("Recording {}: the frame index couldn't be saved ({})", recordingId_, pub(FrameIndexJob::logDescription(error)));
  }

  void noteStall() {
    if (!failure_) failure_ = FrameIndexFailure{FrameIndexFailure::Kind::unknown, true};
    log().fault("Recording {}: the indexing loop waited for a slot with no frame in flight", recordingId_);
  }

  void recordingGone() {
    writesStopped_ = true;
    job_.stopToken->stop(FrameIndexStopReason::recordingDeleted());
  }

  bool checkpointDue() const {
    const auto every = job_.configuration.checkpointEverySamples;
    return every > 0 ? skipsSinceSave_ >= every : skipsSinceSave_ >= 1;
  }

  asio::awaitable<void> writeReadyEntries() {
    while (!writesStopped_ && !committer_.entries.empty()) {
      const auto entry = committer_.entries.front();
      if (entry.isFrame) {
        const auto result = committer_.results.find(entry.sequence);
        if (result == committer_.results.end()) co_return;
        if (result->second.kind != FrameWork::Kind::read) co_return;
        const auto frame = committer_.frames.find(entry.sequence);
        if (frame == committer_.frames.end()) co_return;
        const bool committed = co_await commit(frame->second, result->second.text, result->second.vector);
        if (!committed) co_return;
        committer_.entries.pop_front();
        committer_.frames.erase(entry.sequence);
        committer_.results.erase(entry.sequence);
        --committer_.unwrittenFrameCount;
        progress_.report(sampledCount_);
        continue;
      }
      committer_.entries.pop_front();
      ++sampledCount_;
      cursorMs_ = entry.sampleMs;
      ++skipsSinceSave_;
      progress_.report(sampledCount_);
      if (!checkpointDue()) continue;
      if (savedCursorMs_ < cursorMs_) {
        auto db = job_.database;
        auto write = [db, id = recordingId_, cursor = cursorMs_, sampled = sampledCount_] {
          return db->checkpointFrameIndex(id, cursor, sampled);
        };
        try {
          const auto written = co_await database(std::move(write));
          if (written == WriteResult::written) {
            savedCursorMs_ = cursorMs_;
            skipsSinceSave_ = 0;
          } else {
            recordingGone();
          }
        } catch (...) {
          noteStorageFailure(std::current_exception());
        }
      }
    }
  }

  asio::awaitable<bool> commit(const db::IndexedFrame& frame, const std::string& text,
                               const std::optional<std::vector<float>>& values) {
    std::optional<db::FrameVectorInput> vector;
    if (values && modelID_) vector = db::FrameVectorInput{*modelID_, *values};
    auto db = job_.database;
    auto write = [db, frame, text, vector, sampled = sampledCount_ + 1, kept = keptCount_ + 1] {
      return db->commitIndexedFrame(frame, text, vector, frame.sampleMs, sampled, kept);
    };
    try {
      const auto written = co_await database(std::move(write));
      if (written == WriteResult::recordingMissing) {
        recordingGone();
        co_return false;
      }
    } catch (...) {
      noteStorageFailure(std::current_exception());
      co_return false;
    }
    ++sampledCount_;
    ++keptCount_;
    cursorMs_ = savedCursorMs_ = frame.sampleMs;
    skipsSinceSave_ = 0;
    co_return true;
  }

  asio::awaitable<bool> saveCursor() {
    if (writesStopped_) co_return false;
    if (savedCursorMs_ >= cursorMs_) co_return true;
    auto db = job_.database;
    auto write = [db, id = recordingId_, cursor = cursorMs_, sampled = sampledCount_] {
      return db->checkpointFrameIndex(id, cursor, sampled);
    };
    try {
      const auto written = co_await database(std::move(write));
      if (written == WriteResult::recordingMissing) {
        recordingGone();
        co_return false;
      }
    } catch (...) {
      noteStorageFailure(std::current_exception());
      co_return false;
    }
    savedCursorMs_ = cursorMs_;
    skipsSinceSave_ = 0;
    co_return true;
  }

  bool deleted() const {
    const auto reason = job_.stopToken->reason();
    return reason && reason->kind == FrameIndexStopReason::Kind::recordingDeleted;
  }

  asio::awaitable<FrameIndexJobOutcome> conclude() {
    if (deleted()) co_return FrameIndexJobOutcome::stopped(FrameIndexStopReason::recordingDeleted());
    const bool stored = co_await saveCursor();
    if (deleted()) co_return FrameIndexJobOutcome::stopped(FrameIndexStopReason::recordingDeleted());
    if (stored && cursorMs_ >= lastSampleMs_) co_return co_await finish();
    if (const auto reason = job_.stopToken->reason()) {
      const bool byUser = reason->kind == FrameIndexStopReason::Kind::cancelledByUser;
      co_await setPhase(byUser ? Phase::cancelled : Phase::pending, storedLastError_);
      co_return FrameIndexJobOutcome::stopped(*reason);
    }
    if (fileChanged_) {
      co_await setPhase(Phase::pending, storedLastError_);
      co_return FrameIndexJobOutcome::restartNeeded();
    }
    const auto failure = failure_.value_or(FrameIndexFailure{FrameIndexFailure::Kind::unknown, true});
    co_await setPhase(Phase::pending, std::string(FrameIndexFailure::name(failure.kind)));
    co_return FrameIndexJobOutcome::failed(failure);
  }

  asio::awaitable<FrameIndexJobOutcome> finish() {
    const bool same = co_await sameVideoFile();
    if (!same) {
      log().info("Recording {}: the video changed while it was indexed", recordingId_);
      co_await setPhase(Phase::pending, storedLastError_);
      co_return FrameIndexJobOutcome::restartNeeded();
    }
    auto db = job_.database;
    const auto id = recordingId_;
    bool failedToStore = false;
    std::optional<std::string> covering;
    try {
      if (modelID_) {
        auto missing = [db, id, model = *modelID_] { return db->framesMissingVector(id, model).size(); };
        const auto count = co_await database(std::move(missing));
        if (count == 0) covering = modelID_;
      }
      const std::optional<std::string> wanted =
          !covering && visualFailed_ ? std::optional<std::string>(kVisualModelFailed) : std::nullopt;
      if (storedLastError_ != wanted) {
        auto write = [db, id, wanted] { db->setFrameIndexPhase(id, Phase::indexing, wanted, false); };
        co_await database(std::move(write));
        storedLastError_ = wanted;
      }
      auto finishing = [db, id, duration = session_->durationMs(), covering] {
        return db->finishFrameIndex(id, duration, covering);
      };
      const auto finished = co_await database(std::move(finishing));
      if (finished == WriteResult::recordingMissing) co_return FrameIndexJobOutcome::stopped(FrameIndexStopReason::recordingDeleted());
    } catch (...) {
      noteStorageFailure(std::current_exception());
      failedToStore = true;
    }
    if (failedToStore) {
      co_await setPhase(Phase::pending, std::string("storageFailed"));
      co_return FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::storageFailed, true});
    }
    progress_.finish();
    co_return FrameIndexJobOutcome::completed(keptCount_, covering);
  }

  const FrameIndexJob& job_;
  std::shared_ptr<FrameSamplingSession> session_;
  std::int64_t recordingId_;
  VideoFileIdentity identity_;
  KeyframeSampler::SampleTimes all_;
  KeyframeSampler::SampleTimes remaining_;
  std::int64_t lastSampleMs_ = -1;
  bool isResuming_ = false;
  std::optional<std::string> modelID_;
  NearDuplicateFilter filter_;
  ProgressSteps progress_;
  OrderedCommitter committer_;
  int sampledCount_ = 0;
  int keptCount_ = 0;
  std::int64_t cursorMs_ = -1;
  std::int64_t savedCursorMs_ = -1;
  std::int64_t skipsSinceSave_ = 0;
  std::optional<std::int64_t> lastKeptTimeMs_;
  std::optional<std::string> storedLastError_;
  bool loadAttempted_ = false;
  bool embeddingEnabled_ = false;
  bool visualFailed_ = false;
  std::optional<FrameIndexFailure> failure_;
  bool fileChanged_ = false;
  bool writesStopped_ = false;
  std::shared_ptr<std::stop_source> decodeStop_ = std::make_shared<std::stop_source>();
  std::optional<std::int64_t> decodeStopKey_;
};

}  // namespace

asio::awaitable<FrameIndexJobOutcome> FrameIndexJob::runFullPass() const {
  const auto id = request.recordingId;
  if (const auto reason = stopToken->reason()) co_return FrameIndexJobOutcome::stopped(*reason);
  auto inspect = [inspector = inspector, url = request.videoURL] { return inspector->state(url); };
  const auto state = co_await platform::offload(std::move(inspect));
  if (!sameFile(state, request.identity, true)) {
    log().info("Recording {}: the video is not the file the job was given, or not on this Mac", id);
    co_return FrameIndexJobOutcome::restartNeeded();
  }
  std::shared_ptr<FrameSamplingSession> session;
  std::exception_ptr openError;
  try {
    auto open = [sampler = sampler, url = request.videoURL] { return std::shared_ptr<FrameSamplingSession>(sampler->open(url)); };
    session = co_await platform::offload(*pool, std::move(open));
  } catch (...) {
    openError = std::current_exception();
  }
  if (openError) {
    log().error("Recording {}: the video can't be opened ({})", id, pub(logDescription(openError)));
    co_return FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::unreadableVideo, false});
  }
  if (session->durationMs() < 1) {
    log().error("Recording {}: the video reports no length", id);
    co_return FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::unreadableVideo, false});
  }
  std::optional<db::FrameIndexState> journal;
  std::exception_ptr beginError;
  try {
    auto begin = [db = database, id, version = static_cast<int>(configuration.pipelineVersion), identity = state.identity,
                  duration = session->durationMs(), reset = request.reset]() -> std::optional<db::FrameIndexState> {
      if (db->beginFrameIndex(id, version, identity.size, identity.modificationTime, duration, reset) ==
          db::FrameWriteResult::recordingMissing)
        return std::nullopt;
      auto stored = db->frameIndexState(id);
      if (!stored) return std::nullopt;
      return stored;
    };
    journal = co_await platform::offload(std::move(begin));
  } catch (...) {
    beginError = std::current_exception();
  }
  if (beginError) {
    log().error("Recording {}: the frame index couldn't be begun ({})", id, pub(logDescription(beginError)));
    co_return FrameIndexJobOutcome::failed({FrameIndexFailure::Kind::storageFailed, true});
  }
  if (!journal) co_return FrameIndexJobOutcome::stopped(FrameIndexStopReason::recordingDeleted());
  auto pass = std::make_shared<FullPassRun>(*this, std::move(session), *journal, state.identity);
  auto running = pass->run();
  co_return co_await std::move(running);
}

}  // namespace murmory::ai
