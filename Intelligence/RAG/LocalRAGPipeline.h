#pragma once
// The retrieval pipeline over the local vector store: one document per transcript segment, the
// two-way map between documents and segments, the recordings indexed, one vector per recording; it
// follows the library (new transcripts, renamed speakers, deleted recordings), heals and rebuilds its
// index, searches it, and answers chat questions about one recording or all of them.
//
// Threading: all state lives on the pipeline's own strand. Every operation is a coroutine that may be
// awaited from any executor and runs there; streams (chat, agentChat, crossRecordingSearch) come back
// at once with their producer already running there. Blocking work (the database, the vector store)
// is offloaded; embeddings run on the embedding engine's own thread. Between those awaits other work
// of the pipeline runs, so every operation checks the state again after each one. Create pipelines
// with create(); background work holds the pipeline alive until shutdown() ends it.
#include <asio.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/AnswerSources.h"
#include "Intelligence/RAG/ChatPeriodPlan.h"
#include "Intelligence/RAG/CrossRecordingAnswer.h"
#include "Intelligence/RAG/CrossRecordingRetrieval.h"
#include "Intelligence/RAG/EmbeddingEngine.h"
#include "Intelligence/RAG/RAGPipeline.h"
#include "Intelligence/RAG/RecordingIndexEviction.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Platform/Calendar.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/VectorStore.h"

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::ai {

// The pipeline's trace: debug lines under "RAGPipeline", shown in collected logs. The one-argument
// form writes its message as it stands, so it takes a literal only; anything made at run time goes
// in as an argument, where text shows as "<private>" and numbers show (failures through failure()):
//   fileRagLog("[Search] VectorDB returned {} results", hits.size());
void fileRagLog(platform::LogLiteral message);
const platform::Logger& fileRagLogger();
template <class First, class... Rest>
void fileRagLog(std::string_view format, const First& first, const Rest&... rest) {
  fileRagLogger().debug(format, first, rest...);
}

class LocalRAGPipeline final : public RAGPipeline,
                               public CrossRecordingSearching,
                               public std::enable_shared_from_this<LocalRAGPipeline> {
 public:
  // What indexing uses of the vector store, the embeddings and the database; tests replace them.
  struct IndexingSteps {
    std::function<asio::awaitable<void>(std::vector<std::string> texts, std::vector<std::string> ids,
                                        std::vector<std::vector<float>> vectors)>
        addDocuments;
    std::function<asio::awaitable<void>(std::vector<std::string> ids)> deleteDocuments;
    // A recording's text, as a document.
    std::function<asio::awaitable<std::vector<float>>(std::string text)> embed;
    // A batch of segment documents, once each: the same vectors go to the store and the database.
    std::function<asio::awaitable<std::vector<std::vector<float>>>(std::vector<std::string> texts)> embedDocuments;
    std::function<asio::awaitable<void>(std::int64_t segmentId, std::vector<float> vector)> saveEmbedding;
  };

  struct Configuration {
    std::string storeName = "transcripts";
    int defaultSearchLimit = 5;
    float minimumScore = 0.1f;
    std::size_t batchSize = 32;
    // How long a second initialize waits for the first, in steps.
    int initializeWaitSteps = 60;
    std::chrono::milliseconds initializeWaitStep{500};
    // How long shutdown waits for cancelled background work to let go of the pipeline.
    std::chrono::milliseconds shutdownWait{10000};
    platform::VectorStoreConfiguration store = platform::VectorStoreConfiguration::standard;
    // Opens the store on the worker pool; none: the local vector store.
    std::function<std::shared_ptr<platform::VectorStore>(const std::filesystem::path& folder, const std::string& label,
                                                         const platform::VectorStoreConfiguration&)>
        openStore;
    static const Configuration standard;
  };

  struct SearchResult {
    db::TranscriptSegment segment;
    db::Recording recording;
    float score = 0;
  };
  struct RankedRecording {
    std::int64_t recordingId = 0;
    float score = 0;
  };
  struct Eviction {
    long long recordings = 0;
    long long documents = 0;
    bool operator==(const Eviction&) const = default;
  };
  struct HealOutcome {
    db::OrphanedIndexRows orphanedRows;
    Eviction eviction;
    long long strayDocumentsRemoved = 0;
  };

  static std::shared_ptr<LocalRAGPipeline> create(std::shared_ptr<db::DatabaseManager> database,
                                                  std::shared_ptr<EmbeddingEngine> embeddingEngine,
                                                  std::shared_ptr<SummarizerEngine> llmEngine,
                                                  platform::NotificationCenter* notificationCenter,
                                                  std::optional<std::filesystem::path> vectorDirectory,
                                                  asio::any_io_executor executor,
                                                  Configuration configuration = Configuration::standard);
  ~LocalRAGPipeline() override;

  static const std::string systemPrompt;
  static const std::string crossRecordingSystemPrompt;
  // "%d:%02d" below an hour, "%d:%02d:%02d" from one on, of whole seconds.
  static std::string formatTimestamp(double seconds);
  // One line, white space collapsed, quoted, cut to `maxLength` characters with "...".
  static std::string logPreview(std::string_view text, std::size_t maxLength);
  // The segment's document id: from the segment, recording and transcript ids, read as a version-4
  // UUID; a fresh random one when the transcript id does not fit its 12 digits (or is negative).
  static std::string segmentDocumentId(std::int64_t segmentId, std::int64_t recordingId, std::int64_t transcriptId);
  // "[" speaker "] " text, byte for byte.
  static std::string documentText(const db::TranscriptSegment& segment);

  // The vector folder: the given one, else VectorDB in the product folder (the legacy folder is moved
  // there first, never over an existing one).
  std::filesystem::path vectorDirectory() const;

  // ---- RAGPipeline ----
  asio::awaitable<void> initialize() override;
  asio::awaitable<void> shutdown() override;
  asio::awaitable<std::set<std::int64_t>> indexedRecordings() override;
  asio::awaitable<IndexStatus> indexStatus() override;
  IndexStatus indexStatusNow() const override;
  TextStream chat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                  bool persistUserMessage, bool persistAssistantMessage, LLMGenerationTask task,
                  LLMExecutionMode executionMode, GenerationParameters parameters) override;
  TextStream agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                       bool persistUserMessage, LLMGenerationTask task, LLMExecutionMode executionMode,
                       GenerationParameters parameters, SummaryBrief summaryBrief,
                       std::shared_ptr<AnswerSources> sources) override;
  asio::awaitable<std::optional<LongMeetingResult>> generateMeetingContent(MeetingContentRequest request) override;
  asio::awaitable<void> indexRecording(db::Recording recording, db::Transcript transcript,
                                       std::vector<db::TranscriptSegment> segments) override;
  asio::awaitable<void> indexRecordingSummary(std::int64_t recordingId) override;
  asio::awaitable<void> rebuildIndex() override;
  asio::awaitable<std::vector<SemanticHit>> semanticSearch(std::string query, int limit,
                                                           std::optional<std::int64_t> recordingFilter) override;

  // ---- CrossRecordingSearching ----
  TextStream crossRecordingSearch(std::string query, std::string sessionId, std::vector<Message> conversationHistory,
                                  LLMGenerationTask task, LLMExecutionMode executionMode,
                                  GenerationParameters parameters, std::shared_ptr<AnswerSources> sources) override;

  // ---- the other operations ----
  asio::awaitable<std::vector<SearchResult>> search(std::string query, int limit,
                                                    std::optional<std::int64_t> recordingFilter);
  asio::awaitable<Eviction> evictRecordings(std::set<std::int64_t> ids);
  asio::awaitable<HealOutcome> healIndex();
  // Drops the recording's documents and indexes its transcript again (its speakers were renamed).
  asio::awaitable<void> reindexRecording(std::int64_t recordingId);
  asio::awaitable<std::vector<RankedRecording>> discoverRelevantRecordings(
      std::string query, int limit, std::optional<std::vector<std::pair<std::int64_t, platform::Date>>> period);
  asio::awaitable<std::map<std::int64_t, std::vector<MultiRecordingContextBuilder::Segment>>> bestSegments(
      std::string query, std::vector<std::int64_t> recordingIds, long long limit);
  asio::awaitable<std::vector<MultiRecordingContextBuilder::Segment>> keywordSegments(std::string query,
                                                                                      std::int64_t recordingId,
                                                                                      long long limit);
  asio::awaitable<MultiRecordingContextBuilder::Built> buildMultiRecordingContext(
      std::vector<RankedRecording> rankedRecordings, std::string query, long long tokenBudget, bool periodFloor,
      platform::Calendar calendar);
  // Replaces the indexing steps (the live ones are installed by initialize).
  asio::awaitable<void> useIndexingSteps(IndexingSteps steps);
  // Waits until the background fill, heal and backfill have ended (tests and the rebuild verb).
  asio::awaitable<void> waitForBackgroundWork();

  // Read on the strand (tests): the state the Parts name.
  struct Snapshot {
    bool isInitialized = false;
    bool isInitializing = false;
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> documentToSegment;
    std::map<std::int64_t, std::string> segmentToDocument;
    std::set<std::int64_t> indexedRecordings;
    std::map<std::int64_t, std::vector<float>> recordingEmbeddings;
    std::set<std::string> strayDocumentIds;
    std::set<std::int64_t> evictedRecordings;
    std::int64_t indexHealGeneration = 0;
    std::int64_t recordingEmbeddingBackfillGeneration = 0;
    bool hasVectorStore = false;
  };
  asio::awaitable<Snapshot> snapshot();

 private:
  LocalRAGPipeline(std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<EmbeddingEngine> embeddingEngine,
                   std::shared_ptr<SummarizerEngine> llmEngine, platform::NotificationCenter* notificationCenter,
                   std::optional<std::filesystem::path> vectorDirectory, asio::any_io_executor executor,
                   Configuration configuration);

  // The stored turns as conversation history: of the last `count` (without the newest of them when
  // `dropNewest`), those of the three roles.
  static std::vector<Message> conversationTurns(const std::vector<db::ChatMessage>& stored, std::size_t count,
                                                bool dropNewest);

  template <class T>
  asio::awaitable<T> onStrand(asio::awaitable<T> work);
  // Starts `work` on the strand as a stream's producer; the consumer leaving cancels it.
  void startStream(std::function<asio::awaitable<void>()> work, const TextStreamContinuation& continuation);
  // The database call `fn(database)` on the worker pool.
  template <class Fn>
  auto database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>>;

  // REQUIRES: on the strand, for every member below.
  asio::awaitable<void> initializeOnStrand();
  asio::awaitable<void> shutdownOnStrand();
  IndexingSteps liveIndexingSteps();
  asio::awaitable<void> loadIndexedRecordingsFromDB(std::uint64_t epoch);
  asio::awaitable<void> loadRecordingEmbeddings();
  void startRecordingEmbeddingBackfill();
  asio::awaitable<void> runRecordingEmbeddingBackfill();
  void startFollowingLibrary();
  void startIndexHeal();
  void startFill(std::vector<std::int64_t> recordings);
  // Runs work a library notification asked for, as a task shutdown cancels and waits for.
  void startFollowUp(std::function<asio::awaitable<void>()> work);
  asio::awaitable<void> runFill(std::int64_t generation);

  void mapDocument(const std::string& document, std::int64_t recordingId, std::int64_t segmentId);
  void markIndexed(std::int64_t recordingId);
  void cacheRecordingVector(std::vector<float> vector, std::int64_t recordingId);
  std::set<std::int64_t> inMemoryRecordingIds() const;
  void forgetDocuments(const std::vector<std::string>& ids);

  asio::awaitable<void> indexRecordingOnStrand(db::Recording recording, db::Transcript transcript,
                                               std::vector<db::TranscriptSegment> segments);
  // Reads the recording's transcript and indexes what of it is not stored; for the fill.
  asio::awaitable<void> indexStoredTranscript(std::int64_t recordingId);
  asio::awaitable<void> indexSegments(std::int64_t recordingId, std::int64_t transcriptId,
                                      std::vector<db::TranscriptSegment> segments, IndexingSteps steps);
  asio::awaitable<long long> replaceDocuments(std::int64_t recordingId, const std::set<std::string>& keeping);
  asio::awaitable<bool> abandonIfDeleted(std::int64_t recordingId, const std::vector<std::string>& added);
  asio::awaitable<void> deleteFromVectorIndex(std::vector<std::string> ids);
  // One run at a time per recording: waits while another indexes it.
  asio::awaitable<void> waitForFlight(std::int64_t recordingId);
  void endFlight(std::int64_t recordingId);

  asio::awaitable<Eviction> evictOnStrand(std::set<std::int64_t> ids);
  asio::awaitable<HealOutcome> healOnStrand();
  asio::awaitable<void> rebuildOnStrand();
  asio::awaitable<void> reindexOnStrand(std::int64_t recordingId);
  asio::awaitable<void> indexRecordingSummaryOnStrand(std::int64_t recordingId);
  // The text of the recording's vector; throws the database's errors.
  asio::awaitable<std::string> recordingText(std::int64_t recordingId);

  asio::awaitable<std::vector<SearchResult>> searchOnStrand(std::string query, int limit,
                                                            std::optional<std::int64_t> recordingFilter);
  asio::awaitable<std::vector<platform::VectorSearchHit>> storeSearch(const std::string& query, int candidates);
  asio::awaitable<void> runChat(const std::string& query, const std::string& sessionId,
                                std::optional<std::int64_t> recordingFilter, bool persistUserMessage,
                                bool persistAssistantMessage, LLMGenerationTask task, LLMExecutionMode executionMode,
                                const GenerationParameters& parameters, const TextStreamContinuation& out);
  struct AgentChatRequest;
  asio::awaitable<void> runAgentChat(std::shared_ptr<AgentChatRequest> request, TextStreamContinuation out);
  struct CrossRecordingRequest;
  asio::awaitable<void> runCrossRecordingSearch(std::shared_ptr<CrossRecordingRequest> request, TextStreamContinuation out);
  asio::awaitable<void> answerFitted(const CrossRecordingRequest& request, const std::vector<RankedRecording>& ranked,
                                     const std::string& retrievalQuery, const ChatPeriodPlan& plan, platform::Date now,
                                     const platform::Calendar& calendar, const TextStreamContinuation& out);
  asio::awaitable<std::vector<RankedRecording>> discoverOnStrand(
      std::string query, int limit, std::optional<std::vector<std::pair<std::int64_t, platform::Date>>> period);
  asio::awaitable<std::map<std::int64_t, std::vector<MultiRecordingContextBuilder::Segment>>> bestSegmentsOnStrand(
      std::string query, std::vector<std::int64_t> recordingIds, long long limit);
  asio::awaitable<MultiRecordingContextBuilder::Built> buildContextOnStrand(std::vector<RankedRecording> ranked,
                                                                            std::string query, long long tokenBudget,
                                                                            bool periodFloor,
                                                                            platform::Calendar calendar);

  const platform::Logger logger_{"RAGPipeline"};
  const std::shared_ptr<db::DatabaseManager> databaseManager_;
  const std::shared_ptr<EmbeddingEngine> embeddingEngine_;
  const std::shared_ptr<SummarizerEngine> llmEngine_;
  platform::NotificationCenter* const notificationCenter_;
  const std::optional<std::filesystem::path> vectorDirectory_;
  const Configuration configuration_;
  asio::strand<asio::any_io_executor> strand_;

  std::shared_ptr<platform::VectorStore> vectorDB_;
  std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>> documentToSegment_;
  std::unordered_map<std::int64_t, std::string> segmentToDocument_;
  std::set<std::int64_t> indexedRecordings_;
  std::map<std::int64_t, std::vector<float>> recordingEmbeddings_;
  bool isInitialized_ = false;
  bool isInitializing_ = false;
  // Raised by every shutdown: an initialize that sees it change between its awaits stops there.
  std::uint64_t epoch_ = 0;
  // Raised by every rebuild and shutdown: an indexing run that sees it change stops, taking back the
  // batch it was adding (the store may have been emptied under it), and leaves the rest to the fill.
  std::uint64_t indexEpoch_ = 0;
  platform::Task recordingEmbeddingBackfill_;
  bool backfillRunning_ = false;
  std::int64_t recordingEmbeddingBackfillGeneration_ = 0;
  std::unique_ptr<RecordingDeletionObserver> deletionObserver_;
  std::unique_ptr<RecordingDeletionObserver> renameObserver_;
  platform::Task indexHeal_;
  bool healRunning_ = false;
  std::int64_t indexHealGeneration_ = 0;
  std::set<std::string> strayDocumentIds_;
  std::optional<IndexingSteps> indexingSteps_;
  std::set<std::int64_t> evictedRecordings_;
  // The background fill of documents missing from the store, newest recording first.
  platform::Task fill_;
  std::vector<platform::Task> followUps_;  // unfinished ones; pruned as new ones start
  bool fillRunning_ = false;
  std::int64_t fillGeneration_ = 0;
  std::vector<std::int64_t> fillQueue_;
  long long fillTotal_ = 0;
  long long fillDone_ = 0;
  std::optional<std::chrono::steady_clock::time_point> rebuildStarted_;
  // Transcribed recordings the pipeline knows of (the "of M" of the status).
  std::set<std::int64_t> transcribedRecordings_;
  // Recordings being indexed now, with the timers their waiters wait on.
  std::map<std::int64_t, std::shared_ptr<asio::steady_timer>> flights_;
  // A copy of the status for readers off the strand, renewed as it changes.
  mutable std::mutex publishedMutex_;
  IndexStatus published_;
  IndexStatus currentStatus() const;
  void publishStatus();
};

template <class T>
asio::awaitable<T> LocalRAGPipeline::onStrand(asio::awaitable<T> work) {
  if constexpr (std::is_void_v<T>) {
    co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
  } else {
    co_return co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
  }
}

template <class Fn>
auto LocalRAGPipeline::database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>> {
  auto call = [db = databaseManager_, fn = std::move(fn)]() mutable { return fn(*db); };
  co_return co_await platform::offload(std::move(call));
}

}  // namespace murmory::ai
