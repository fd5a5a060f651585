// Indexing transcripts into the vector store (one document per segment, embedded once per batch and
// stored with its vector in the database), the background fill of missing documents, and the index's
// upkeep: deleted recordings evicted, renamed speakers re-indexed, the heal against the database once
// per start, and the rebuild.
#include <fmt/format.h>

#include "Database/DatabaseManager.h"
#include "Database/IndexCleanupStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

namespace {

double since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

std::string seconds(double s) { return fmt::format("{:.2f}", s); }

}  // namespace

// ---- Single flight per recording ----

asio::awaitable<void> LocalRAGPipeline::waitForFlight(std::int64_t recordingId) {
  for (;;) {
    auto it = flights_.find(recordingId);
    if (it == flights_.end()) break;
    auto timer = it->second;
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) platform::throwCancelled();
  }
  auto timer = std::make_shared<asio::steady_timer>(strand_, std::chrono::steady_clock::time_point::max());
  flights_[recordingId] = timer;
}

void LocalRAGPipeline::endFlight(std::int64_t recordingId) {
  auto it = flights_.find(recordingId);
  if (it == flights_.end()) return;
  it->second->cancel();
  flights_.erase(it);
}

// ---- Segment indexing ----

asio::awaitable<void> LocalRAGPipeline::indexRecording(db::Recording recording, db::Transcript transcript,
                                                       std::vector<db::TranscriptSegment> segments) {
  co_await onStrand(indexRecordingOnStrand(std::move(recording), std::move(transcript), std::move(segments)));
}

asio::awaitable<void> LocalRAGPipeline::indexRecordingOnStrand(db::Recording recording, db::Transcript transcript,
                                                               std::vector<db::TranscriptSegment> segments) {
  if (!isInitialized_ || !indexingSteps_) throw RAGError::notInitialized();
  auto steps = *indexingSteps_;
  const auto id = recording.id;
  if (evictedRecordings_.count(id)) {
    logger_.debug("Recording {} was deleted, not indexing", id);
    co_return;
  }
  transcribedRecordings_.insert(id);
  publishStatus();
  co_await waitForFlight(id);
  struct EndFlight {
    LocalRAGPipeline* self;
    std::int64_t id;
    ~EndFlight() { self->endFlight(id); }
  } endFlight{this, id};
  std::set<std::string> keep;
  for (const auto& segment : segments) keep.insert(segmentDocumentId(segment.id, id, transcript.id));
  const auto dropped = co_await replaceDocuments(id, keep);
  if (dropped > 0) logger_.info("Dropped {} documents of an earlier transcript of recording {}", dropped, id);
  if (segments.empty()) {
    logger_.error("No segments to index for recording {}", id);
    co_return;
  }
  if (indexedRecordings_.count(id)) {
    logger_.debug("Recording {} already indexed, skipping", id);
    co_return;
  }
  co_await indexSegments(id, transcript.id, std::move(segments), std::move(steps));
}

asio::awaitable<void> LocalRAGPipeline::indexStoredTranscript(std::int64_t recordingId) {
  if (!isInitialized_ || !indexingSteps_ || evictedRecordings_.count(recordingId)) co_return;
  auto transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
  if (!transcript) co_return;
  const std::int64_t transcriptId = transcript->id;
  auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
  db::Recording recording;
  recording.id = recordingId;
  co_await indexRecordingOnStrand(std::move(recording), std::move(*transcript), std::move(segments));
}

asio::awaitable<void> LocalRAGPipeline::indexSegments(std::int64_t recordingId, std::int64_t transcriptId,
                                                      std::vector<db::TranscriptSegment> segments, IndexingSteps steps) {
  logger_.info("Indexing recording {}: {} segments", recordingId, segments.size());
  const auto started = std::chrono::steady_clock::now();
  // Segments stored by an earlier run that failed part way are mapped already: only the rest is read.
  std::vector<const db::TranscriptSegment*> missing;
  for (const auto& segment : segments) {
    auto it = documentToSegment_.find(segmentDocumentId(segment.id, recordingId, transcriptId));
    if (it == documentToSegment_.end()) missing.push_back(&segment);
  }
  std::vector<std::string> added;
  std::exception_ptr failure;
  bool addFailed = false;
  const auto epoch = indexEpoch_;
  bool overtaken = false;
  try {
    for (std::size_t at = 0; at < missing.size(); at += configuration_.batchSize) {
      const auto end = std::min(missing.size(), at + configuration_.batchSize);
      std::vector<std::string> texts, ids;
      std::vector<std::int64_t> segmentIds;
      for (std::size_t i = at; i < end; ++i) {
        texts.push_back(documentText(*missing[i]));
        ids.push_back(segmentDocumentId(missing[i]->id, recordingId, transcriptId));
        segmentIds.push_back(missing[i]->id);
      }
      auto forVectors = texts;
      auto vectors = co_await steps.embedDocuments(std::move(forVectors));
      if (vectors.size() != texts.size()) throw EmbeddingError::embeddingFailed("The model gave no vector for every text.");
      if (co_await abandonIfDeleted(recordingId, added)) co_return;
      if (indexEpoch_ != epoch) {
        overtaken = true;
        break;
      }
      auto forStore = ids;
      auto storedVectors = vectors;
      addFailed = true;
      co_await steps.addDocuments(std::move(texts), std::move(forStore), std::move(storedVectors));
      addFailed = false;
      added.insert(added.end(), ids.begin(), ids.end());
      if (co_await abandonIfDeleted(recordingId, added)) co_return;
      if (indexEpoch_ != epoch) {
        // Emptied under this batch, or not: either way it is not in the map, so it leaves the store.
        co_await deleteFromVectorIndex(ids);
        overtaken = true;
        break;
      }
      for (std::size_t i = 0; i < ids.size(); ++i) mapDocument(ids[i], recordingId, segmentIds[i]);
      for (std::size_t i = 0; i < ids.size(); ++i) {
        co_await steps.saveEmbedding(segmentIds[i], std::move(vectors[i]));
        if (co_await abandonIfDeleted(recordingId, added)) co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (overtaken) {
    logger_.info("Indexing of recording {} stopped: the index was rebuilt meanwhile", recordingId);
    co_return;
  }
  if (!failure) {
    markIndexed(recordingId);
    logger_.info("Indexed recording {} in {}s ({} segments)", recordingId, pub(seconds(since(started))), segments.size());
    co_return;
  }
  (void)addFailed;
  if (co_await abandonIfDeleted(recordingId, added)) co_return;
  if (platform::isCancellation(failure)) std::rethrow_exception(failure);
  logger_.error("Indexing failed for recording {}: {}", recordingId, platform::failure(failure));
  throw RAGError::indexingFailed(platform::describe(failure));
}

asio::awaitable<long long> LocalRAGPipeline::replaceDocuments(std::int64_t recordingId, const std::set<std::string>& keeping) {
  std::vector<std::string> drop;
  for (const auto& [document, pair] : documentToSegment_)
    if (pair.first == recordingId && !keeping.count(document)) drop.push_back(document);
  if (drop.empty()) co_return 0;
  forgetDocuments(drop);
  indexedRecordings_.erase(recordingId);
  publishStatus();
  const auto count = static_cast<long long>(drop.size());
  co_await deleteFromVectorIndex(std::move(drop));
  co_return count;
}

asio::awaitable<bool> LocalRAGPipeline::abandonIfDeleted(std::int64_t recordingId, const std::vector<std::string>& added) {
  if (!evictedRecordings_.count(recordingId)) co_return false;
  forgetDocuments(added);
  co_await deleteFromVectorIndex(added);
  logger_.info("Recording {} was deleted while it was being indexed: dropped {} documents", recordingId, added.size());
  co_return true;
}

asio::awaitable<void> LocalRAGPipeline::deleteFromVectorIndex(std::vector<std::string> ids) {
  if (ids.empty() || !indexingSteps_) co_return;
  auto steps = *indexingSteps_;
  const auto count = ids.size();
  try {
    co_await steps.deleteDocuments(std::move(ids));
  } catch (...) {
    logger_.error("Couldn't delete {} documents from the vector index: {}", count,
                  platform::failure(std::current_exception()));
  }
}

// ---- The background fill ----

void LocalRAGPipeline::startFill(std::vector<std::int64_t> recordings) {
  if (recordings.empty()) return;
  // A fill already running takes the new recordings at its end.
  for (auto id : recordings)
    if (std::find(fillQueue_.begin(), fillQueue_.end(), id) == fillQueue_.end()) fillQueue_.push_back(id);
  if (fillRunning_) {
    fillTotal_ = fillDone_ + static_cast<long long>(fillQueue_.size());
    return;
  }
  fillTotal_ = static_cast<long long>(fillQueue_.size());
  fillDone_ = 0;
  fillRunning_ = true;
  publishStatus();
  const auto generation = ++fillGeneration_;
  auto self = shared_from_this();
  auto work = [self, generation]() -> asio::awaitable<void> { co_await self->runFill(generation); };
  auto done = [self, generation](std::exception_ptr) {
    if (self->fillGeneration_ == generation) {
      self->fillRunning_ = false;
      self->fill_ = {};
    }
    self->publishStatus();
  };
  fill_ = platform::Task::spawn(strand_, std::move(work), std::move(done));
}

asio::awaitable<void> LocalRAGPipeline::runFill(std::int64_t generation) {
  long long failed = 0;
  while (fillGeneration_ == generation && !fillQueue_.empty()) {
    const auto id = fillQueue_.front();
    fillQueue_.erase(fillQueue_.begin());
    std::exception_ptr failure;
    try {
      co_await indexStoredTranscript(id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && platform::isCancellation(failure)) std::rethrow_exception(failure);
    if (failure) ++failed;
    if (fillGeneration_ != generation) co_return;
    ++fillDone_;
    publishStatus();
  }
  fileRagLog("[Fill] {} recordings filled, {} failed", fillDone_, failed);
  if (rebuildStarted_) {
    logger_.info("Index rebuild complete in {}s", pub(seconds(since(*rebuildStarted_))));
    rebuildStarted_.reset();
  }
}

// ---- Upkeep ----

void LocalRAGPipeline::startFollowingLibrary() {
  if (!deletionObserver_ && notificationCenter_) {
    std::weak_ptr<LocalRAGPipeline> weak = weak_from_this();
    deletionObserver_ = std::make_unique<RecordingDeletionObserver>(*notificationCenter_, [weak](std::int64_t id) {
      auto self = weak.lock();
      if (!self) return;
      auto evict = [self, id]() -> asio::awaitable<void> {
        std::set<std::int64_t> ids{id};
        co_await self->evictRecordings(std::move(ids));
      };
      asio::post(self->strand_, [self, evict = std::move(evict)]() mutable { self->startFollowUp(std::move(evict)); });
    });
    renameObserver_ = std::make_unique<RecordingDeletionObserver>(
        *notificationCenter_,
        [weak](std::int64_t id) {
          auto self = weak.lock();
          if (!self) return;
          auto reindex = [self, id]() -> asio::awaitable<void> {
            try {
              co_await self->reindexRecording(id);
            } catch (...) {
              if (platform::isCancellation(std::current_exception())) throw;
              self->logger_.error("Re-indexing recording {} after a rename failed: {}", id,
                                  platform::failure(std::current_exception()));
            }
          };
          asio::post(self->strand_, [self, reindex = std::move(reindex)]() mutable { self->startFollowUp(std::move(reindex)); });
        },
        RecordingIndexEviction::speakersChangedNotification);
  }
  startIndexHeal();
}

void LocalRAGPipeline::startFollowUp(std::function<asio::awaitable<void>()> work) {
  // A notification that arrived as the pipeline shut down finds nothing to do.
  if (!isInitialized_) return;
  std::erase_if(followUps_, [](const platform::Task& t) { return t.isFinished(); });
  followUps_.push_back(platform::Task::spawn(strand_, std::move(work)));
}

void LocalRAGPipeline::startIndexHeal() {
  if (healRunning_) return;
  healRunning_ = true;
  const auto generation = ++indexHealGeneration_;
  auto self = shared_from_this();
  auto work = [self]() -> asio::awaitable<void> { co_await self->healOnStrand(); };
  auto done = [self, generation](std::exception_ptr) {
    if (self->indexHealGeneration_ == generation) {
      self->healRunning_ = false;
      self->indexHeal_ = {};
    }
  };
  indexHeal_ = platform::Task::spawn(strand_, std::move(work), std::move(done));
}

asio::awaitable<LocalRAGPipeline::Eviction> LocalRAGPipeline::evictRecordings(std::set<std::int64_t> ids) {
  co_return co_await onStrand(evictOnStrand(std::move(ids)));
}

asio::awaitable<LocalRAGPipeline::Eviction> LocalRAGPipeline::evictOnStrand(std::set<std::int64_t> ids) {
  if (ids.empty()) co_return Eviction{};
  evictedRecordings_.insert(ids.begin(), ids.end());
  Eviction eviction;
  const auto held = inMemoryRecordingIds();
  for (auto id : ids) eviction.recordings += held.count(id) ? 1 : 0;
  std::vector<std::string> documents;
  for (const auto& [document, pair] : documentToSegment_)
    if (ids.count(pair.first)) documents.push_back(document);
  forgetDocuments(documents);
  for (auto id : ids) {
    indexedRecordings_.erase(id);
    recordingEmbeddings_.erase(id);
    transcribedRecordings_.erase(id);
    std::erase(fillQueue_, id);
  }
  publishStatus();
  eviction.documents = static_cast<long long>(documents.size());
  co_await deleteFromVectorIndex(std::move(documents));
  fileRagLog("[Evict] {} recordings and {} documents dropped from the index", eviction.recordings, eviction.documents);
  co_return eviction;
}

asio::awaitable<LocalRAGPipeline::HealOutcome> LocalRAGPipeline::healIndex() {
  co_return co_await onStrand(healOnStrand());
}

asio::awaitable<LocalRAGPipeline::HealOutcome> LocalRAGPipeline::healOnStrand() {
  HealOutcome outcome;
  try {
    outcome.orphanedRows = co_await database([](db::DatabaseManager& d) { return d.healOrphanedIndexRows(); });
  } catch (...) {
    fileRagLog("[Heal] Couldn't remove the orphaned database rows: {}", platform::failure(std::current_exception()));
  }
  if (co_await platform::currentTaskCancelled()) co_return outcome;
  try {
    const auto held = inMemoryRecordingIds();
    auto live = co_await database([](db::DatabaseManager& d) { return d.existingRecordingIds(); });
    outcome.eviction = co_await evictOnStrand(RecordingIndexEviction::staleRecordings(held, live));
  } catch (...) {
    fileRagLog("[Heal] Couldn't check the recordings held in memory: {}", platform::failure(std::current_exception()));
  }
  if (co_await platform::currentTaskCancelled()) co_return outcome;
  auto strays = std::exchange(strayDocumentIds_, {});
  if (!strays.empty() && indexingSteps_) {
    outcome.strayDocumentsRemoved = static_cast<long long>(strays.size());
    co_await deleteFromVectorIndex(std::vector<std::string>(strays.begin(), strays.end()));
  }
  const auto& rows = outcome.orphanedRows;
  fileRagLog("[Heal] Removed {} database rows ({} transcripts, {} segments, {} segment vectors, {} recording "
             "vectors, {} search rows, {} chat messages), evicted {} recordings and {} documents from "
             "memory, removed {} stray documents from the vector index",
             rows.total(), rows.transcripts, rows.segments, rows.segmentVectors, rows.recordingVectors, rows.searchRows,
             rows.chatMessages, outcome.eviction.recordings, outcome.eviction.documents, outcome.strayDocumentsRemoved);
  co_return outcome;
}

asio::awaitable<void> LocalRAGPipeline::rebuildIndex() { co_await onStrand(rebuildOnStrand()); }

asio::awaitable<void> LocalRAGPipeline::rebuildOnStrand() {
  if (!isInitialized_ || !vectorDB_) throw RAGError::notInitialized();
  logger_.info("Rebuilding RAG index...");
  rebuildStarted_ = std::chrono::steady_clock::now();
  ++indexEpoch_;
  // The running fill stops; the rebuild queues every recording again.
  fill_.cancel();
  fill_ = {};
  fillRunning_ = false;
  ++fillGeneration_;
  fillQueue_.clear();
  indexedRecordings_.clear();
  publishStatus();
  documentToSegment_.clear();
  segmentToDocument_.clear();
  strayDocumentIds_.clear();
  std::vector<std::int64_t> queue;
  try {
    auto store = vectorDB_;
    auto label = embeddingEngine_->modelLabel();
    auto reset = [store, label] { store->reset(label); };
    co_await platform::offload(std::move(reset));
    auto recordings = co_await database([](db::DatabaseManager& d) { return d.getAllRecordings(); });
    for (const auto& r : recordings)
      if (r.hasTranscript && !evictedRecordings_.count(r.id)) queue.push_back(r.id);
  } catch (...) {
    logger_.error("Index rebuild failed: {}", platform::failure(std::current_exception()));
    rebuildStarted_.reset();
    throw RAGError::indexingFailed("Rebuild failed: " + platform::describe(std::current_exception()));
  }
  logger_.info("Rebuilding index for {} recordings", queue.size());
  if (queue.empty()) {
    logger_.info("Index rebuild complete in {}s", pub(seconds(since(*rebuildStarted_))));
    rebuildStarted_.reset();
    co_return;
  }
  startFill(std::move(queue));
}

asio::awaitable<void> LocalRAGPipeline::reindexRecording(std::int64_t recordingId) {
  co_await onStrand(reindexOnStrand(recordingId));
}

asio::awaitable<void> LocalRAGPipeline::reindexOnStrand(std::int64_t recordingId) {
  if (!isInitialized_ || evictedRecordings_.count(recordingId)) co_return;
  co_await waitForFlight(recordingId);
  {
    struct EndFlight {
      LocalRAGPipeline* self;
      std::int64_t id;
      ~EndFlight() { self->endFlight(id); }
    } endFlight{this, recordingId};
    // The documents carry the speakers' old names: every one of them is made again.
    co_await replaceDocuments(recordingId, {});
    indexedRecordings_.erase(recordingId);
  }
  co_await indexStoredTranscript(recordingId);
}

}  // namespace murmory::ai
