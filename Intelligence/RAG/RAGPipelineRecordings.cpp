// The recording-level vectors (made, stored, loaded, and filled in for recordings without one) and
// the discovery of the recordings a question is about.
#include <fmt/format.h>

#include "Database/DatabaseManager.h"
#include "Database/IndexCleanupStore.h"
#include "Database/RecordingStore.h"
#include "Database/SearchStore.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"
#include "Intelligence/RAG/RecordingDiscovery.h"
#include "Intelligence/RAG/RecordingEmbeddingText.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;

asio::awaitable<std::string> LocalRAGPipeline::recordingText(std::int64_t recordingId) {
  auto recording = co_await database([recordingId](db::DatabaseManager& d) { return d.getRecording(recordingId); });
  if (RecordingEmbeddingText::usableSummary(recording.summary))
    co_return RecordingEmbeddingText::make(recording.title, recording.summary, recording.actionItems, std::nullopt);
  auto transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
  std::optional<std::string> text;
  if (transcript) text = transcript->fullText;
  co_return RecordingEmbeddingText::make(recording.title, recording.summary, recording.actionItems, text);
}

asio::awaitable<void> LocalRAGPipeline::indexRecordingSummary(std::int64_t recordingId) {
  co_await onStrand(indexRecordingSummaryOnStrand(recordingId));
}

asio::awaitable<void> LocalRAGPipeline::indexRecordingSummaryOnStrand(std::int64_t recordingId) {
  auto text = co_await recordingText(recordingId);
  std::vector<float> vector;
  if (indexingSteps_) {
    auto steps = *indexingSteps_;
    auto copy = text;
    vector = co_await steps.embed(std::move(copy));
  } else {
    auto copy = text;
    vector = co_await embeddingEngine_->embed(std::move(copy), TextEmbeddingRole::document);
  }
  if (evictedRecordings_.count(recordingId)) {
    fileRagLog("[CrossRecordingSearch] Recording {} was deleted, its summary vector is not kept", recordingId);
    co_return;
  }
  auto label = embeddingEngine_->modelLabel();
  auto saved = vector;
  auto copy = text;
  auto save = [recordingId, copy, saved, label](db::DatabaseManager& d) {
    d.saveRecordingEmbedding(recordingId, copy, saved, label);
  };
  co_await database(std::move(save));
  cacheRecordingVector(std::move(vector), recordingId);
  fileRagLog("[CrossRecordingSearch] Indexed recording {} summary ({} chars)", recordingId,
             platform::unicode::characterCount(text));
}

asio::awaitable<void> LocalRAGPipeline::loadRecordingEmbeddings() {
  try {
    auto rows = co_await database([](db::DatabaseManager& d) { return d.getAllRecordingEmbeddings(); });
    const auto label = embeddingEngine_->modelLabel();
    std::size_t kept = 0;
    for (auto& row : rows) {
      // Another model's vector has other meanings even at the same length: the backfill makes it anew.
      if (row.model != label || evictedRecordings_.count(row.recordingId)) continue;
      recordingEmbeddings_[row.recordingId] = std::move(row.vector);
      ++kept;
    }
    fileRagLog("[Init] Loaded {} recording-level embeddings into memory ({} of the current model)", rows.size(), kept);
  } catch (...) {
    fileRagLog("[Init] Failed to load recording embeddings: {}", platform::failure(std::current_exception()));
  }
}

void LocalRAGPipeline::startRecordingEmbeddingBackfill() {
  if (backfillRunning_) return;
  backfillRunning_ = true;
  const auto generation = ++recordingEmbeddingBackfillGeneration_;
  auto self = shared_from_this();
  auto work = [self]() -> asio::awaitable<void> { co_await self->runRecordingEmbeddingBackfill(); };
  auto done = [self, generation](std::exception_ptr) {
    if (self->recordingEmbeddingBackfillGeneration_ == generation) {
      self->backfillRunning_ = false;
      self->recordingEmbeddingBackfill_ = {};
    }
  };
  recordingEmbeddingBackfill_ = platform::Task::spawn(strand_, std::move(work), std::move(done));
}

asio::awaitable<void> LocalRAGPipeline::runRecordingEmbeddingBackfill() {
  std::vector<db::Recording> recordings;
  try {
    recordings = co_await database([](db::DatabaseManager& d) { return d.getAllRecordings(); });
  } catch (...) {
    fileRagLog("[Init] Failed to list recordings for the embedding backfill: {}",
               platform::failure(std::current_exception()));
    co_return;
  }
  std::set<std::int64_t> embedded;
  for (const auto& [id, vector] : recordingEmbeddings_) embedded.insert(id);
  const auto pending = RecordingEmbeddingBackfill::recordingsToEmbed(recordings, embedded);
  if (pending.empty()) {
    fileRagLog("[Init] Every transcribed recording has a recording-level embedding");
    co_return;
  }
  long long made = 0, failed = 0, alreadyHad = 0;
  bool stoppedEarly = false;
  const auto label = embeddingEngine_->modelLabel();
  for (std::size_t at = 0; at < pending.size() && !stoppedEarly; at += configuration_.batchSize) {
    std::vector<std::int64_t> ids;
    std::vector<std::string> texts;
    for (std::size_t i = at; i < std::min(pending.size(), at + configuration_.batchSize); ++i) {
      const bool cancelled = co_await platform::currentTaskCancelled();
      if (cancelled) {
        stoppedEarly = true;
        break;
      }
      const auto id = pending[i];
      if (recordingEmbeddings_.count(id)) {
        ++alreadyHad;
        continue;
      }
      try {
        texts.push_back(co_await recordingText(id));
        ids.push_back(id);
      } catch (...) {
        ++failed;
      }
    }
    if (stoppedEarly || ids.empty()) continue;
    std::vector<std::vector<float>> vectors;
    std::exception_ptr failure;
    try {
      auto batch = texts;
      if (indexingSteps_) {
        auto steps = *indexingSteps_;
        vectors = co_await steps.embedDocuments(std::move(batch));
      } else {
        vectors = co_await embeddingEngine_->embedDocuments(std::move(batch));
      }
      if (vectors.size() != texts.size()) throw EmbeddingError::embeddingFailed("The model gave no vector for every text.");
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const bool cancelled = co_await platform::currentTaskCancelled();
      if (cancelled || platform::isCancellation(failure)) {
        stoppedEarly = true;
        break;
      }
      failed += static_cast<long long>(ids.size());
      continue;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto id = ids[i];
      if (evictedRecordings_.count(id)) continue;
      try {
        auto text = texts[i];
        auto vector = vectors[i];
        auto save = [id, text, vector, label](db::DatabaseManager& d) { d.saveRecordingEmbedding(id, text, vector, label); };
        co_await database(std::move(save));
        cacheRecordingVector(std::move(vectors[i]), id);
        ++made;
      } catch (...) {
        ++failed;
      }
    }
  }
  fileRagLog("[Init] Embedding backfill: {} made, {} failed, {} already had one, {} were pending{}", made, failed,
             alreadyHad, pending.size(), pub(std::string_view(stoppedEarly ? ", stopped early" : "")));
}

// ---- Recording discovery ----

asio::awaitable<std::vector<LocalRAGPipeline::RankedRecording>> LocalRAGPipeline::discoverRelevantRecordings(
    std::string query, int limit, std::optional<std::vector<std::pair<std::int64_t, platform::Date>>> period) {
  co_return co_await onStrand(discoverOnStrand(std::move(query), limit, std::move(period)));
}

asio::awaitable<std::vector<LocalRAGPipeline::RankedRecording>> LocalRAGPipeline::discoverOnStrand(
    std::string query, int limit, std::optional<std::vector<std::pair<std::int64_t, platform::Date>>> period) {
  std::optional<std::set<std::int64_t>> periodSet;
  if (period) {
    periodSet.emplace();
    for (const auto& [id, date] : *period) periodSet->insert(id);
  }
  std::map<std::int64_t, float> semantic;
  if (!recordingEmbeddings_.empty()) {
    auto asked = query;
    const auto question = co_await embeddingEngine_->embed(std::move(asked), TextEmbeddingRole::query);
    for (const auto& [id, vector] : recordingEmbeddings_) {
      if (periodSet && !periodSet->count(id)) continue;
      const auto cosine = RecordingDiscovery::cosine(question, vector);
      if (cosine && *cosine > RecordingDiscovery::semanticThreshold) semantic[id] = *cosine;
    }
  }
  fileRagLog("[CrossRecordingSearch] Stage 1a - Semantic: {} recordings", semantic.size());
  const int keywordLimit = period ? RecordingDiscovery::periodKeywordLimit : RecordingDiscovery::keywordLimit;
  auto search = [query, keywordLimit](db::DatabaseManager& d) { return d.keywordSearchRecordings(query, keywordLimit); };
  auto hits = co_await database(std::move(search));
  std::map<std::int64_t, long long> keyword;
  for (const auto& hit : hits) {
    auto& count = keyword[hit.recordingId];
    count = std::max<long long>(count, hit.matchCount);
  }
  fileRagLog("[CrossRecordingSearch] Stage 1b - Keyword: {} recordings", keyword.size());
  std::optional<std::set<std::int64_t>> existing;
  try {
    existing = co_await database([](db::DatabaseManager& d) { return d.existingRecordingIds(); });
  } catch (...) {
  }
  const auto merged = RecordingDiscovery::merge(semantic, keyword, period, existing, limit);
  std::vector<RankedRecording> ranked;
  for (const auto& c : merged) ranked.push_back({c.recordingId, c.score});
  fileRagLog("[CrossRecordingSearch] Merged: {} recordings selected", ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    fileRagLog("[CrossRecordingSearch]   {}. Recording {}: combined={}", i + 1, ranked[i].recordingId,
               pub(fmt::format("{:.3f}", ranked[i].score)));
  }
  co_return ranked;
}

}  // namespace murmory::ai
