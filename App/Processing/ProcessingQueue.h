#pragma once
// The one order of the work done on a recording after it is saved: a transcription queue and an AI
// generation queue, each first-in first-out and running one task at a time (a transcription and an
// AI generation may run together). The application installs the handlers that do the work.
//
// Threading: the queue's state belongs to its own strand. Every public operation is a coroutine
// that may be awaited from any executor: it runs its part on the strand and resumes the caller on
// its own executor. None throws. Handlers run on the queue's executor (not the strand), one per
// queue at a time, and may call back into the queue.
//
// Pending requests (waiting, running, held) are kept in a file, written atomically (0600) and
// coalesced, and are put back in the queues when the queue is created at the next launch; a
// damaged file is set aside as "<file>.corrupt".
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "App/Coordinator/SingleFlight.h"
#include "App/Processing/DeferredTranscriptions.h"
#include "App/Processing/ProcessingConfiguration.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/TimeUtil.h"

namespace murmory::db {
class DatabaseManager;
class VideoMuxActivity;
}  // namespace murmory::db

namespace murmory::app {

class ProcessingQueue : public std::enable_shared_from_this<ProcessingQueue> {
 public:
  struct QueuedTask {
    enum class TaskType { transcription, aiGeneration };
    std::string id;  // a fresh UUID
    std::int64_t recordingId = 0;
    TaskType type = TaskType::transcription;
    platform::Date createdAt;
  };

  enum class QueueResult { queued, alreadyInProgress, alreadyQueued };

  struct QueueStatus {
    std::size_t transcriptionQueueLength = 0;  // waiting, the running one not counted
    std::size_t aiGenerationQueueLength = 0;
    std::optional<std::int64_t> currentTranscription;
    std::optional<std::int64_t> currentAIGeneration;
    bool isIdle() const {
      return transcriptionQueueLength == 0 && aiGenerationQueueLength == 0 && !currentTranscription &&
             !currentAIGeneration;
    }
    bool operator==(const QueueStatus&) const = default;
  };

  struct TranscriptionRequest {
    std::int64_t recordingId = 0;
    std::filesystem::path audioURL;
    bool userInitiated = false;
    TranscriptionProviderName provider;
    bool operator==(const TranscriptionRequest&) const = default;
  };
  // The stop token is requested when the recording's tasks are cancelled while its handler runs.
  // Gives false when the transcription failed: a recording whose transcription failed
  // `maxTranscriptionAttempts` times in a row is not queued again at launch (a request still is).
  using TranscriptionHandler = std::function<asio::awaitable<bool>(TranscriptionRequest, std::stop_token)>;
  // Gives whether it generated the recording's content: a run that left the recording as it was
  // (no model ready, nothing to read) is not logged as completed.
  using AIGenerationHandler = std::function<asio::awaitable<bool>(std::int64_t recordingId, std::stop_token)>;

  struct Dependencies {
    asio::any_io_executor executor;
    platform::NotificationCenter* center = nullptr;
    db::VideoMuxActivity* videoMuxes = nullptr;
    ProcessingConfiguration configuration = ProcessingConfiguration::standard;
  };

  // The process-wide queue on the main loop, the default notification center and the shared mux
  // record, created on first use.
  static std::shared_ptr<ProcessingQueue> shared();
  // Creates a queue and puts back the work pending in its file.
  static std::shared_ptr<ProcessingQueue> create(Dependencies dependencies);
  ~ProcessingQueue();
  ProcessingQueue(const ProcessingQueue&) = delete;
  ProcessingQueue& operator=(const ProcessingQueue&) = delete;

  // Installing a handler starts a pass over its queue.
  asio::awaitable<void> setTranscriptionHandler(TranscriptionHandler handler);
  asio::awaitable<void> setAIGenerationHandler(AIGenerationHandler handler);
  // The database from which a task reads its recording's audio file when it starts. Without one a
  // task uses the path it was queued with.
  asio::awaitable<void> setDatabase(std::shared_ptr<db::DatabaseManager> database);

  asio::awaitable<QueueResult> queueTranscription(std::int64_t recordingId, std::filesystem::path audioURL,
                                                  bool userInitiated, TranscriptionProviderName provider);
  asio::awaitable<bool> isTranscribingRecording(std::int64_t recordingId);
  asio::awaitable<void> releaseDeferredTranscription(std::int64_t recordingId);
  asio::awaitable<void> queueAIGeneration(std::int64_t recordingId);
  asio::awaitable<QueueStatus> getStatus();
  // Forgets everything waiting for the recording and asks its running handlers to stop.
  asio::awaitable<void> cancelTasks(std::int64_t recordingId);

  // Quitting: from now on no task starts (what waits stays queued, and on disk for the next launch)
  // and the running handlers are asked to stop; a task stopped so goes back to the head of its queue.
  // Does not wait for the handlers.
  asio::awaitable<void> beginShutdown();
  // After beginShutdown: completes once no handler runs any more and the pending work is on disk.
  asio::awaitable<void> shutdownFinished();
  // Requested when beginShutdown runs: for model work that runs beside the queue's tasks (titles
  // written at launch, the index of a transcript) and must end with the quit too. Any thread.
  std::stop_token quitting() const { return quitting_.get_token(); }

  asio::awaitable<void> resumeIncompleteTranscriptions(std::shared_ptr<db::DatabaseManager> database);
  asio::awaitable<void> resumeIncompleteAIGeneration(std::shared_ptr<db::DatabaseManager> database,
                                                     bool autoGenerateSummary, bool autoGenerateActionItems);
  asio::awaitable<void> resumeIncompleteWork(std::shared_ptr<db::DatabaseManager> database, bool autoTranscribe,
                                             bool autoGenerateSummary, bool autoGenerateActionItems);

  // Writes the pending work now if a write is due (at quit, and for tests).
  asio::awaitable<void> flushPendingWrites();

  const std::filesystem::path& persistenceFile() const { return file_; }

 private:
  explicit ProcessingQueue(Dependencies dependencies);

  template <class F>
  auto onStrand(F f) -> asio::awaitable<std::invoke_result_t<F&>>;

  // REQUIRES: on the strand (every function below).
  QueueResult queueTranscriptionOnStrand(std::int64_t recordingId, std::filesystem::path audioURL, bool userInitiated,
                                         TranscriptionProviderName provider, bool checkMux);
  void enqueueTranscription(std::int64_t recordingId, std::filesystem::path audioURL, bool userInitiated,
                            TranscriptionProviderName provider);
  void enqueueAIGeneration(std::int64_t recordingId);
  void startTranscriptionPass();
  void startAIGenerationPass();
  asio::awaitable<void> drainTranscriptions();
  asio::awaitable<void> drainAIGenerations();
  asio::awaitable<std::optional<std::filesystem::path>> audioPathAtStart(std::int64_t recordingId,
                                                                          std::filesystem::path queued);
  void notifyQueueStatusChanged();
  // A running task the quit stopped, back at the head of its queue.
  void handBackTranscription(TranscriptionRequest request);
  void handBackAIGeneration(std::int64_t recordingId);
  void openIfShutDown();
  QueueStatus status() const;
  void holdChanged();
  void checkHeldRequests();
  void schedulePersist();
  asio::awaitable<void> persistLoop();
  std::string serialize() const;
  void restore();

  asio::any_io_executor executor_;
  asio::strand<asio::any_io_executor> strand_;
  platform::NotificationCenter& center_;
  db::VideoMuxActivity& videoMuxes_;
  ProcessingConfiguration configuration_;
  std::filesystem::path file_;
  platform::Logger logger_{"ProcessingQueue"};

  struct Waiting {
    QueuedTask task;
    std::filesystem::path audioURL;
  };
  std::deque<Waiting> transcriptionQueue_;
  std::set<std::int64_t> waitingTranscriptionIds_;  // the recordings in transcriptionQueue_
  std::deque<QueuedTask> aiGenerationQueue_;
  std::set<std::int64_t> userInitiatedTranscriptions_;
  std::map<std::int64_t, std::string> transcriptionProviders_;
  std::map<std::int64_t, int> failedTranscriptions_;  // failures in a row, kept across launches
  DeferredTranscriptions heldForVideo_;
  std::map<std::int64_t, std::chrono::steady_clock::time_point> heldSince_;
  platform::PeriodicTimer heldTimer_;

  bool transcriptionPassRunning_ = false;
  bool aiPassRunning_ = false;
  std::optional<TranscriptionRequest> currentTranscription_;
  std::optional<std::int64_t> currentAIGenerationId_;
  std::stop_source transcriptionStop_;
  std::stop_source aiGenerationStop_;
  std::stop_source quitting_;
  // Quitting: no pass starts; the running tasks the quit stopped are handed back.
  bool shuttingDown_ = false;
  bool transcriptionStoppedByQuit_ = false;
  bool aiGenerationStoppedByQuit_ = false;
  std::shared_ptr<Latch> shutDown_;  // opened once no pass runs after beginShutdown
  TranscriptionHandler transcriptionHandler_;
  AIGenerationHandler aiGenerationHandler_;
  std::shared_ptr<db::DatabaseManager> database_;

  bool persistDirty_ = false;
  bool persistRunning_ = false;
  std::uint64_t writesWanted_ = 0;
  std::uint64_t writesDone_ = 0;
};

}  // namespace murmory::app
