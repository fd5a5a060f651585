#include "App/Processing/ProcessingQueue.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "Database/RecordingStore.h"
#include "Database/VideoMuxActivity.h"
#include "Platform/Concurrency.h"
#include "Platform/FileUtil.h"
#include "Platform/PathJson.h"
#include "Platform/Paths.h"
#include "Platform/RandomId.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::app {

using platform::pub;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxFileBytes = 64ull << 20;

}  // namespace

std::shared_ptr<ProcessingQueue> ProcessingQueue::shared() {
  static std::shared_ptr<ProcessingQueue> queue = create(Dependencies{platform::mainContext().get_executor(),
                                                                      &platform::NotificationCenter::defaultCenter(),
                                                                      &db::VideoMuxActivity::shared(),
                                                                      ProcessingConfiguration::standard});
  return queue;
}

std::shared_ptr<ProcessingQueue> ProcessingQueue::create(Dependencies dependencies) {
  std::shared_ptr<ProcessingQueue> queue(new ProcessingQueue(std::move(dependencies)));
  queue->restore();
  return queue;
}

ProcessingQueue::ProcessingQueue(Dependencies d)
    : executor_(d.executor),
      strand_(asio::make_strand(d.executor)),
      center_(*d.center),
      videoMuxes_(*d.videoMuxes),
      configuration_(d.configuration),
      file_(d.configuration.persistenceFile.value_or(platform::paths::applicationSupport() / "ProcessingQueue.json")) {}

ProcessingQueue::~ProcessingQueue() { heldTimer_.cancel(); }

// Runs `f` on the strand and resumes the caller on its own executor with the result.
template <class F>
auto ProcessingQueue::onStrand(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto work = [self = shared_from_this(), f = std::move(f)]() mutable -> asio::awaitable<void> {
      f();
      co_return;
    };
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
  } else {
    auto work = [self = shared_from_this(), f = std::move(f)]() mutable -> asio::awaitable<R> { co_return f(); };
    co_return co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
  }
}

// MARK: Handlers

asio::awaitable<void> ProcessingQueue::setTranscriptionHandler(TranscriptionHandler handler) {
  auto op = [this, h = std::move(handler)]() mutable {
    transcriptionHandler_ = std::move(h);
    startTranscriptionPass();
  };
  co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::setAIGenerationHandler(AIGenerationHandler handler) {
  auto op = [this, h = std::move(handler)]() mutable {
    aiGenerationHandler_ = std::move(h);
    startAIGenerationPass();
  };
  co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::setDatabase(std::shared_ptr<db::DatabaseManager> database) {
  auto op = [this, database]() mutable { database_ = std::move(database); };
  co_await onStrand(std::move(op));
}

// MARK: Transcriptions

asio::awaitable<ProcessingQueue::QueueResult> ProcessingQueue::queueTranscription(std::int64_t recordingId,
                                                                                   fs::path audioURL,
                                                                                   bool userInitiated,
                                                                                   TranscriptionProviderName provider) {
  auto op = [this, recordingId, audioURL = std::move(audioURL), userInitiated, provider = std::move(provider)]() mutable {
    return queueTranscriptionOnStrand(recordingId, std::move(audioURL), userInitiated, std::move(provider), true);
  };
  co_return co_await onStrand(std::move(op));
}

ProcessingQueue::QueueResult ProcessingQueue::queueTranscriptionOnStrand(std::int64_t recordingId, fs::path audioURL,
                                                                         bool userInitiated,
                                                                         TranscriptionProviderName provider,
                                                                         bool checkMux) {
  if (currentTranscription_ && currentTranscription_->recordingId == recordingId) return QueueResult::alreadyInProgress;
  if (waitingTranscriptionIds_.contains(recordingId)) {
    if (userInitiated && userInitiatedTranscriptions_.insert(recordingId).second) schedulePersist();
    return QueueResult::alreadyQueued;
  }
  if (checkMux && videoMuxes_.isMuxing(recordingId)) {
    if (auto* held = heldForVideo_.find(recordingId)) {
      held->audioURL = std::move(audioURL);
      held->userInitiated = held->userInitiated || userInitiated;
      if (provider) held->provider = std::move(provider);
    } else {
      heldForVideo_.store(recordingId, DeferredTranscriptions::Request{std::move(audioURL), userInitiated,
                                                                       std::move(provider)});
      heldSince_[recordingId] = std::chrono::steady_clock::now();
    }
    logger_.info("Transcription of recording {} waits for its video's mux", pub(recordingId));
    holdChanged();
    schedulePersist();
    return QueueResult::queued;
  }
  enqueueTranscription(recordingId, std::move(audioURL), userInitiated, std::move(provider));
  logger_.info("Queued transcription for recording {}. Queue length: {}", pub(recordingId),
               pub(transcriptionQueue_.size()));
  notifyQueueStatusChanged();
  startTranscriptionPass();
  return QueueResult::queued;
}

void ProcessingQueue::enqueueTranscription(std::int64_t recordingId, fs::path audioURL, bool userInitiated,
                                           TranscriptionProviderName provider) {
  transcriptionQueue_.push_back(Waiting{
      QueuedTask{platform::randomUUID(), recordingId, QueuedTask::TaskType::transcription, std::chrono::system_clock::now()},
      std::move(audioURL)});
  waitingTranscriptionIds_.insert(recordingId);
  if (provider) {
    transcriptionProviders_[recordingId] = std::move(*provider);
  } else {
    transcriptionProviders_.erase(recordingId);
  }
  if (userInitiated) userInitiatedTranscriptions_.insert(recordingId);
  schedulePersist();
}

asio::awaitable<bool> ProcessingQueue::isTranscribingRecording(std::int64_t recordingId) {
  auto op = [this, recordingId] {
    if (currentTranscription_ && currentTranscription_->recordingId == recordingId) return true;
    return waitingTranscriptionIds_.contains(recordingId) || heldForVideo_.contains(recordingId);
  };
  co_return co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::releaseDeferredTranscription(std::int64_t recordingId) {
  auto op = [this, recordingId] {
    auto request = heldForVideo_.take(recordingId);
    heldSince_.erase(recordingId);
    holdChanged();
    if (!request) return;
    schedulePersist();
    queueTranscriptionOnStrand(recordingId, std::move(request->audioURL), request->userInitiated,
                               std::move(request->provider), true);
  };
  co_await onStrand(std::move(op));
}

// MARK: AI generation

asio::awaitable<void> ProcessingQueue::queueAIGeneration(std::int64_t recordingId) {
  auto op = [this, recordingId] {
    enqueueAIGeneration(recordingId);
    logger_.info("Queued AI generation for recording {}. Queue length: {}", pub(recordingId),
                 pub(aiGenerationQueue_.size()));
    notifyQueueStatusChanged();
    startAIGenerationPass();
  };
  co_await onStrand(std::move(op));
}

void ProcessingQueue::enqueueAIGeneration(std::int64_t recordingId) {
  aiGenerationQueue_.push_back(
      QueuedTask{platform::randomUUID(), recordingId, QueuedTask::TaskType::aiGeneration, std::chrono::system_clock::now()});
  schedulePersist();
}

// MARK: Status and cancelling

ProcessingQueue::QueueStatus ProcessingQueue::status() const {
  QueueStatus s;
  s.transcriptionQueueLength = transcriptionQueue_.size();
  s.aiGenerationQueueLength = aiGenerationQueue_.size();
  if (currentTranscription_) s.currentTranscription = currentTranscription_->recordingId;
  s.currentAIGeneration = currentAIGenerationId_;
  return s;
}

asio::awaitable<ProcessingQueue::QueueStatus> ProcessingQueue::getStatus() {
  auto op = [this] { return status(); };
  co_return co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::cancelTasks(std::int64_t recordingId) {
  auto op = [this, recordingId] {
    std::erase_if(transcriptionQueue_, [&](const Waiting& w) { return w.task.recordingId == recordingId; });
    waitingTranscriptionIds_.erase(recordingId);
    std::erase_if(aiGenerationQueue_, [&](const QueuedTask& t) { return t.recordingId == recordingId; });
    userInitiatedTranscriptions_.erase(recordingId);
    transcriptionProviders_.erase(recordingId);
    failedTranscriptions_.erase(recordingId);
    heldForVideo_.take(recordingId);
    heldSince_.erase(recordingId);
    holdChanged();
    // A recording being deleted must not keep a model busy, nor write results for a row that is gone.
    if (currentTranscription_ && currentTranscription_->recordingId == recordingId) transcriptionStop_.request_stop();
    if (currentAIGenerationId_ == recordingId) aiGenerationStop_.request_stop();
    schedulePersist();
    logger_.info("Cancelled pending tasks for recording {}", pub(recordingId));
  };
  co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::beginShutdown() {
  auto op = [this] {
    if (shuttingDown_) return;
    shuttingDown_ = true;
    shutDown_ = std::make_shared<Latch>(strand_);
    quitting_.request_stop();
    // A task a deletion already stopped is not the quit's to hand back.
    if (currentTranscription_ && !transcriptionStop_.stop_requested()) {
      transcriptionStoppedByQuit_ = true;
      transcriptionStop_.request_stop();
    }
    if (currentAIGenerationId_ && !aiGenerationStop_.stop_requested()) {
      aiGenerationStoppedByQuit_ = true;
      aiGenerationStop_.request_stop();
    }
    heldTimer_.cancel();
    logger_.info("Quitting: no new processing starts");
    openIfShutDown();
  };
  co_await onStrand(std::move(op));
}

asio::awaitable<void> ProcessingQueue::shutdownFinished() {
  auto latch = co_await onStrand([this] { return shutDown_; });
  if (latch) {
    auto self = shared_from_this();
    auto wait = [self, latch]() -> asio::awaitable<void> {
      co_await latch->wait();
      self->logger_.info("Processing stopped: {} transcriptions and {} AI generations wait for the next launch",
                         pub(self->transcriptionQueue_.size() + self->heldForVideo_.all().size()),
                         pub(self->aiGenerationQueue_.size()));
    };
    co_await asio::co_spawn(strand_, std::move(wait), asio::use_awaitable);
  }
  co_await flushPendingWrites();
}

// REQUIRES: on the strand.
void ProcessingQueue::openIfShutDown() {
  if (shuttingDown_ && !transcriptionPassRunning_ && !aiPassRunning_) shutDown_->open();
}

void ProcessingQueue::handBackTranscription(TranscriptionRequest request) {
  const auto id = request.recordingId;
  transcriptionQueue_.push_front(Waiting{
      QueuedTask{platform::randomUUID(), id, QueuedTask::TaskType::transcription, std::chrono::system_clock::now()},
      std::move(request.audioURL)});
  waitingTranscriptionIds_.insert(id);
  if (request.provider) transcriptionProviders_[id] = std::move(*request.provider);
  if (request.userInitiated) userInitiatedTranscriptions_.insert(id);
  logger_.info("Transcription of recording {} was stopped by the quit; the next launch does it", pub(id));
}

void ProcessingQueue::handBackAIGeneration(std::int64_t recordingId) {
  aiGenerationQueue_.push_front(
      QueuedTask{platform::randomUUID(), recordingId, QueuedTask::TaskType::aiGeneration, std::chrono::system_clock::now()});
  logger_.info("AI generation of recording {} was stopped by the quit; the next launch does it", pub(recordingId));
}

void ProcessingQueue::notifyQueueStatusChanged() {
  center_.post(std::string(ui::notifications::processingQueueDidChange),
               {{"transcriptionQueue", static_cast<std::int64_t>(transcriptionQueue_.size())},
                {"aiGenerationQueue", static_cast<std::int64_t>(aiGenerationQueue_.size())}});
}

// MARK: Passes

void ProcessingQueue::startTranscriptionPass() {
  if (shuttingDown_ || transcriptionPassRunning_ || transcriptionQueue_.empty()) return;
  transcriptionPassRunning_ = true;
  auto self = shared_from_this();
  auto pass = [self]() -> asio::awaitable<void> { co_await self->drainTranscriptions(); };
  platform::spawn(strand_, std::move(pass), asio::detached);
}

void ProcessingQueue::startAIGenerationPass() {
  if (shuttingDown_ || aiPassRunning_ || aiGenerationQueue_.empty()) return;
  aiPassRunning_ = true;
  auto self = shared_from_this();
  auto pass = [self]() -> asio::awaitable<void> { co_await self->drainAIGenerations(); };
  platform::spawn(strand_, std::move(pass), asio::detached);
}

asio::awaitable<std::optional<fs::path>> ProcessingQueue::audioPathAtStart(std::int64_t recordingId, fs::path queued) {
  auto database = database_;
  if (!database) co_return queued;
  auto read = [database, recordingId]() -> std::optional<fs::path> {
    try {
      return database->getRecording(recordingId).fileURL;
    } catch (const db::DatabaseError& e) {
      if (e.code() == db::DatabaseErrorCode::notFound) return std::nullopt;
      throw;
    }
  };
  try {
    co_return co_await platform::offload(std::move(read));
  } catch (const std::exception& e) {
    logger_.error("Could not read recording {} at the start of its transcription: {}", pub(recordingId), platform::failure(e));
  }
  co_return queued;
}

// One pass drains the queue in a loop, so a long queue costs no stack.
asio::awaitable<void> ProcessingQueue::drainTranscriptions() {
  while (!transcriptionQueue_.empty() && !shuttingDown_) {
    if (!transcriptionHandler_) {
      logger_.error("No transcription handler set");
      break;
    }
    Waiting next = std::move(transcriptionQueue_.front());
    transcriptionQueue_.pop_front();
    std::int64_t id = next.task.recordingId;
    waitingTranscriptionIds_.erase(id);
    TranscriptionRequest request{id, std::move(next.audioURL), userInitiatedTranscriptions_.erase(id) > 0,
                                 std::nullopt};
    if (auto it = transcriptionProviders_.find(id); it != transcriptionProviders_.end()) {
      request.provider = std::move(it->second);
      transcriptionProviders_.erase(it);
    }
    currentTranscription_ = request;
    transcriptionStop_ = std::stop_source();
    auto stop = transcriptionStop_.get_token();

    // The file may have been renamed (a new title) since the request was queued.
    auto path = co_await audioPathAtStart(id, request.audioURL);
    if (!path) {
      logger_.error("Recording {} is gone; its transcription is dropped", pub(id));
      transcriptionStoppedByQuit_ = false;
      currentTranscription_.reset();
      schedulePersist();
      continue;
    }
    request.audioURL = *path;
    currentTranscription_ = request;
    logger_.info("Starting transcription for recording {}", pub(id));
    bool transcribed = true;
    if (!stop.stop_requested()) {
      try {
        auto handler = transcriptionHandler_;
        auto work = handler(request, stop);
        transcribed = co_await asio::co_spawn(executor_, std::move(work), asio::use_awaitable);
      } catch (const std::exception& e) {
        transcribed = false;
        logger_.error("Transcription handler for recording {} failed: {}", pub(id), platform::failure(e));
      } catch (...) {
        transcribed = false;
        logger_.error("Transcription handler for recording {} failed", pub(id));
      }
    }
    if (transcriptionStoppedByQuit_) {
      transcriptionStoppedByQuit_ = false;
      handBackTranscription(std::move(request));
    } else {
      logger_.info("Completed transcription for recording {}", pub(id));
      if (transcribed) {
        failedTranscriptions_.erase(id);
      } else {
        ++failedTranscriptions_[id];
      }
    }
    currentTranscription_.reset();
    schedulePersist();
    notifyQueueStatusChanged();
  }
  transcriptionPassRunning_ = false;
  openIfShutDown();
}

asio::awaitable<void> ProcessingQueue::drainAIGenerations() {
  while (!aiGenerationQueue_.empty() && !shuttingDown_) {
    if (!aiGenerationHandler_) {
      logger_.error("No AI generation handler set");
      break;
    }
    std::int64_t id = aiGenerationQueue_.front().recordingId;
    aiGenerationQueue_.pop_front();
    currentAIGenerationId_ = id;
    aiGenerationStop_ = std::stop_source();
    auto stop = aiGenerationStop_.get_token();
    logger_.info("Starting AI generation for recording {}", pub(id));
    bool generated = false;
    try {
      auto handler = aiGenerationHandler_;
      auto work = handler(id, stop);
      generated = co_await asio::co_spawn(executor_, std::move(work), asio::use_awaitable);
    } catch (const std::exception& e) {
      logger_.error("AI generation handler for recording {} failed: {}", pub(id), platform::failure(e));
    } catch (...) {
      logger_.error("AI generation handler for recording {} failed", pub(id));
    }
    if (aiGenerationStoppedByQuit_) {
      aiGenerationStoppedByQuit_ = false;
      handBackAIGeneration(id);
    } else if (generated) {
      logger_.info("Completed AI generation for recording {}", pub(id));
    } else {
      logger_.info("AI generation for recording {} ended without generating anything", pub(id));
    }
    currentAIGenerationId_.reset();
    schedulePersist();
    notifyQueueStatusChanged();
  }
  aiPassRunning_ = false;
  openIfShutDown();
}

// MARK: Held for video

void ProcessingQueue::holdChanged() {
  if (heldForVideo_.empty()) {
    heldTimer_.cancel();
    heldTimer_ = platform::PeriodicTimer();
    return;
  }
  if (heldTimer_.isRunning()) return;
  std::weak_ptr<ProcessingQueue> weak = shared_from_this();
  heldTimer_ = platform::PeriodicTimer(executor_, configuration_.heldForVideoCheckInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    asio::post(self->strand_, [weak] {
      if (auto queue = weak.lock()) queue->checkHeldRequests();
    });
  });
}

// The finalizer releases a held request when the mux ends; this covers the mux whose end is never
// reported, and the mux that never ends.
void ProcessingQueue::checkHeldRequests() {
  auto now = std::chrono::steady_clock::now();
  std::vector<std::int64_t> due;
  for (const auto& [id, request] : heldForVideo_.all()) {
    bool muxing = videoMuxes_.isMuxing(id);
    auto since = heldSince_.contains(id) ? heldSince_[id] : now;
    if (!muxing) {
      logger_.info("Video mux of recording {} has ended; its transcription is released", pub(id));
      due.push_back(id);
    } else if (now - since >= configuration_.heldForVideoLimit) {
      logger_.error("Transcription of recording {} stops waiting for its video's mux after {} s", pub(id),
                    pub(std::chrono::duration_cast<std::chrono::seconds>(now - since).count()));
      due.push_back(id);
    }
  }
  for (auto id : due) {
    auto request = heldForVideo_.take(id);
    heldSince_.erase(id);
    if (request) {
      queueTranscriptionOnStrand(id, std::move(request->audioURL), request->userInitiated, std::move(request->provider),
                                 false);
    }
  }
  if (!due.empty()) schedulePersist();
  holdChanged();
}

// MARK: Persistence

std::string ProcessingQueue::serialize() const {
  nlohmann::json transcriptions = nlohmann::json::array();
  auto entry = [&](std::int64_t id, const fs::path& url, bool user, const TranscriptionProviderName& provider) {
    nlohmann::json j{{"recordingId", id}, {"userInitiated", user}};
    platform::putPath(j, "audioURL", url);
    if (provider) j["provider"] = *provider;
    transcriptions.push_back(std::move(j));
  };
  // The running task is pending until its handler returns: a quit during it must bring it back.
  if (currentTranscription_) {
    entry(currentTranscription_->recordingId, currentTranscription_->audioURL, currentTranscription_->userInitiated,
          currentTranscription_->provider);
  }
  for (const auto& waiting : transcriptionQueue_) {
    auto id = waiting.task.recordingId;
    auto provider = transcriptionProviders_.find(id);
    entry(id, waiting.audioURL, userInitiatedTranscriptions_.contains(id),
          provider == transcriptionProviders_.end() ? TranscriptionProviderName() : provider->second);
  }
  for (const auto& [id, request] : heldForVideo_.all()) entry(id, request.audioURL, request.userInitiated, request.provider);
  nlohmann::json ai = nlohmann::json::array();
  if (currentAIGenerationId_) ai.push_back(*currentAIGenerationId_);
  for (const auto& task : aiGenerationQueue_) ai.push_back(task.recordingId);
  nlohmann::json failed = nlohmann::json::array();
  for (const auto& [id, failures] : failedTranscriptions_) failed.push_back({{"recordingId", id}, {"failures", failures}});
  // An older build reads the file by its first two lists and leaves the third alone.
  // Whatever text one entry holds, the document is written: no field can stop the saving.
  return nlohmann::json{{"version", 1}, {"transcriptions", transcriptions}, {"aiGenerations", ai}, {"failedTranscriptions", failed}}
      .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void ProcessingQueue::schedulePersist() {
  persistDirty_ = true;
  ++writesWanted_;
  if (persistRunning_) return;
  persistRunning_ = true;
  auto self = shared_from_this();
  auto loop = [self]() -> asio::awaitable<void> { co_await self->persistLoop(); };
  platform::spawn(strand_, std::move(loop), asio::detached);
}

// Writes the latest state once per coalescing period while changes keep coming; the writes run on
// the worker pool, one at a time, so they land in order.
asio::awaitable<void> ProcessingQueue::persistLoop() {
  while (persistDirty_) {
    asio::steady_timer timer(strand_, configuration_.persistenceCoalescing);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
      // Cancelled (the queue shuts down): what is pending is written at once rather than lost.
    }
    persistDirty_ = false;
    auto wanted = writesWanted_;
    try {
      // Inside the try: a failure of this one write must not end the loop that makes the next.
      auto write = [file = file_, data = serialize()] {
        platform::makePrivateFolder(file.parent_path(), platform::LooseFolder::tighten);
        platform::writeFileAtomically(file, data);
      };
      co_await platform::offload(std::move(write));
    } catch (const std::exception& e) {
      logger_.error("Pending processing could not be saved: {}", platform::failure(e));
    }
    writesDone_ = wanted;
  }
  persistRunning_ = false;
}

asio::awaitable<void> ProcessingQueue::flushPendingWrites() {
  // Waits (on the strand) until every change made before this call is on disk.
  for (;;) {
    auto op = [this] { return writesDone_ >= writesWanted_ || (!persistRunning_ && !persistDirty_); };
    const bool written = co_await onStrand(std::move(op));
    if (written) co_return;
    co_await platform::sleepFor(std::chrono::milliseconds(5));
  }
}

void ProcessingQueue::restore() {
  std::string text;
  try {
    if (!fs::exists(file_)) return;
    text = platform::readFile(file_, kMaxFileBytes);
  } catch (const std::exception& e) {
    logger_.error("Pending processing could not be read: {}", platform::failure(e));
    return;
  }
  std::size_t transcriptions = 0, generations = 0;
  try {
    auto json = nlohmann::json::parse(text);
    if (!json.is_object() || json.value("version", 0) != 1) throw std::runtime_error("unknown layout");
    for (const auto& t : json.at("transcriptions")) {
      auto id = t.at("recordingId").get<std::int64_t>();
      if (waitingTranscriptionIds_.contains(id)) continue;
      TranscriptionProviderName provider;
      if (t.contains("provider")) provider = t.at("provider").get<std::string>();
      enqueueTranscription(id, platform::getPath(t, "audioURL"), t.at("userInitiated").get<bool>(),
                           std::move(provider));
      ++transcriptions;
    }
    for (const auto& a : json.at("aiGenerations")) {
      enqueueAIGeneration(a.get<std::int64_t>());
      ++generations;
    }
    if (json.contains("failedTranscriptions")) {
      for (const auto& f : json.at("failedTranscriptions"))
        failedTranscriptions_[f.at("recordingId").get<std::int64_t>()] = f.at("failures").get<int>();
    }
  } catch (const std::exception& e) {
    transcriptionQueue_.clear();
    waitingTranscriptionIds_.clear();
    aiGenerationQueue_.clear();
    userInitiatedTranscriptions_.clear();
    transcriptionProviders_.clear();
    failedTranscriptions_.clear();
    persistDirty_ = false;
    std::error_code ec;
    auto aside = file_;
    aside += ".corrupt";
    fs::rename(file_, aside, ec);
    logger_.error("Pending processing file is damaged and was set aside: {}", platform::failure(e));
    return;
  }
  // The file already says what was restored; nothing to write back.
  persistDirty_ = false;
  writesWanted_ = writesDone_ = 0;
  persistRunning_ = false;
  if (transcriptions + generations > 0) {
    logger_.info("Restored pending processing: {} transcriptions, {} AI generations", pub(transcriptions),
                 pub(generations));
  }
}

// MARK: Resuming at launch

asio::awaitable<void> ProcessingQueue::resumeIncompleteTranscriptions(std::shared_ptr<db::DatabaseManager> database) {
  logger_.info("Scanning for incomplete transcriptions to resume...");
  std::vector<db::DatabaseManager::Recording> recordings;
  try {
    auto read = [database] { return database->getRecordingsNeedingTranscription(); };
    recordings = co_await platform::offload(std::move(read));
  } catch (const std::exception& e) {
    logger_.error("Failed to query recordings needing transcription: {}", platform::failure(e));
    co_return;
  }
  auto op = [this, recordings = std::move(recordings)]() mutable {
    std::size_t count = 0;
    for (auto& recording : recordings) {
      if (auto failed = failedTranscriptions_.find(recording.id);
          failed != failedTranscriptions_.end() && failed->second >= configuration_.maxTranscriptionAttempts) {
        logger_.info("Transcription of recording {} failed {} times in a row; it is not tried again", pub(recording.id),
                     pub(failed->second));
        continue;
      }
      if (queueTranscriptionOnStrand(recording.id, std::move(recording.fileURL), false, std::nullopt, true) ==
          QueueResult::queued) {
        ++count;
      }
    }
    return count;
  };
  auto count = co_await onStrand(std::move(op));
  if (count == 0) {
    logger_.info("No incomplete transcriptions to resume");
  } else {
    logger_.info("Resumed incomplete transcriptions: {} queued", pub(count));
  }
}

asio::awaitable<void> ProcessingQueue::resumeIncompleteAIGeneration(std::shared_ptr<db::DatabaseManager> database,
                                                                    bool autoGenerateSummary,
                                                                    bool autoGenerateActionItems) {
  if (!autoGenerateSummary && !autoGenerateActionItems) co_return;
  logger_.info("Scanning for incomplete AI generation to resume...");
  std::vector<db::DatabaseManager::Recording> recordings;
  try {
    auto read = [database, autoGenerateSummary, autoGenerateActionItems] {
      return database->getRecordingsNeedingAIGeneration(autoGenerateSummary, autoGenerateActionItems);
    };
    recordings = co_await platform::offload(std::move(read));
  } catch (const std::exception& e) {
    logger_.error("Failed to query recordings needing AI generation: {}", platform::failure(e));
    co_return;
  }
  auto op = [this, recordings = std::move(recordings)] {
    std::size_t count = 0;
    for (const auto& recording : recordings) {
      if (currentAIGenerationId_ == recording.id) continue;
      if (std::any_of(aiGenerationQueue_.begin(), aiGenerationQueue_.end(),
                      [&](const QueuedTask& t) { return t.recordingId == recording.id; })) {
        continue;
      }
      enqueueAIGeneration(recording.id);
      logger_.info("Queued AI generation for recording {}. Queue length: {}", pub(recording.id),
                   pub(aiGenerationQueue_.size()));
      notifyQueueStatusChanged();
      startAIGenerationPass();
      ++count;
    }
    return count;
  };
  auto count = co_await onStrand(std::move(op));
  if (count == 0) {
    logger_.info("No incomplete AI generation to resume");
  } else {
    logger_.info("Resumed incomplete AI generation: {} queued", pub(count));
  }
}

asio::awaitable<void> ProcessingQueue::resumeIncompleteWork(std::shared_ptr<db::DatabaseManager> database,
                                                            bool autoTranscribe, bool autoGenerateSummary,
                                                            bool autoGenerateActionItems) {
  // Work restored from the pending file is already queued whatever the settings say: the user asked
  // for it, or it was running when the application quit.
  if (autoTranscribe) co_await resumeIncompleteTranscriptions(database);
  if (autoGenerateSummary || autoGenerateActionItems) {
    co_await resumeIncompleteAIGeneration(database, autoGenerateSummary, autoGenerateActionItems);
  }
}

}  // namespace murmory::app
