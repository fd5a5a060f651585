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

enum class RAGErrorCode { notInitialized, llmError };
class RAGError : public platform::TypedError<RAGErrorCode> {
 public:
  using TypedError::TypedError;
  static RAGError notInitialized() {
    return {RAGErrorCode::notInitialized, "RAG pipeline is not initialized. Call initialize() first."};
  }
  static RAGError llmError(const std::string& message) { return {RAGErrorCode::llmError, "LLM error: " + message}; }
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
};

// How the service's infrastructure start-up makes the pipeline's parts. Without them it starts
// with no pipeline: chat and indexing then answer "not initialized".
struct RetrievalFactories {
  using MakeEmbeddingEngine = std::function<std::shared_ptr<EmbeddingEngine>()>;
  // Over the database, the embeddings, the generation front and the notification centre; no
  // vector folder means the pipeline's default one.
  using MakePipeline = std::function<std::shared_ptr<RAGPipeline>(
      std::shared_ptr<db::DatabaseManager>, std::shared_ptr<EmbeddingEngine>, std::shared_ptr<GenerationFront>,
      platform::NotificationCenter*, std::optional<std::filesystem::path>)>;
  // The database the pipeline reads; throws when it cannot be opened.
  std::function<std::shared_ptr<db::DatabaseManager>()> openDatabase;
  MakeEmbeddingEngine makeEmbeddingEngine;
  MakePipeline makePipeline;
};

}  // namespace murmory::ai
