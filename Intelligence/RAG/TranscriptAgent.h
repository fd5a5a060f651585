#pragma once
// The transcript agent: answers one question, or writes one summary or action-item list, about a
// single recording (or hands a question about all of them to the search across recordings). It
// loads the recording's material (transcript, notes, slides, featured screens, key details) as one
// transcript text, chooses by token fit whether the model reads it whole, map-reduces it or reads it
// in rolling windows, and streams the answer. It also reads long meetings window by window for their
// summary, action items and topics, and finds the topics of short ones.
//
// The agent holds only constants: its operations may run on any executor and at once. Blocking
// database work is offloaded.
#include <asio.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/AnswerSources.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/LongMeetingTypes.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/RAGPipeline.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/RAG/TextStream.h"
#include "Intelligence/RAG/TranscriptChunk.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/Error.h"
#include "Platform/Logger.h"

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::ai {

enum class AgentErrorCode { processingFailed, transcriptNotFound, noRecordingSpecified };
class AgentError : public platform::TypedError<AgentErrorCode> {
 public:
  using TypedError::TypedError;
  static AgentError processingFailed(const std::string& message) {
    return {AgentErrorCode::processingFailed, "Processing failed: " + message};
  }
  static AgentError transcriptNotFound() { return {AgentErrorCode::transcriptNotFound, "No transcript found for this recording"}; }
  static AgentError noRecordingSpecified() {
    return {AgentErrorCode::noRecordingSpecified, "Please select a specific recording for this query"};
  }
};

struct AgentStrategy {
  struct DirectFullText {
    std::string transcript;
    std::string recordingTitle;
  };
  struct MapReduce {
    std::vector<TranscriptChunk> chunks;
  };
  struct RollingWindows {
    std::vector<TranscriptChunk> windows;
  };
  struct RagSearch {};
  std::variant<DirectFullText, MapReduce, RollingWindows, RagSearch> value;
};

// Make agents with std::make_shared: a running answer keeps its agent alive.
class TranscriptAgent : public std::enable_shared_from_this<TranscriptAgent> {
 public:
  static constexpr std::string_view leftOutPrefix = "Left out: ";

  struct LoadedMeeting {
    std::string title;
    std::vector<db::TranscriptSegment> segments;  // notes, slides and screens merged in
    std::string transcript;                       // the segments rendered as transcript text
    std::optional<db::Recording> recording;       // the row, when it could be read
    std::int64_t transcriptId = 0;
    std::string fullText;                         // the stored transcript's own text
  };

  // How the agent reads the database: on the worker pool (the agent's coroutine never blocks), or on
  // the calling thread, for a caller that may block but must not wait for the pool (it runs on it).
  enum class Reads { offloaded, onCallingThread };

  // `center` receives the long-meeting runs' progress and parts; none: not posted.
  TranscriptAgent(std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<SummarizerEngine> engine,
                  platform::NotificationCenter* center = nullptr, Reads reads = Reads::offloaded);

  // nullopt for no windows; otherwise "Left out: <labels joined by ", ">. The model couldn't process
  // that part|those parts of the meeting."
  static std::optional<std::string> leftOutNote(const std::vector<std::string>& timeWindows);
  // Whether the text's last line that is not blank begins with "Left out: ".
  static bool hasLeftOutNote(std::string_view text);
  // The system prompt of a request over a whole transcript, naming the recording; the title is
  // inserted as it is.
  static std::string baseFullTranscriptSystemPrompt(std::string_view recordingTitle);
  // The base prompt, with the screen guidance when the transcript holds screen lines.
  static std::string fullTranscriptSystemPrompt(std::string_view recordingTitle, std::string_view transcript);
  // Every segment's transcript line, in order.
  static std::string transcriptText(const std::vector<db::TranscriptSegment>& segments);
  static std::string describe(const AgentStrategy& strategy);
  static std::string logPreview(std::string_view text, std::size_t maxLength);
  // The agent's trace: debug lines under "TranscriptAgent". The one-argument form takes a literal;
  // made at run time, text goes in as an argument and shows as "<private>", numbers show.
  static void fileAgentLog(platform::LogLiteral message);
  template <class First, class... Rest>
  static void fileAgentLog(std::string_view format, const First& first, const Rest&... rest) {
    agentLogger().debug(format, first, rest...);
  }
  static const platform::Logger& agentLogger();

  // The recording's material: transcript, title, segments, notes merged in and, when the request is
  // named, slides, featured screens and key details within its room (masked for a hosted model).
  // Throws AgentError::transcriptNotFound, and the errors of reading the transcript or its segments.
  asio::awaitable<LoadedMeeting> loadMeeting(std::int64_t recordingId,
                                             std::optional<std::pair<GenerationParameters, LLMGenerationTask>> request);
  asio::awaitable<std::vector<db::TranscriptSegment>> mergingSlides(std::vector<db::TranscriptSegment> segments,
                                                                    std::int64_t transcriptId, std::int64_t recordingId,
                                                                    GenerationParameters parameters, LLMGenerationTask task);

  struct LongCheck {
    bool isLong = false;
    std::int64_t tokens = 0;
  };
  asio::awaitable<LongCheck> readsInRollingWindows(std::string transcript, bool fits, LLMGenerationTask task);
  asio::awaitable<AgentStrategy> determineStrategy(std::optional<std::int64_t> recordingId, std::string query,
                                                   LLMGenerationTask task, LLMExecutionMode executionMode,
                                                   GenerationParameters parameters, SummaryBrief summaryBrief);

  // The answer, at once as a stream whose producer runs on `executor`; the consumer leaving stops it.
  // Without a recording the question goes to `crossRecording`.
  TextStream processQuery(asio::any_io_executor executor, std::string query, std::optional<std::int64_t> recordingId,
                          std::shared_ptr<CrossRecordingSearching> crossRecording, std::string sessionId,
                          std::vector<Message> conversationHistory, LLMGenerationTask task,
                          LLMExecutionMode executionMode, GenerationParameters parameters, SummaryBrief summaryBrief,
                          std::shared_ptr<AnswerSources> sources);

  // The meeting read in rolling windows for what `wants` asks; none when it fits one request and has
  // at most the rolling threshold's tokens (the caller then works in one request). Stores the topics
  // when the summary is wanted.
  asio::awaitable<std::optional<LongMeetingResult>> runLongMeeting(
      std::int64_t recordingId, LongMeetingWants wants, std::string summaryQuery, std::string actionItemsQuery,
      GenerationParameters summaryParameters, GenerationParameters actionItemsParameters, SummaryBrief summaryBrief,
      LLMExecutionMode executionMode, MapReduceSummarizer::ActionItemsCallback onActionItemsComplete,
      std::optional<LoadedMeeting> loaded = std::nullopt, std::vector<TranscriptChunk>* windowsRead = nullptr);
  asio::awaitable<void> saveTopics(std::vector<TranscriptChunk> windows, std::vector<std::optional<std::string>> names);
  // Finds, names and stores the topics of a meeting read in one request; throws only a cancellation.
  asio::awaitable<void> saveShortMeetingTopics(std::int64_t recordingId, LLMExecutionMode executionMode);
  // The recording's stored action items as "- " lines; none when it cannot be read.
  asio::awaitable<std::vector<std::string>> savedActionItemLines(std::int64_t recordingId);

  MapReduceSummarizer& summarizer() { return summarizer_; }

 private:
  struct Query;
  asio::awaitable<void> answer(std::shared_ptr<Query> query, TextStreamContinuation out);
  asio::awaitable<void> answerRollingWindows(const Query& query, std::vector<TranscriptChunk> windows,
                                             const TextStreamContinuation& out);
  asio::awaitable<void> answerMapReduce(const Query& query, std::vector<TranscriptChunk> chunks,
                                        const TextStreamContinuation& out);
  // The material read again when the on-device model refused the whole transcript.
  asio::awaitable<std::vector<db::TranscriptSegment>> fallbackSegments(std::int64_t recordingId, const Query& query);
  template <class Fn>
  auto database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>>;

  const platform::Logger logger_{"TranscriptAgent"};
  std::shared_ptr<db::DatabaseManager> database_;
  std::shared_ptr<SummarizerEngine> engine_;
  platform::NotificationCenter* center_;
  Reads reads_;
  MapReduceSummarizer summarizer_;
};

}  // namespace murmory::ai
