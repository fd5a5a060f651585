// The answers of the pipeline that go beyond one search: a question across all recordings (period
// scoping, discovery, passages, a context fitted to the backend), the agent's chat with its stored
// turns, and the long-meeting content of one recording.
#include <fmt/format.h>

#include "Database/DatabaseManager.h"
#include "Database/RecordingStore.h"
#include "Intelligence/RAG/ChatDateRange.h"
#include "Intelligence/RAG/ChatPeriodPlan.h"
#include "Intelligence/RAG/LocalRAGPipeline.h"
#include "Intelligence/RAG/TranscriptAgent.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
namespace B = MultiRecordingContextBuilder;

struct LocalRAGPipeline::CrossRecordingRequest {
  std::string query;
  std::string sessionId;
  std::vector<Message> conversationHistory;
  LLMGenerationTask task;
  LLMExecutionMode executionMode;
  GenerationParameters parameters;
  std::shared_ptr<AnswerSources> sources;
};

struct LocalRAGPipeline::AgentChatRequest {
  std::string query;
  std::string sessionId;
  std::optional<std::int64_t> recordingFilter;
  bool persistUserMessage;
  LLMGenerationTask task;
  LLMExecutionMode executionMode;
  GenerationParameters parameters;
  SummaryBrief summaryBrief;
  std::shared_ptr<AnswerSources> sources;
};

namespace {

std::string todayLine(platform::Date now, const platform::Calendar& calendar) {
  return "Today is " + ChatDateContext::format(ChatDateContext::todayPattern, now, calendar) + ".";
}

std::vector<std::string> preambleLines(platform::Date now, const platform::Calendar& calendar, const ChatPeriodPlan& plan,
                                       long long read) {
  std::vector<std::string> lines{todayLine(now, calendar)};
  for (auto& line : plan.contextLines(read, calendar)) lines.push_back(std::move(line));
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

}  // namespace

// ---- Across recordings ----

TextStream LocalRAGPipeline::crossRecordingSearch(std::string query, std::string sessionId,
                                                  std::vector<Message> conversationHistory, LLMGenerationTask task,
                                                  LLMExecutionMode executionMode, GenerationParameters parameters,
                                                  std::shared_ptr<AnswerSources> sources) {
  auto pair = TextStreamPair::make();
  auto request = std::make_shared<CrossRecordingRequest>(CrossRecordingRequest{
      std::move(query), std::move(sessionId), std::move(conversationHistory), task, executionMode, std::move(parameters),
      std::move(sources)});
  auto work = [self = shared_from_this(), request, out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->runCrossRecordingSearch(request, out);
  };
  startStream(std::move(work), pair.continuation);
  return std::move(pair.stream);
}

asio::awaitable<void> LocalRAGPipeline::runCrossRecordingSearch(std::shared_ptr<CrossRecordingRequest> request,
                                                                TextStreamContinuation out) {
  const auto& r = *request;
  std::exception_ptr failure;
  try {
    if (!isInitialized_) throw RAGError::notInitialized();
    const auto backend = co_await llmEngine_->currentBackend();
    if (!backend) throw RAGError::llmError("LLM model not loaded");
    if (r.sources) r.sources->replace({});
    fileRagLog("[CrossRecordingSearch] Query length: {}, Recording embeddings: {}",
               platform::unicode::characterCount(r.query), recordingEmbeddings_.size());
    const auto now = std::chrono::system_clock::now();
    const auto calendar = platform::Calendar::current();
    const auto match = ChatDateRange::match(r.query, now, calendar);
    const auto retrieval = ChatRetrievalQuery::retrievalQuery(r.query, match);
    ChatPeriodPlan plan;
    std::optional<std::vector<std::pair<std::int64_t, platform::Date>>> period;
    if (match) {
      auto recordings = co_await database([](db::DatabaseManager& d) { return d.getAllRecordings(); });
      std::vector<std::pair<std::int64_t, platform::Date>> inPeriod;
      for (const auto& rec : recordings)
        if (rec.hasTranscript && match->range.start <= rec.date && rec.date < match->range.end)
          inPeriod.emplace_back(rec.id, rec.date);
      if (inPeriod.empty()) {
        plan.value = ChatPeriodPlan::Empty{match->range};
      } else {
        plan.value = ChatPeriodPlan::Within{match->range, static_cast<long long>(inPeriod.size())};
        period = std::move(inPeriod);
      }
    }
    const auto* within = std::get_if<ChatPeriodPlan::Within>(&plan.value);
    const char* named = within ? "named, has recordings"
                         : std::holds_alternative<ChatPeriodPlan::Empty>(plan.value) ? "named, has none"
                                                                                     : "none named";
    fileRagLog("[CrossRecordingSearch] Period: {}, {} recordings in it", pub(std::string_view(named)),
               within ? within->recordingCount : 0);
    auto ranked = co_await discoverOnStrand(retrieval, 5, period);
    if (ranked.empty()) {
      fileRagLog("[CrossRecordingSearch] No relevant recordings found");
      TextStream answer = chat(r.query, r.sessionId, std::nullopt, false, false, r.task, r.executionMode, r.parameters);
      for (;;) {
        auto piece = co_await answer.next();
        if (!piece) break;
        out.yield(std::move(*piece));
      }
      const bool cancelled = co_await platform::currentTaskCancelled();
      if (cancelled) platform::throwCancelled();
      out.finish();
      co_return;
    }
    if (*backend == SummarizerEngine::BackendKind::appleFoundationModels) {
      co_await answerFitted(r, ranked, retrieval, plan, now, calendar, out);
      co_return;
    }
    const auto& config = CrossRecordingConfiguration::standard;
    long long budget = config.fullContextTokens;
    if (SummarizerEngine::isLocal(backend)) {
      if (static_cast<long long>(ranked.size()) > config.compactRecordingLimit)
        ranked.resize(static_cast<std::size_t>(config.compactRecordingLimit));
      budget = config.compactContextTokens;
      fileRagLog("[CrossRecordingSearch] Local backend — compact context, {} recordings, {} token budget", ranked.size(),
                 budget);
    }
    const auto given = ranked.size();
    auto built = co_await buildContextOnStrand(std::move(ranked), retrieval, budget, within != nullptr, calendar);
    const auto context =
        joined(preambleLines(now, calendar, plan, static_cast<long long>(built.passages.size()))) + "\n\n" + built.text;
    fileRagLog("[CrossRecordingSearch] Built context: {} chars from {} recordings", platform::unicode::characterCount(context),
               given);
    const auto selected = AnswerSourceSelection::select(built.passages);
    std::size_t total = 0;
    for (const auto& list : built.passages) total += list.size();
    if (r.sources) r.sources->replace(selected);
    fileRagLog("[CrossRecordingSearch] Sources: {} shown of {} passages in the context", selected.size(), total);
    TextStream answer = llmEngine_->generateStream(r.query, context, crossRecordingSystemPrompt, r.conversationHistory,
                                                   r.parameters, r.task, r.executionMode);
    for (;;) {
      auto piece = co_await answer.next();
      if (!piece) break;
      out.yield(std::move(*piece));
    }
    out.finish();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!platform::isCancellation(failure)) logger_.error("Cross-recording search error: {}", platform::failure(failure));
  std::rethrow_exception(failure);
}

asio::awaitable<void> LocalRAGPipeline::answerFitted(const CrossRecordingRequest& request,
                                                     const std::vector<RankedRecording>& ranked,
                                                     const std::string& retrievalQuery, const ChatPeriodPlan& plan,
                                                     platform::Date now, const platform::Calendar& calendar,
                                                     const TextStreamContinuation& out) {
  const auto& config = CrossRecordingConfiguration::standard;
  const bool cancelled = co_await platform::currentTaskCancelled();
  if (cancelled) platform::throwCancelled();
  std::vector<std::int64_t> ids;
  for (const auto& r : ranked) ids.push_back(r.recordingId);
  std::map<std::int64_t, std::vector<B::Segment>> found;
  try {
    found = co_await bestSegmentsOnStrand(retrievalQuery, ids, config.passagesPerRecording);
  } catch (...) {
    const auto error = std::current_exception();
    if (platform::isCancellation(error)) std::rethrow_exception(error);
    fileRagLog("[CrossRecordingSearch] Segment search failed for {} recordings: {}", ranked.size(), platform::failure(error));
  }
  std::map<std::int64_t, long long> first;
  for (auto id : ids) first[id] = found.count(id) ? static_cast<long long>(found[id].size()) : 0;
  auto self = shared_from_this();
  CrossRecordingRetrieval::SecondSearch second = [self, retrievalQuery, limit = config.passagesPerRecording](
                                                     std::int64_t id) -> asio::awaitable<std::vector<B::Segment>> {
    co_return co_await self->keywordSegments(retrievalQuery, id, limit);
  };
  auto filled = co_await CrossRecordingRetrieval::fillStarved(ids, std::move(found), std::move(second));
  std::string counts;  // numbers only
  for (auto id : ids)
    counts += " " + std::to_string(id) + ":" + std::to_string(first[id]) + "+" +
              std::to_string(filled.secondPass.count(id) ? filled.secondPass[id] : 0);
  fileRagLog("[CrossRecordingSearch] Passages by recording (id:first search+keyword):{}", pub(counts));
  std::vector<CrossRecordingCandidate> candidates;
  for (auto id : ids) {
    const bool stop = co_await platform::currentTaskCancelled();
    if (stop) platform::throwCancelled();
    try {
      auto recording = co_await database([id](db::DatabaseManager& d) { return d.getRecording(id); });
      CrossRecordingCandidate c{recording.id, recording.title, recording.date, recording.appName, recording.summary, {}};
      if (auto it = filled.passages.find(id); it != filled.passages.end()) c.segments = it->second;
      candidates.push_back(std::move(c));
    } catch (...) {
    }
  }
  CrossRecordingAnswer::Request answer;
  answer.query = request.query;
  answer.conversationHistory = request.conversationHistory;
  answer.systemPrompt = crossRecordingSystemPrompt;
  answer.parameters = request.parameters;
  answer.task = request.task;
  answer.executionMode = request.executionMode;
  answer.calendar = calendar;
  answer.preamble = [now, calendar, plan](long long read) { return preambleLines(now, calendar, plan, read); };
  answer.timestamp = formatTimestamp;
  const auto offered = candidates.size();
  std::function<void(std::string)> emit = [out](std::string piece) { out.yield(std::move(piece)); };
  auto outcome = co_await CrossRecordingAnswer::stream(std::move(answer), std::move(candidates),
                                                       crossRecordingModel(llmEngine_), request.sources, config,
                                                       std::move(emit));
  fileRagLog("[CrossRecordingSearch] Fitted context: {} of {} recordings, {} passages, request {} of {} tokens, budget {}, "
             "{} measures, {} rebuilds, fitted {}",
             outcome.recordings, offered, outcome.passages, outcome.requestTokens, outcome.allowedTokens, outcome.budget,
             outcome.measurements, outcome.rebuilds.size(), outcome.fitted);
  out.finish();
}

// ---- Agent chat ----

TextStream LocalRAGPipeline::agentChat(std::string query, std::string sessionId, std::optional<std::int64_t> recordingFilter,
                                       bool persistUserMessage, LLMGenerationTask task, LLMExecutionMode executionMode,
                                       GenerationParameters parameters, SummaryBrief summaryBrief,
                                       std::shared_ptr<AnswerSources> sources) {
  auto pair = TextStreamPair::make();
  auto request = std::make_shared<AgentChatRequest>(AgentChatRequest{
      std::move(query), std::move(sessionId), recordingFilter, persistUserMessage, task, executionMode,
      std::move(parameters), std::move(summaryBrief), std::move(sources)});
  auto work = [self = shared_from_this(), request, out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->runAgentChat(request, out);
  };
  startStream(std::move(work), pair.continuation);
  return std::move(pair.stream);
}

asio::awaitable<void> LocalRAGPipeline::runAgentChat(std::shared_ptr<AgentChatRequest> request, TextStreamContinuation out) {
  const auto& r = *request;
  std::exception_ptr failure;
  try {
    fileRagLog("[AgentChat] Query length: {}, Filter: {}", platform::unicode::characterCount(r.query),
               pub(r.recordingFilter ? std::to_string(*r.recordingFilter) : std::string("nil")));
    const auto sessionId = r.sessionId;
    const auto filter = r.recordingFilter;
    if (r.persistUserMessage) {
      auto save = [sessionId, filter, query = r.query](db::DatabaseManager& d) {
        d.saveChatMessage(sessionId, filter, "user", query, std::nullopt);
      };
      co_await database(std::move(save));
    }
    auto read = [sessionId](db::DatabaseManager& d) { return d.getChatHistory(sessionId); };
    auto stored = co_await database(std::move(read));
    auto history = conversationTurns(stored, 10, true);
    fileRagLog("[AgentChat] Creating TranscriptAgent...");
    auto agent = std::make_shared<TranscriptAgent>(databaseManager_, llmEngine_, notificationCenter_);
    fileRagLog("[AgentChat] Calling agent.processQuery...");
    TextStream reply = agent->processQuery(strand_, r.query, r.recordingFilter, shared_from_this(), r.sessionId,
                                           std::move(history), r.task, r.executionMode, r.parameters, r.summaryBrief,
                                           r.sources);
    fileRagLog("[AgentChat] Starting to stream response...");
    std::string answer;
    for (;;) {
      auto piece = co_await reply.next();
      if (!piece) break;
      answer += *piece;
      out.yield(std::move(*piece));
    }
    const bool cancelled = co_await platform::currentTaskCancelled();
    if (cancelled) platform::throwCancelled();
    fileRagLog("[AgentChat] Response complete, length: {} chars", platform::unicode::characterCount(answer));
    if (!answer.empty()) {
      auto save = [sessionId, filter, answer](db::DatabaseManager& d) {
        d.saveChatMessage(sessionId, filter, "assistant", answer, std::nullopt);
      };
      co_await database(std::move(save));
    }
    out.finish();
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!platform::isCancellation(failure)) logger_.error("Agent chat error: {}", platform::failure(failure));
  std::rethrow_exception(failure);
}

// ---- Meeting content ----

asio::awaitable<std::optional<LongMeetingResult>> LocalRAGPipeline::generateMeetingContent(MeetingContentRequest request) {
  if (!request.wantsSummary && !request.wantsActionItems) co_return std::nullopt;
  LongMeetingWants wants;
  if (request.wantsSummary) wants.insert(LongMeetingWants::summary);
  if (request.wantsActionItems) wants.insert(LongMeetingWants::actionItems);
  auto agent = std::make_shared<TranscriptAgent>(databaseManager_, llmEngine_, notificationCenter_);
  co_return co_await agent->runLongMeeting(request.recordingId, wants, std::move(request.summaryQuery),
                                           std::move(request.actionItemsQuery), GenerationParameters::summary,
                                           GenerationParameters::actionItems, std::move(request.summaryBrief),
                                           request.executionMode, std::move(request.onActionItemsComplete));
}

}  // namespace murmory::ai
