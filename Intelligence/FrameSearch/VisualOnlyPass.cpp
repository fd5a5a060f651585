// The visual-only pass: adds the current visual model's vectors to a finished text index without
// reading any text again. Only the kept frames still missing a vector of that model are decoded, at
// their stored sample times, and embedded one by one; the index stays ready whatever happens.
#include "Database/FrameIndexStore.h"
#include "Intelligence/FrameSearch/FrameIndexJob.h"
#include "Intelligence/FrameSearch/FrameSearchLog.h"
#include "Platform/Concurrency.h"

#include <cmath>

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
using Phase = db::FrameIndexPhase;

namespace {

const platform::Logger& log() { return FrameSearchLog::logger(); }

struct VisualPassEnd {
  enum class Kind { stopped, failed, finished, videoChanged, modelRemoved };
  Kind kind = Kind::finished;
  FrameIndexStopReason reason;  // stopped
  std::string lastError;        // failed
  static VisualPassEnd stopped(FrameIndexStopReason r) { return {Kind::stopped, r, {}}; }
  static VisualPassEnd failed(std::string e) { return {Kind::failed, {}, std::move(e)}; }
};

bool sameIdentity(const VideoFileIdentity& a, std::int64_t size, double modificationTime) {
  return a.matches(VideoFileIdentity{size, modificationTime});
}

bool localOrInCloud(const VideoFileState& state, const VideoFileIdentity& identity) {
  return (state.kind == VideoFileState::Kind::local || state.kind == VideoFileState::Kind::inICloud) &&
         state.identity.matches(identity);
}

class VisualPass {
 public:
  explicit VisualPass(const FrameIndexJob& job) : job_(job), id_(job.request.recordingId) {}

  asio::awaitable<FrameIndexJobOutcome> run() {
    if (const auto reason = job_.stopToken->reason()) co_return FrameIndexJobOutcome::stopped(*reason);
    std::optional<db::FrameIndexState> state;
    try {
      auto read = [db = job_.database, id = id_] { return db->frameIndexState(id); };
      state = co_await platform::offload(std::move(read));
    } catch (...) {
      log().error("Recording {}: the frame index couldn't be read ({})", id_,
                  pub(FrameIndexJob::logDescription(std::current_exception())));
      co_return FrameIndexJobOutcome::completed(0, std::nullopt);
    }
    if (!state || state->phase != Phase::ready ||
        !sameIdentity(job_.request.identity, state->videoSize, state->videoModificationTime)) {
      log().info("Recording {}: no finished index of this video to add vectors to", id_);
      co_return FrameIndexJobOutcome::restartNeeded();
    }
    if (!job_.embedder) co_return FrameIndexJobOutcome::completed(state->keptCount, std::nullopt);
    const auto modelID = job_.embedder->modelID();
    const auto video = co_await inspect();
    if (video.kind == VideoFileState::Kind::inICloud && video.identity.matches(job_.request.identity)) {
      log().info("Recording {}: the video is in iCloud; the visual pass waits", id_);
      co_return FrameIndexJobOutcome::completed(state->keptCount, std::nullopt);
    }
    if (video.kind != VideoFileState::Kind::local || !video.identity.matches(job_.request.identity)) {
      log().info("Recording {}: the video is not the file the index was built from", id_);
      co_return FrameIndexJobOutcome::restartNeeded();
    }
    std::vector<db::IndexedFrame> kept, missing;
    bool readFailed = false;
    try {
      auto read = [db = job_.database, id = id_, modelID] {
        db->deleteFrameVectors(id, modelID);
        return std::make_pair(db->indexedFrames(id), db->framesMissingVector(id, modelID));
      };
      std::tie(kept, missing) = co_await platform::offload(std::move(read));
    } catch (...) {
      log().error("Recording {}: the frame vectors couldn't be read ({})", id_,
                  pub(FrameIndexJob::logDescription(std::current_exception())));
      readFailed = true;
    }
    if (readFailed) co_return co_await end(VisualPassEnd::failed("visual:storageFailed"), *state, state->keptCount, modelID);
    const auto covered = static_cast<std::int64_t>(kept.size() - missing.size());
    ProgressSteps progress(static_cast<std::int64_t>(kept.size()), job_.progress);
    progress.report(covered);
    log().info("Recording {}: adding vectors to {} of {} frames", id_, missing.size(), kept.size());
    VisualPassEnd result;
    if (!missing.empty()) result = co_await addVectors(missing, modelID, progress, covered);
    if (result.kind == VisualPassEnd::Kind::finished) {
      const auto after = co_await inspect();
      if (!localOrInCloud(after, job_.request.identity)) result = {VisualPassEnd::Kind::videoChanged, {}, {}};
    }
    auto outcome = co_await end(result, *state, static_cast<int>(kept.size()), modelID);
    if (outcome.kind == FrameIndexJobOutcome::Case::completed && outcome.visualModelID) progress.finish();
    co_return outcome;
  }

 private:
  asio::awaitable<VideoFileState> inspect() {
    auto look = [inspector = job_.inspector, url = job_.request.videoURL] { return inspector->state(url); };
    co_return co_await platform::offload(std::move(look));
  }

  asio::awaitable<VisualPassEnd> addVectors(const std::vector<db::IndexedFrame>& frames, const std::string& modelID,
                                            ProgressSteps& progress, std::int64_t alreadyCovered) {
    auto embedder = job_.embedder;
    std::exception_ptr error;
    try {
      auto load = [embedder] { embedder->load(); };
      co_await job_.embedderThread->run(std::move(load));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      VisualPassEnd end;
      if (platform::isCancellation(error)) {
        log().info("Recording {}: the visual model is being removed; no vectors to add", id_);
        end = {VisualPassEnd::Kind::modelRemoved, {}, {}};
      } else {
        log().error("Recording {}: the visual model didn't load ({})", id_, pub(FrameIndexJob::logDescription(error)));
        end = VisualPassEnd::failed("visual:modelFailed");
      }
      co_await unload();
      co_return end;
    }
    auto result = co_await embed(frames, modelID, progress, alreadyCovered);
    co_await unload();
    co_return result;
  }

  asio::awaitable<void> unload() {
    auto embedder = job_.embedder;
    try {
      auto unload = [embedder] { embedder->unload(); };
      co_await job_.embedderThread->run(std::move(unload));
    } catch (...) {
      log().fault("Recording {}: the visual model couldn't be unloaded: the indexing thread has stopped", id_);
    }
  }

  asio::awaitable<VisualPassEnd> embed(const std::vector<db::IndexedFrame>& frames, const std::string& modelID,
                                       ProgressSteps& progress, std::int64_t alreadyCovered) {
    std::shared_ptr<FrameSamplingSession> session;
    std::exception_ptr error;
    try {
      auto open = [sampler = job_.sampler, url = job_.request.videoURL] {
        return std::shared_ptr<FrameSamplingSession>(sampler->open(url));
      };
      session = co_await platform::offload(*job_.pool, std::move(open));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      log().error("Recording {}: the video can't be opened ({})", id_, pub(FrameIndexJob::logDescription(error)));
      co_return VisualPassEnd::failed("visual:unreadableVideo");
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& frame = frames[i];
      if (const auto reason = job_.stopToken->reason()) co_return VisualPassEnd::stopped(*reason);
      SampledFrame decoded;
      try {
        auto read = [session, at = frame.sampleMs] { return session->frame(at, {}); };
        decoded = co_await platform::offload(*job_.pool, std::move(read));
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        if (const auto reason = job_.stopToken->reason()) co_return VisualPassEnd::stopped(*reason);
        const auto now = co_await inspect();
        if (!localOrInCloud(now, job_.request.identity)) co_return VisualPassEnd{VisualPassEnd::Kind::videoChanged, {}, {}};
        log().error("Recording {}: the frame at {} ms can't be decoded ({})", id_, frame.sampleMs,
                    pub(FrameIndexJob::logDescription(error)));
        co_return VisualPassEnd::failed("visual:unreadableVideo");
      }
      std::vector<float> values;
      try {
        auto embed = [embedder = job_.embedder, image = decoded.image] { return embedder->embed(image); };
        values = co_await job_.embedderThread->run(std::move(embed));
      } catch (const FrameEmbedderError& e) {
        if (e.code() != FrameEmbedderErrorCode::invalidEmbedding) error = std::current_exception();
      } catch (...) {
        error = std::current_exception();
      }
      if (error) {
        log().error("Recording {}: the visual model failed at {} ms ({})", id_, frame.timeMs,
                    pub(FrameIndexJob::logDescription(error)));
        co_return VisualPassEnd::failed("visual:modelFailed");
      }
      // An unusable vector is stored empty: the frame counts as covered and is never searched.
      for (float v : values)
        if (!std::isfinite(v)) {
          values.clear();
          break;
        }
      db::FrameWriteResult written = db::FrameWriteResult::written;
      try {
        auto save = [db = job_.database, id = id_, t = frame.timeMs, modelID, values] {
          return db->saveFrameVector(id, t, modelID, values);
        };
        written = co_await platform::offload(std::move(save));
      } catch (...) {
        log().error("Recording {}: a frame vector couldn't be saved ({})", id_,
                    pub(FrameIndexJob::logDescription(std::current_exception())));
        co_return VisualPassEnd::failed("visual:storageFailed");
      }
      if (written == db::FrameWriteResult::recordingMissing)
        co_return VisualPassEnd::stopped(FrameIndexStopReason::recordingDeleted());
      progress.report(alreadyCovered + static_cast<std::int64_t>(i) + 1);
    }
    co_return VisualPassEnd{};
  }

  asio::awaitable<FrameIndexJobOutcome> end(const VisualPassEnd& result, const db::FrameIndexState& state, int frameCount,
                                            const std::string& modelID) {
    auto db = job_.database;
    const auto id = id_;
    switch (result.kind) {
      case VisualPassEnd::Kind::stopped: co_return FrameIndexJobOutcome::stopped(result.reason);
      case VisualPassEnd::Kind::videoChanged: co_return FrameIndexJobOutcome::restartNeeded();
      case VisualPassEnd::Kind::modelRemoved: co_return FrameIndexJobOutcome::completed(frameCount, std::nullopt);
      case VisualPassEnd::Kind::failed:
        try {
          auto write = [db, id, error = result.lastError] { db->setFrameIndexPhase(id, Phase::ready, error, false); };
          co_await platform::offload(std::move(write));
        } catch (...) {
          log().error("Recording {}: the visual pass's failure couldn't be recorded ({})", id_,
                      pub(FrameIndexJob::logDescription(std::current_exception())));
        }
        co_return FrameIndexJobOutcome::completed(frameCount, std::nullopt);
      case VisualPassEnd::Kind::finished:
        break;
    }
    try {
      auto write = [db, id, modelID, clear = state.lastError.has_value()] {
        db->setFrameIndexVisualModel(id, modelID);
        if (clear) db->setFrameIndexPhase(id, Phase::ready, std::nullopt, false);
      };
      co_await platform::offload(std::move(write));
    } catch (...) {
      log().error("Recording {}: the visual model couldn't be recorded ({})", id_,
                  pub(FrameIndexJob::logDescription(std::current_exception())));
      co_return FrameIndexJobOutcome::completed(frameCount, std::nullopt);
    }
    co_return FrameIndexJobOutcome::completed(frameCount, modelID);
  }

  const FrameIndexJob& job_;
  std::int64_t id_;
};

}  // namespace

asio::awaitable<FrameIndexJobOutcome> FrameIndexJob::runVisualPass() const {
  VisualPass pass(*this);
  co_return co_await pass.run();
}

}  // namespace murmory::ai
