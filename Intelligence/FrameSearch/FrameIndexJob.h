#pragma once
// One unit of work of the frame indexer: indexes the window video of one recording so that its
// frames can be searched by text and by picture. A full pass samples the video, drops near
// duplicates, reads each kept frame's text and (with a visual model) embeds it, and commits the
// results in sample order behind a resumable cursor; a visual-only pass adds vectors to an index
// whose text is complete. Everything the job uses is handed to it; it owns no long-lived state.
//
// run() is a coroutine that never throws and runs on whatever executor awaits it; decoding and text
// reading go to `pool` (the indexing pool), model calls to `embedderThread`, database calls to the
// shared worker pool. The job stops only through its stop token.
#include <asio.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/FrameEmbedder.h"
#include "Intelligence/FrameSearch/FrameEmbedderThread.h"
#include "Intelligence/FrameSearch/FrameIndexStopToken.h"
#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameIndexingConfiguration.h"
#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Intelligence/RAG/AIServiceConfiguration.h"

namespace murmory::ai {

// Progress in whole percent: sent only when the percentage grows. Callable from one task.
class ProgressSteps {
 public:
  ProgressSteps(std::int64_t total, std::function<void(double)> send) : total_(total), send_(std::move(send)) {}
  void report(std::int64_t done);
  // 100 % unless it was sent already.
  void finish();
  int lastPercent() const { return lastPercent_; }

 private:
  std::int64_t total_;
  std::function<void(double)> send_;
  int lastPercent_ = -1;
};

struct FrameIndexJob {
  FrameIndexJobRequest request;
  std::shared_ptr<db::DatabaseManager> database;
  FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
  std::shared_ptr<FrameSampling> sampler;
  std::shared_ptr<FrameTextRecognizing> recognizer;
  std::shared_ptr<FrameEmbedder> embedder;  // none: text only
  std::shared_ptr<FrameEmbedderThread> embedderThread;
  std::shared_ptr<VideoFileInspecting> inspector;
  std::shared_ptr<FrameIndexStopToken> stopToken;
  std::function<void(double)> progress;  // 0 to 1; called from any thread
  // The indexing pool: decoding and text reading run here (it holds maxFramesInFlight + 1 threads).
  asio::thread_pool* pool = nullptr;
  // The clock of the text-reading retries' waits; none: the steady clock.
  std::shared_ptr<ServiceClock> clock;

  // The pass the request's kind asks for; a cancelled awaiting coroutine stops the token with
  // shuttingDown. Logs one end line with the elapsed time.
  asio::awaitable<FrameIndexJobOutcome> run() const;

  // The text every line of the job describes an error with: a text recognition error's detail, any
  // other error's domain and code.
  static std::string logDescription(const std::exception_ptr& error);

  // The full pass and the visual-only pass alone (run() picks one).
  asio::awaitable<FrameIndexJobOutcome> runFullPass() const;
  asio::awaitable<FrameIndexJobOutcome> runVisualPass() const;
};

}  // namespace murmory::ai
