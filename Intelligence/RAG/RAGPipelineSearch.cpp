// The segment search over the vector store, chat over the segments it finds, and the passage searches
// and multi-recording context of the cross-recording answers.
#include <fmt/format.h>

#include <unordered_map>

#include "Database/DatabaseManager.h"
#include "Database/RecordingStore.h"
#include "Database/SearchStore.h"
#include "Intelligence/RAG/ChatDateRange.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
namespace B = MultiRecordingContextBuilder;

namespace {

std::string filterText(std::optional<std::int64_t> filter) { return filter ? std::to_string(*filter) : "nil"; }

std::vector<std::string> searchWords(const std::string& query) {
  auto words = db::DatabaseManager::extractSearchTokens(query);
  if (words.size() > db::DatabaseManager::maxQueryTerms) words.resize(db::DatabaseManager::maxQueryTerms);
  return words;
}

}  // namespace

asio::awaitable<std::vector<platform::VectorSearchHit>> LocalRAGPipeline::storeSearch(const std::string& query,
                                                                                      int candidates) {
  auto store = vectorDB_;
  platform::VectorSearchQuery search;
  search.keywords = searchWords(query);
  search.limit = candidates;
  search.minimumScore = configuration_.minimumScore;
  std::exception_ptr failure;
  std::vector<platform::VectorSearchHit> hits;
  try {
    auto asked = query;
    search.vector = co_await embeddingEngine_->embed(std::move(asked), TextEmbeddingRole::query);
    auto run = [store, search] { return store->search(search); };
    hits = co_await platform::offload(std::move(run));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (platform::isCancellation(failure)) std::rethrow_exception(failure);
    logger_.error("Search failed: {}", platform::failure(failure));
    throw RAGError::searchFailed(platform::describe(failure));
  }
  co_return hits;
}

asio::awaitable<std::vector<LocalRAGPipeline::SearchResult>> LocalRAGPipeline::search(
    std::string query, int limit, std::optional<std::int64_t> recordingFilter) {
  co_return co_await onStrand(searchOnStrand(std::move(query), limit, recordingFilter));
}

asio::awaitable<std::vector<LocalRAGPipeline::SearchResult>> LocalRAGPipeline::searchOnStrand(
    std::string query, int limit, std::optional<std::int64_t> recordingFilter) {
  fileRagLog("[Search] isInitialized: {}, vectorDB: {}", isInitialized_, vectorDB_ != nullptr);
  fileRagLog("[Search] documentToSegment count: {}", documentToSegment_.size());
  fileRagLog("[Search] indexedRecordings: {}", indexedRecordings_.size());
  if (!isInitialized_ || !vectorDB_) {
    fileRagLog("[Search] ERROR: Not initialized!");
    throw RAGError::notInitialized();
  }
  const std::string trimmed = platform::unicode::trim(query);
  if (trimmed.empty()) co_return std::vector<SearchResult>{};
  // Callers ask for 10, 15 or 50; anything else is held to that range before the sums below.
  limit = std::clamp(limit, 1, 50);
  const auto characters = platform::unicode::characterCount(trimmed);
  fileRagLog("[Search] Query of {} characters, limit: {}, filter: {}", characters, limit, pub(filterText(recordingFilter)));
  logger_.debug("Searching for a query of {} characters (limit: {}, filter: {})", characters, limit,
                pub(filterText(recordingFilter)));
  const int candidates = recordingFilter ? std::max(limit * 10, 100) : limit * 2;
  fileRagLog("[Search] Calling vectorDB.search with topK={}, threshold=0.1", candidates);
  const auto hits = co_await storeSearch(trimmed, candidates);
  fileRagLog("[Search] VectorDB returned {} results", hits.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(3, hits.size()); ++i)
    fileRagLog("[Search]   Result {}: id={}, score={}", i, pub(hits[i].id), hits[i].score);

  // Each recording is read once per search, however many of its segments were hit.
  struct Loaded {
    db::Recording recording;
    std::unordered_map<std::int64_t, db::TranscriptSegment> segments;
  };
  std::map<std::int64_t, std::optional<Loaded>> loaded;
  std::vector<SearchResult> results;
  long long filtered = 0;
  for (const auto& hit : hits) {
    auto mapped = documentToSegment_.find(hit.id);
    if (mapped == documentToSegment_.end()) {
      logger_.error("Unknown document ID: {}", pub(hit.id));
      continue;
    }
    const std::int64_t recordingId = mapped->second.first;
    const std::int64_t segmentId = mapped->second.second;
    if (recordingFilter && recordingId != *recordingFilter) {
      ++filtered;
      continue;
    }
    auto cached = loaded.find(recordingId);
    if (cached == loaded.end()) {
      std::optional<Loaded> entry;
      try {
        auto recording = co_await database([recordingId](db::DatabaseManager& d) { return d.getRecording(recordingId); });
        auto transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
        if (transcript) {
          const std::int64_t transcriptId = transcript->id;
          auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
          Loaded l{std::move(recording), {}};
          for (auto& s : segments) l.segments.emplace(s.id, std::move(s));
          entry = std::move(l);
        }
      } catch (...) {
        logger_.error("Failed to fetch data for segment {}: {}", segmentId, platform::failure(std::current_exception()));
      }
      cached = loaded.emplace(recordingId, std::move(entry)).first;
    }
    if (!cached->second) continue;
    auto segment = cached->second->segments.find(segmentId);
    if (segment == cached->second->segments.end()) continue;
    results.push_back({segment->second, cached->second->recording, hit.score});
    if (results.size() >= static_cast<std::size_t>(limit)) break;
  }
  if (filtered > 0) fileRagLog("[Search] Filtered out {} results (wrong recording)", filtered);
  fileRagLog("[Search] Final results: {}", results.size());
  logger_.debug("Search returned {} results", results.size());
  co_return results;
}

asio::awaitable<std::vector<SemanticHit>> LocalRAGPipeline::semanticSearch(std::string query, int limit,
                                                                           std::optional<std::int64_t> recordingFilter) {
  auto results = co_await search(std::move(query), limit, recordingFilter);
  std::vector<SemanticHit> hits;
  for (const auto& r : results) {
    std::optional<std::string> speaker;
    if (!r.segment.speaker.empty()) speaker = r.segment.speaker;
    hits.push_back({r.recording.id, r.segment.id, r.segment.startTime, r.segment.endTime, r.segment.text, speaker, r.score});
  }
  co_return hits;
}

// ---- Recording chat ----

namespace {

std::string buildContext(const std::vector<LocalRAGPipeline::SearchResult>& results) {
  if (results.empty()) return "No relevant meeting content found.";
  std::string text;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) text += "\n\n";
    const auto& r = results[i];
    text += "[Recording: " + r.recording.title + "]\n[Speaker: " + r.segment.speaker + "] [Time: " +
            LocalRAGPipeline::formatTimestamp(r.segment.startTime) + "]\n" + r.segment.text;
  }
  return text;
}

}  // namespace

std::vector<Message> LocalRAGPipeline::conversationTurns(const std::vector<db::ChatMessage>& stored, std::size_t count, bool dropNewest) {
  std::size_t from = stored.size() > count ? stored.size() - count : 0;
  std::size_t to = stored.size();
  if (dropNewest && to > from) --to;
  std::vector<Message> out;
  for (std::size_t i = from; i < to; ++i) {
    if (auto role = Message::roleFromString(stored[i].role)) out.push_back({*role, stored[i].content});
  }
  return out;
}

TextStream LocalRAGPipeline::chat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                                  bool persistUserMessage, bool persistAssistantMessage, LLMGenerationTask task,
                                  LLMExecutionMode executionMode, GenerationParameters parameters) {
  auto pair = TextStreamPair::make();
  auto work = [self = shared_from_this(), query = std::move(query), sessionId = std::move(sessionId), recordingFilter,
               persistUserMessage, persistAssistantMessage, task, executionMode, parameters = std::move(parameters),
               out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->runChat(query, sessionId, recordingFilter, persistUserMessage, persistAssistantMessage, task,
                           executionMode, parameters, out);
  };
  startStream(std::move(work), pair.continuation);
  return std::move(pair.stream);
}

asio::awaitable<void> LocalRAGPipeline::runChat(const std::string& query, const std::string& sessionId,
                                                std::optional<std::int64_t> recordingFilter, bool persistUserMessage,
                                                bool persistAssistantMessage, LLMGenerationTask task,
                                                LLMExecutionMode executionMode, const GenerationParameters& parameters,
                                                const TextStreamContinuation& out) {
  if (!isInitialized_) throw RAGError::notInitialized();
  const auto backend = co_await llmEngine_->currentBackend();
  if (!backend) throw RAGError::llmError("LLM model not loaded");
  const auto characters = platform::unicode::characterCount(query);
  logger_.info("[RAG Chat] Query of {} characters, Filter: {}, Indexed recordings: {}", characters,
               pub(filterText(recordingFilter)), indexedRecordings_.size());
  fileRagLog("[Chat] Query of {} characters, Filter: {}, Indexed: {}", characters, pub(filterText(recordingFilter)),
             indexedRecordings_.size());
  if (persistUserMessage) {
    auto save = [sessionId, recordingFilter, query](db::DatabaseManager& d) {
      d.saveChatMessage(sessionId, recordingFilter, "user", query, std::nullopt);
    };
    co_await database(std::move(save));
  }
  const auto results = co_await searchOnStrand(query, 10, recordingFilter);
  logger_.info("[RAG Chat] Search returned {} results", results.size());
  fileRagLog("[Chat] Search returned {} results", results.size());
  for (std::size_t i = 0; i < std::min<std::size_t>(3, results.size()); ++i)
    fileRagLog("[Chat] Result {}: recording {}, segment {} (score: {})", i + 1, results[i].recording.id,
               results[i].segment.id, results[i].score);
  const auto context = buildContext(results);
  fileRagLog("[Chat] Context length: {} chars", platform::unicode::characterCount(context));
  std::vector<std::int64_t> citations;
  for (const auto& r : results) citations.push_back(r.segment.id);
  auto read = [sessionId](db::DatabaseManager& d) { return d.getChatHistory(sessionId); };
  auto stored = co_await database(std::move(read));
  auto history = conversationTurns(stored, 10, false);
  std::string answer;
  TextStream reply = llmEngine_->generateStream(query, context, systemPrompt, std::move(history), parameters, task,
                                                executionMode);
  for (;;) {
    auto piece = co_await reply.next();
    if (!piece) break;
    answer += *piece;
    out.yield(std::move(*piece));
  }
  const bool cancelled = co_await platform::currentTaskCancelled();
  if (cancelled) platform::throwCancelled();
  if (persistAssistantMessage) {
    auto save = [sessionId, recordingFilter, answer, citations](db::DatabaseManager& d) {
      d.saveChatMessage(sessionId, recordingFilter, "assistant", answer, citations);
    };
    co_await database(std::move(save));
  }
  out.finish();
}

// ---- Passages of the cross-recording answers ----

asio::awaitable<std::map<std::int64_t, std::vector<B::Segment>>> LocalRAGPipeline::bestSegments(
    std::string query, std::vector<std::int64_t> recordingIds, long long limit) {
  co_return co_await onStrand(bestSegmentsOnStrand(std::move(query), std::move(recordingIds), limit));
}

asio::awaitable<std::map<std::int64_t, std::vector<B::Segment>>> LocalRAGPipeline::bestSegmentsOnStrand(
    std::string query, std::vector<std::int64_t> recordingIds, long long limit) {
  if (!isInitialized_ || !vectorDB_) throw RAGError::notInitialized();
  std::map<std::int64_t, std::vector<B::Segment>> out;
  const std::string trimmed = platform::unicode::trim(query);
  if (trimmed.empty() || recordingIds.empty()) co_return out;
  const long long bounded = std::clamp<long long>(limit, 0, 1000);
  const auto hits = co_await storeSearch(trimmed, static_cast<int>(std::max<long long>(bounded * 10, 100)));
  std::vector<std::pair<std::int64_t, std::int64_t>> pairs;
  for (const auto& hit : hits)
    if (auto it = documentToSegment_.find(hit.id); it != documentToSegment_.end()) pairs.push_back(it->second);
  const auto grouped =
      CrossRecordingRetrieval::segmentIds(pairs, std::set<std::int64_t>(recordingIds.begin(), recordingIds.end()));
  for (const std::int64_t id : recordingIds) {
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) platform::throwCancelled();
    auto ids = grouped.find(id);
    if (ids == grouped.end()) continue;
    try {
      auto transcript = co_await database([id](db::DatabaseManager& d) { return d.getTranscript(id); });
      if (!transcript) continue;
      const std::int64_t transcriptId = transcript->id;
      auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
      std::map<std::int64_t, B::Segment> available;
      for (const auto& s : segments) available.emplace(s.id, B::Segment{s.id, s.speaker, s.startTime, s.text});
      out[id] = CrossRecordingRetrieval::firstAvailable(ids->second, available, bounded);
    } catch (...) {
      fileRagLog("[CrossRecordingSearch] Passages of recording {} could not be read: {}", id,
                 platform::failure(std::current_exception()));
    }
  }
  co_return out;
}

asio::awaitable<std::vector<B::Segment>> LocalRAGPipeline::keywordSegments(std::string query, std::int64_t recordingId,
                                                                           long long limit) {
  const int bounded = static_cast<int>(std::clamp<long long>(limit, 0, 1000));
  auto indexed = [query, recordingId, bounded](db::DatabaseManager& d) {
    return d.searchTranscriptSegments(query, recordingId, bounded);
  };
  auto rows = co_await database(std::move(indexed));
  if (rows.empty()) {
    auto unindexed = [query, recordingId, bounded](db::DatabaseManager& d) {
      return d.searchTranscriptSegmentsUnindexed(query, recordingId, bounded);
    };
    rows = co_await database(std::move(unindexed));
  }
  std::vector<B::Segment> out;
  for (const auto& row : rows) out.push_back({row.segmentId, row.speaker.value_or("Speaker"), row.startTime, row.text});
  co_return out;
}

asio::awaitable<B::Built> LocalRAGPipeline::buildMultiRecordingContext(std::vector<RankedRecording> rankedRecordings,
                                                                       std::string query, long long tokenBudget,
                                                                       bool periodFloor, platform::Calendar calendar) {
  co_return co_await onStrand(
      buildContextOnStrand(std::move(rankedRecordings), std::move(query), tokenBudget, periodFloor, std::move(calendar)));
}

asio::awaitable<B::Built> LocalRAGPipeline::buildContextOnStrand(std::vector<RankedRecording> ranked, std::string query,
                                                                 long long tokenBudget, bool periodFloor,
                                                                 platform::Calendar calendar) {
  if (ranked.empty()) co_return B::Built{"No relevant meeting content found.", {}};
  std::vector<float> scores;
  for (const auto& r : ranked) scores.push_back(r.score);
  const auto budgets = B::budgets(scores, tokenBudget, periodFloor);
  std::vector<B::RecordingBlock> blocks;
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    const std::int64_t id = ranked[i].recordingId;
    db::Recording recording;
    try {
      recording = co_await database([id](db::DatabaseManager& d) { return d.getRecording(id); });
    } catch (...) {
      continue;
    }
    const long long characters = budgets[i] * 4;
    std::string head = "=== Meeting: \"" + recording.title + "\" (" +
                       ChatDateContext::format(ChatDateContext::recordingDayPattern, recording.date, calendar) + ", " +
                       recording.appName.value_or("Unknown") + ") ===\n";
    if (recording.summary && !recording.summary->empty() && !recording.summary->starts_with("[No summary")) {
      const auto excerpt = platform::unicode::prefixCharacters(*recording.summary,
                                                               static_cast<std::size_t>(std::max<long long>(characters / 3, 0)));
      if (!excerpt.empty()) head += "Summary: " + excerpt + "\n\n";
    }
    const long long remaining = characters - static_cast<long long>(platform::unicode::characterCount(head));
    if (remaining <= 100) {
      blocks.push_back({head, {}});
      continue;
    }
    std::vector<B::Segment> hits;
    try {
      const auto found = co_await searchOnStrand(query, 15, id);
      for (const auto& r : found) hits.push_back({r.segment.id, r.segment.speaker, r.segment.startTime, r.segment.text});
    } catch (...) {
      const auto error = std::current_exception();
      if (platform::isCancellation(error)) std::rethrow_exception(error);
      fileRagLog("[CrossRecordingSearch] Segment search failed for recording {}: {}", id, platform::failure(error));
    }
    auto [lines, included] = B::keySegmentLines(hits, remaining, formatTimestamp);
    blocks.push_back({head + lines, B::sources(id, recording.title, included)});
  }
  co_return B::assemble(blocks);
}

}  // namespace murmory::ai
