#pragma once
// What the AI service uses of the retrieval pipeline behind chat and transcript indexing, and of
// the text embeddings it searches with. The service only passes requests through and copies the
// count of indexed recordings; how documents, vectors and answers are made is the pipeline's
// business. This build has no pipeline of its own: the service starts without one unless its
// dependencies say how to make one.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/AnswerSources.h"
#include "Intelligence/RAG/EmbeddingEngine.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/LongMeetingTypes.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/RAG/TextStream.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/Error.h"

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::ai {

class GenerationFront;

enum class RAGErrorCode { embeddingFailed, vectorDBError, llmError, indexingFailed, searchFailed, notInitialized, noContextFound };
class RAGError : public platform::TypedError<RAGErrorCode> {
 public:
  using TypedError::TypedError;
  static RAGError embeddingFailed(const std::string& message) {
    return {RAGErrorCode::embeddingFailed, "Embedding generation failed: " + message};
  }
  static RAGError vectorDBError(const std::string& message) {
    return {RAGErrorCode::vectorDBError, "Vector database error: " + message};
  }
  static RAGError llmError(const std::string& message) { return {RAGErrorCode::llmError, "LLM error: " + message}; }
  static RAGError indexingFailed(const std::string& message) {
    return {RAGErrorCode::indexingFailed, "Indexing failed: " + message};
  }
  static RAGError searchFailed(const std::string& message) { return {RAGErrorCode::searchFailed, "Search failed: " + message}; }
  static RAGError notInitialized() {
    return {RAGErrorCode::notInitialized, "RAG pipeline is not initialized. Call initialize() first."};
  }
  static RAGError noContextFound() { return {RAGErrorCode::noContextFound, "No relevant context found for the query."}; }
};

// How far the index has come, for `murmory status`.
struct IndexStatus {
  bool initialized = false;
  long long indexedRecordings = 0;
  long long transcribedRecordings = 0;
  // The background fill of missing documents: recordings done of those queued.
  bool filling = false;
  long long fillDone = 0;
  long long fillTotal = 0;
  bool operator==(const IndexStatus&) const = default;
};

// One transcript segment close in meaning to a search, for the query service.
struct SemanticHit {
  std::int64_t recordingId = 0;
  std::int64_t segmentId = 0;
  double startTime = 0;
  double endTime = 0;
  std::string text;
  std::optional<std::string> speaker;
  float score = 0;
};

// The answer to a question across all recordings, as the transcript agent asks for it.
class CrossRecordingSearching {
 public:
  virtual ~CrossRecordingSearching() = default;
  // Comes back at once with its producer running; the consumer leaving stops it.
  virtual TextStream crossRecordingSearch(std::string query, std::string sessionId,
                                          std::vector<Message> conversationHistory, LLMGenerationTask task,
                                          LLMExecutionMode executionMode, GenerationParameters parameters,
                                          std::shared_ptr<AnswerSources> sources) = 0;
};

// The long-meeting request of generateMeetingContent, passed on unchanged.
struct MeetingContentRequest {
  std::int64_t recordingId = 0;
  bool wantsSummary = false;
  bool wantsActionItems = false;
  std::string summaryQuery;
  std::string actionItemsQuery;
  SummaryBrief summaryBrief = SummaryBrief::standard();
  LLMExecutionMode executionMode = LLMExecutionMode::interactive;
  // May be called from any task.
  MapReduceSummarizer::ActionItemsCallback onActionItemsComplete;
};

class RAGPipeline {
 public:
  virtual ~RAGPipeline() = default;

  // Prepares indexing and search, once; a second caller waits for the first. Throws its failure.
  virtual asio::awaitable<void> initialize() = 0;
  // The ids of the recordings in the index.
  virtual asio::awaitable<std::set<std::int64_t>> indexedRecordings() = 0;

  // Both answer at once with a stream whose producer already runs; the consumer leaving stops it.
  // chat ends with RAGError::notInitialized before initialize, RAGError::llmError("LLM model not
  // loaded") without a configured model, else with the engine's error. agentChat ends with its
  // transcript agent's error, unchanged.
  virtual TextStream chat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                          bool persistUserMessage, bool persistAssistantMessage, LLMGenerationTask task,
                          LLMExecutionMode executionMode, GenerationParameters parameters) = 0;
  virtual TextStream agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                               bool persistUserMessage, LLMGenerationTask task, LLMExecutionMode executionMode,
                               GenerationParameters parameters, SummaryBrief summaryBrief,
                               std::shared_ptr<AnswerSources> sources) = 0;

  // None when neither part is wanted or the transcript fits one request; the result of a meeting
  // read in rolling windows otherwise. Throws the model's errors unchanged.
  virtual asio::awaitable<std::optional<LongMeetingResult>> generateMeetingContent(MeetingContentRequest request) = 0;

  // Skips a deleted or already indexed recording; drops documents of an earlier transcript.
  virtual asio::awaitable<void> indexRecording(db::Recording recording, db::Transcript transcript,
                                               std::vector<db::TranscriptSegment> segments) = 0;
  virtual asio::awaitable<void> indexRecordingSummary(std::int64_t recordingId) = 0;
  virtual asio::awaitable<void> rebuildIndex() = 0;

  // Stops the background work and closes the index; initialize may open it again.
  virtual asio::awaitable<void> shutdown() { co_return; }
  virtual asio::awaitable<IndexStatus> indexStatus() { co_return IndexStatus{}; }
  // The last status the pipeline published, read from any thread without waiting.
  virtual IndexStatus indexStatusNow() const { return {}; }
  // The segments closest to the query, best first (limit clamped to 1 ... 50). Throws
  // RAGError::notInitialized while the index is not open.
  virtual asio::awaitable<std::vector<SemanticHit>> semanticSearch(std::string, int, std::optional<std::int64_t>) {
    throw RAGError::notInitialized();
    co_return std::vector<SemanticHit>{};
  }
};

// How the service's infrastructure start-up makes the pipeline's parts. Without them it starts
// with no pipeline: chat and indexing then answer "not initialized".
struct RetrievalFactories {
  using MakeEmbeddingEngine = std::function<std::shared_ptr<EmbeddingEngine>()>;
  // Over the database, the embeddings, the generation engine and the notification centre; no
  // vector folder means the pipeline's default one.
  using MakePipeline = std::function<std::shared_ptr<RAGPipeline>(
      std::shared_ptr<db::DatabaseManager>, std::shared_ptr<EmbeddingEngine>, std::shared_ptr<SummarizerEngine>,
      platform::NotificationCenter*, std::optional<std::filesystem::path>)>;
  // The database the pipeline reads; throws when it cannot be opened.
  std::function<std::shared_ptr<db::DatabaseManager>()> openDatabase;
  // Throws, saying what to do, when the embedding model is not installed.
  MakeEmbeddingEngine makeEmbeddingEngine;
  MakePipeline makePipeline;
};

}  // namespace murmory::ai
