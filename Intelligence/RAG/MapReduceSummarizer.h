#pragma once
// Answers requests about a transcript too long for one model request: the map over transcript
// sections and the reduce of their summaries, and the long-meeting path that reads a meeting window
// by window, topic by topic, publishing each finished piece.
//
// The summarizer holds only constants; every operation is a coroutine that checks for cancellation
// after each await. Run it on one strand (the cloud map's children share the caller's executor).
// Each public operation that sends requests races the configured run limit: at the limit the
// request in flight is cancelled and the operation fails with SummarizationError::runTimedOut.
#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Intelligence/RAG/ActionItemsPart.h"
#include "Intelligence/RAG/GenerationTypes.h"
#include "Intelligence/RAG/LongMeetingTypes.h"
#include "Intelligence/RAG/RollingSummaryConfiguration.h"
#include "Intelligence/RAG/SummarizerEngine.h"
#include "Intelligence/RAG/SummaryDocument.h"
#include "Intelligence/RAG/TranscriptChunk.h"
#include "Intelligence/RAG/TranscriptChunker.h"
#include "Intelligence/SummaryTemplates/ClosingSpec.h"
#include "Platform/Error.h"

namespace murmory::platform {
class NotificationCenter;
}

namespace murmory::ai {

struct SummaryBrief;

struct ChunkSummary {
  std::string chunkId;
  std::string timeWindow;
  std::string summary;
  bool operator==(const ChunkSummary&) const = default;
};

struct MapResult {
  std::vector<ChunkSummary> summaries;
  std::vector<std::string> skippedTimeWindows;
};

enum class SummarizationErrorCode { promptTooLong, runTimedOut };
class SummarizationError : public platform::TypedError<SummarizationErrorCode> {
 public:
  static SummarizationError promptTooLong() {
    return SummarizationError(SummarizationErrorCode::promptTooLong,
                              "The question is too long for this model to read the meeting alongside it. Shorten it "
                              "and try again.");
  }
  static SummarizationError runTimedOut() {
    return SummarizationError(SummarizationErrorCode::runTimedOut,
                              "Summarizing this meeting took too long and was stopped.");
  }
  using TypedError::TypedError;
};

class MapReduceSummarizer {
 public:
  struct Configuration {
    std::int64_t apiMapConcurrency = 4;
    std::int64_t maxReduceDepth = 4;
    std::int64_t maxSplitDepth = 6;
    std::int64_t minimumSectionTokens = 256;
    double packingShare = 0.9;
    // The longest one public operation may run before it is stopped.
    std::chrono::milliseconds runLimit = std::chrono::hours(3);
    RollingSummaryConfiguration rolling = RollingSummaryConfiguration::standard;
    static const Configuration standard;
  };
  // The retry wait (seconds) and the source of the retry factor's randomness (uniform in [0, 1)).
  using Sleep = std::function<asio::awaitable<void>(double seconds)>;
  using Random = std::function<double()>;

  struct SectionOutcome {
    bool summarized = true;
    ChunkSummary summary;     // summarized
    std::string timeWindow;   // skipped
    std::exception_ptr error; // skipped
    bool unexplained = false; // skipped
    static SectionOutcome ofSummary(ChunkSummary s) { return {true, std::move(s), {}, nullptr, false}; }
    static SectionOutcome skipped(std::string window, std::exception_ptr error, bool unexplained) {
      return {false, {}, std::move(window), std::move(error), unexplained};
    }
  };

  struct MapRequest {
    std::optional<std::string> systemPrompt;
    std::function<std::string(const TranscriptChunk&)> prompt;
  };

  MapReduceSummarizer(std::shared_ptr<SummarizerEngine> engine, Configuration configuration = Configuration::standard,
                      Sleep sleep = {}, Random random = {}, platform::NotificationCenter* center = nullptr);

  const Configuration& configuration() const { return configuration_; }
  const RollingSummaryConfiguration& rolling() const { return configuration_.rolling; }

  // Map and reduce.
  asio::awaitable<std::vector<TranscriptChunk>> makeChunks(std::vector<db::TranscriptSegment> segments,
                                                           std::int64_t recordingId, std::string query,
                                                           GenerationParameters parameters, LLMGenerationTask task);
  asio::awaitable<MapResult> mapChunksGeneric(std::vector<TranscriptChunk> chunks, std::string query,
                                              LLMGenerationTask task, LLMExecutionMode mode,
                                              GenerationParameters parameters);
  asio::awaitable<std::string> reduceGeneric(std::vector<ChunkSummary> summaries, std::string originalQuery,
                                             LLMGenerationTask task, LLMExecutionMode mode,
                                             GenerationParameters parameters);
  asio::awaitable<std::string> reduceSections(std::vector<ChunkSummary> summaries, std::string prompt,
                                              std::optional<std::string> systemPrompt, std::int64_t depth,
                                              LLMGenerationTask task, LLMExecutionMode mode,
                                              GenerationParameters parameters);

  // Long meetings.
  bool exceedsRollingThreshold(std::int64_t transcriptTokens, LLMGenerationTask task) const;
  asio::awaitable<GenerationParameters> notesParameters(GenerationParameters parameters);
  struct Budgets {
    std::int64_t carry = 0;
    std::int64_t lead = 0;
    std::int64_t window = 0;
  };
  asio::awaitable<Budgets> rollingBudgets(std::string query, std::string focus, GenerationParameters parameters,
                                          LLMGenerationTask task);
  asio::awaitable<std::vector<TranscriptChunk>> makeRollingWindows(std::vector<db::TranscriptSegment> segments,
                                                                   std::int64_t recordingId, std::string query,
                                                                   std::string focus, GenerationParameters parameters,
                                                                   LLMGenerationTask task, LLMExecutionMode mode);
  asio::awaitable<std::vector<SectionOutcome>> readWindow(TranscriptChunk window, std::vector<std::string> earlier,
                                                          std::string lead, std::int64_t carryBudget,
                                                          std::int64_t leadBudget, std::int64_t cutOffSplits,
                                                          std::string query, std::string focus, bool isLocal,
                                                          LLMGenerationTask task, LLMExecutionMode mode,
                                                          GenerationParameters parameters);
  asio::awaitable<bool> isCutOff(std::string reply, GenerationParameters parameters);
  asio::awaitable<std::string> leadLines(TranscriptChunk window, std::int64_t budget);
  asio::awaitable<std::string> carriedText(std::vector<std::string> items, std::string separator, std::int64_t budget);
  asio::awaitable<std::map<std::int64_t, std::string>> findTopicStarts(std::vector<db::TranscriptSegment> segments,
                                                                       LLMExecutionMode mode);
  asio::awaitable<std::optional<std::pair<std::string, bool>>> askAboutTopics(std::string prompt,
                                                                             std::vector<ChunkSummary> summaries,
                                                                             LLMGenerationTask task,
                                                                             LLMExecutionMode mode,
                                                                             GenerationParameters parameters);
  asio::awaitable<std::optional<std::string>> nameTopic(std::vector<std::string> from, std::vector<std::string> said,
                                                        LLMExecutionMode mode);

  using ActionItemsCallback = std::function<asio::awaitable<void>(std::optional<std::string>)>;
  asio::awaitable<LongMeetingResult> runTopics(std::vector<TranscriptChunk> windows, LongMeetingWants wants,
                                               std::string summaryQuery, std::string actionItemsQuery,
                                               GenerationParameters summaryParameters,
                                               GenerationParameters actionItemsParameters,
                                               std::vector<std::string> savedActionItemLines,
                                               ActionItemsFailurePolicy actionItemsFailure, SummaryBrief summaryBrief,
                                               LLMExecutionMode mode, ActionItemsCallback onActionItemsComplete);

  // Prompts.
  static const std::string& genericMapSystemPrompt();
  static const std::string& rollingSystemPrompt();
  static const std::string& rollingActionItemsSystemPrompt();
  static const GenerationParameters& topicScanParameters();
  static const GenerationParameters& topicNameParameters();
  static std::string windowPrompt(const TranscriptChunk& window, LLMGenerationTask task, const std::string& query,
                                  const std::string& earlier, const std::string& lead, const std::string& focus);
  static std::string topicScanPrompt(std::int64_t firstLine, std::int64_t lastLine);

  // Text functions, pure.
  static std::string combine(const std::vector<ChunkSummary>& summaries);
  static std::string unmerged(const std::vector<ChunkSummary>& summaries);
  static std::optional<std::string> bulletText(std::string_view line);
  static std::vector<std::string> actionItemLines(const std::vector<std::string>& texts);
  static std::string removingRepeats(std::string_view text, const std::vector<std::string>& earlier,
                                     double similarity);

  // actionItemLines kept up as answers arrive, so a long run never re-reads its earlier answers:
  // after add(t1) ... add(tn), lines() equals actionItemLines({t1, ..., tn}).
  class ActionItemLines {
   public:
    void add(std::string_view answer);
    const std::vector<std::string>& lines() const { return lines_; }

   private:
    std::vector<std::string> lines_;
    std::set<std::string> keys_;
  };

  // The earlier notes of removingRepeats kept up as notes arrive, so a long run never re-reads
  // them: after add(e1) ... add(en), filter(text, s) equals removingRepeats(text, {e1, ..., en}, s).
  class RepeatFilter {
   public:
    void add(std::string_view note);
    std::string filter(std::string_view text, double similarity) const;

   private:
    // Earlier word sets of more than 4 words, by interned word: the sets holding each word and
    // each set's size, so that a line is compared only with the sets it shares words with.
    std::unordered_map<std::string, std::uint32_t> wordIds_;
    std::vector<std::vector<std::uint32_t>> setsWithWord_;
    std::vector<std::uint32_t> setSizes_;
    std::unordered_set<std::string> shortKeys_;
  };
  static std::string demotingHeadings(std::string_view text);
  static std::string droppingCutOffLine(std::string_view text);
  static bool stopsTheRun(const std::exception_ptr& error);
  static bool isCancellation(const std::exception_ptr& error);
  static std::vector<std::pair<std::int64_t, std::string>> topicMarks(std::string_view text);
  static std::optional<std::string> topicHeading(const std::vector<TranscriptChunk>& chunks);
  static std::optional<SummaryDocument::Section> topicSection(const std::vector<TranscriptChunk>& chunks,
                                                              const std::vector<std::string>& notes);
  static std::vector<std::pair<std::size_t, std::size_t>> topicGroups(const std::vector<TranscriptChunk>& windows);
  static std::string topicNameAnswer(std::string_view reply);
  static std::string scanLine(std::int64_t number, const db::TranscriptSegment& segment, std::int64_t words);
  // scanLine written at the end of `out`.
  static void appendScanLine(std::string& out, std::int64_t number, const db::TranscriptSegment& segment,
                             std::int64_t words);
  // The said words of a transcript line: the line without its "[time] Speaker: " label.
  static std::string withoutLabel(const std::string& line);

 private:
  asio::awaitable<std::vector<SectionOutcome>> summarizeSection(TranscriptChunk chunk, const MapRequest& request,
                                                                bool isLocal, std::int64_t splitDepth,
                                                                LLMGenerationTask task, LLMExecutionMode mode,
                                                                GenerationParameters parameters);
  asio::awaitable<std::vector<SectionOutcome>> summarizeHalves(std::pair<TranscriptChunk, TranscriptChunk> halves,
                                                               const MapRequest& request, bool isLocal,
                                                               std::int64_t splitDepth, LLMGenerationTask task,
                                                               LLMExecutionMode mode, GenerationParameters parameters);
  asio::awaitable<ChunkSummary> runChunk(TranscriptChunk chunk, std::string prompt,
                                         std::optional<std::string> systemPrompt, bool isLocal,
                                         LLMGenerationTask task, LLMExecutionMode mode,
                                         GenerationParameters parameters);
  asio::awaitable<MapResult> runMap(std::vector<TranscriptChunk> chunks, MapRequest request, LLMGenerationTask task,
                                    LLMExecutionMode mode, GenerationParameters parameters);
  asio::awaitable<std::string> collect(std::string prompt, std::string context,
                                       std::optional<std::string> systemPrompt, GenerationParameters parameters,
                                       LLMGenerationTask task, LLMExecutionMode mode);
  // leadLines of the caller's window, which stays alive until it ends.
  asio::awaitable<std::string> leadLinesOf(const TranscriptChunk* window, std::int64_t budget);
  // carriedText of the caller's items, which stay alive until it ends.
  asio::awaitable<std::string> carriedFrom(const std::vector<std::string>* items, std::string separator,
                                           std::int64_t budget);
  // nameTopic of the caller's notes and lines, which stay alive until it ends.
  asio::awaitable<std::optional<std::string>> nameTopicOf(const std::vector<std::string>* from,
                                                          const std::vector<std::string>* said, LLMExecutionMode mode);
  asio::awaitable<std::int64_t> rollingRoom(std::string query, std::string focus, GenerationParameters parameters,
                                            LLMGenerationTask task);
  // A window read whose earlier notes, and for action items their lines, are the caller's (kept up
  // across the run and alive until the read ends); `earlierLines` is read only for action items.
  asio::awaitable<std::vector<SectionOutcome>> readWindowOnce(const TranscriptChunk* window,
                                                              const std::vector<std::string>* earlier,
                                                              const ActionItemLines* earlierLines,
                                                              std::string lead, std::int64_t carryBudget,
                                                              std::int64_t leadBudget, std::int64_t cutOffSplits,
                                                              std::string query, std::string focus, bool isLocal,
                                                              LLMGenerationTask task, LLMExecutionMode mode,
                                                              GenerationParameters parameters);
  asio::awaitable<void> writeClosingSections(SummaryDocument& document, std::int64_t recordingId,
                                             std::vector<std::string> actionItems, ClosingSpec spec,
                                             LLMExecutionMode mode, GenerationParameters parameters);
  asio::awaitable<LongMeetingResult> runTopicsUnlimited(std::vector<TranscriptChunk> windows, LongMeetingWants wants,
                                                        std::string summaryQuery, std::string actionItemsQuery,
                                                        GenerationParameters summaryParameters,
                                                        GenerationParameters actionItemsParameters,
                                                        std::vector<std::string> savedActionItemLines,
                                                        ActionItemsFailurePolicy actionItemsFailure,
                                                        SummaryBrief summaryBrief, LLMExecutionMode mode,
                                                        ActionItemsCallback onActionItemsComplete);
  // Runs `operation` against the run limit.
  template <class T>
  asio::awaitable<T> limited(asio::awaitable<T> operation);

  double retryDelay(std::int64_t attempt) const;
  void post(const SummaryPart& part, std::int64_t recordingId) const;
  void post(const ActionItemsPart& part, std::int64_t recordingId) const;
  enum class Step { findingTopics, topicSummary, topicActionItems, writingClosing };
  void postProgress(std::int64_t recordingId, LLMGenerationTask task, Step step, int number, std::int64_t completed,
                    std::int64_t total, std::optional<std::int64_t> topicCount) const;

  std::shared_ptr<SummarizerEngine> engine_;
  Configuration configuration_;
  Sleep sleep_;
  Random random_;
  platform::NotificationCenter* center_;
};

}  // namespace murmory::ai
