#include "Intelligence/RAG/TranscriptAgent.h"

#include <fmt/format.h>

#include "Database/DatabaseManager.h"
#include "Database/KeyDetailStore.h"
#include "Database/MeetingRosterStore.h"
#include "Database/RecordingNoteStore.h"
#include "Database/RecordingStore.h"
#include "Database/ScreenCaptureStore.h"
#include "Database/SlideStore.h"
#include "Database/TopicStore.h"
#include "Database/TopicTitle.h"
#include "Intelligence/RAG/AIServiceTypes.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/RAG/SlideContextLines.h"
#include "Intelligence/RAG/TopicRanges.h"
#include "Intelligence/RAG/TranscriptChunker.h"
#include "Platform/Concurrency.h"
#include "Platform/IcuRegex.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::pub;
namespace unicode = platform::unicode;

namespace {

constexpr const char* emptyTranscriptAnswer =
    "This recording doesn't have a transcript yet. The transcription may still be in progress, or there was no "
    "speech detected in the audio.";
constexpr const char* reducePrompt = "Combine these meeting section summaries into one response.\nFocus on: ";
constexpr const char* reduceSystemPrompt =
    "You combine meeting section summaries into one cohesive response. Synthesize the information, remove "
    "redundancy, and be well-organized. Respond directly without <think> tags or internal reasoning.";
constexpr std::int64_t shortMeetingMinimumLines = 16;
constexpr std::int64_t minimumLinesPerTopic = 8;

bool wantsSummary(LongMeetingWants wants) { return wants.contains(LongMeetingWants::summary); }
bool wantsActionItems(LongMeetingWants wants) { return wants.contains(LongMeetingWants::actionItems); }

// The answer one character (grapheme) a piece.
void emitByCharacter(const std::string& text, const TextStreamContinuation& out) {
  for (auto& c : unicode::characters(text)) out.yield(std::move(c));
}

}  // namespace

struct TranscriptAgent::Query {
  std::string query;
  std::optional<std::int64_t> recordingId;
  std::shared_ptr<CrossRecordingSearching> crossRecording;
  std::string sessionId;
  std::vector<Message> conversationHistory;
  LLMGenerationTask task = LLMGenerationTask::chat;
  LLMExecutionMode executionMode = LLMExecutionMode::interactive;
  GenerationParameters parameters;
  SummaryBrief summaryBrief = SummaryBrief::standard();
  std::shared_ptr<AnswerSources> sources;
};

TranscriptAgent::TranscriptAgent(std::shared_ptr<db::DatabaseManager> database, std::shared_ptr<SummarizerEngine> engine,
                                 platform::NotificationCenter* center, Reads reads)
    : database_(std::move(database)),
      engine_(std::move(engine)),
      center_(center),
      reads_(reads),
      summarizer_(engine_, MapReduceSummarizer::Configuration::standard, {}, {}, center) {}

template <class Fn>
auto TranscriptAgent::database(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn&, db::DatabaseManager&>> {
  if (reads_ == Reads::onCallingThread) co_return fn(*database_);
  auto call = [db = database_, fn = std::move(fn)]() mutable { return fn(*db); };
  co_return co_await platform::offload(std::move(call));
}

// ---- Texts ----

std::optional<std::string> TranscriptAgent::leftOutNote(const std::vector<std::string>& timeWindows) {
  if (timeWindows.empty()) return std::nullopt;
  std::string note(leftOutPrefix);
  for (std::size_t i = 0; i < timeWindows.size(); ++i) {
    if (i > 0) note += ", ";
    note += timeWindows[i];
  }
  note += ". The model couldn't process ";
  note += timeWindows.size() == 1 ? "that part" : "those parts";
  note += " of the meeting.";
  return note;
}

bool TranscriptAgent::hasLeftOutNote(std::string_view text) {
  std::u32string current;
  std::string last;
  auto finish = [&] {
    std::size_t b = 0, e = current.size();
    while (b < e && (current[b] == U'\t' || (unicode::isWhitespace(current[b]) && !unicode::isNewline(current[b])))) ++b;
    while (e > b && (current[e - 1] == U'\t' || (unicode::isWhitespace(current[e - 1]) && !unicode::isNewline(current[e - 1])))) --e;
    if (e > b) last = unicode::fromCodePoints(std::u32string_view(current).substr(b, e - b));
    current.clear();
  };
  for (char32_t c : unicode::toCodePoints(text)) {
    if (c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U'\u0085' || c == U'\u2028' || c == U'\u2029') {
      finish();
    } else {
      current += c;
    }
  }
  finish();
  return last.starts_with(leftOutPrefix);
}

std::string TranscriptAgent::baseFullTranscriptSystemPrompt(std::string_view recordingTitle) {
  std::string prompt =
      "You are an intelligent meeting assistant with access to the complete transcript of a recording.\n"
      "\n"
      "Recording: \"";
  prompt += recordingTitle;
  prompt +=
      "\"\n"
      "\n"
      "You have the FULL transcript below. Use it to answer the user's question or request.\n"
      "You can:\n"
      "- Summarize the meeting (if asked)\n"
      "- Extract action items or tasks (if asked)\n"
      "- Identify topics discussed (if asked)\n"
      "- Answer specific questions about what was said\n"
      "- Quote specific speakers and timestamps when relevant\n"
      "- Provide any analysis the user requests\n"
      "\n"
      "Be helpful, accurate, and base your response on the transcript content.\n"
      "If something isn't in the transcript, say so.\n";
  prompt += RecordingNoteLines::promptGuidance;
  prompt += '\n';
  prompt += SlideContextLines::promptGuidance;
  return prompt;
}

std::string TranscriptAgent::fullTranscriptSystemPrompt(std::string_view recordingTitle, std::string_view transcript) {
  return ScreenContextLines::guided(baseFullTranscriptSystemPrompt(recordingTitle), transcript);
}

std::string TranscriptAgent::transcriptText(const std::vector<db::TranscriptSegment>& segments) {
  std::string text;
  for (const auto& segment : segments) text += TranscriptChunker::line(segment);
  return text;
}

std::string TranscriptAgent::describe(const AgentStrategy& strategy) {
  // Counts only: a title is the user's text and stays out of the log.
  if (const auto* d = std::get_if<AgentStrategy::DirectFullText>(&strategy.value))
    return "directFullText(chars=" + std::to_string(unicode::characterCount(d->transcript)) + ")";
  if (const auto* m = std::get_if<AgentStrategy::MapReduce>(&strategy.value)) {
    std::size_t characters = 0;
    for (const auto& c : m->chunks) characters += unicode::characterCount(c.text);
    return "mapReduce(chunks=" + std::to_string(m->chunks.size()) + ", chars=" + std::to_string(characters) + ")";
  }
  if (const auto* r = std::get_if<AgentStrategy::RollingWindows>(&strategy.value))
    return "rollingWindows(windows=" + std::to_string(r->windows.size()) + ")";
  return "ragSearch";
}

std::string TranscriptAgent::logPreview(std::string_view text, std::size_t maxLength) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n' || c == '\r') c = ' ';
  static const platform::IcuRegex space(R"(\s+)");
  flat = unicode::trim(space.replaceAll(flat, " "));
  if (unicode::characterCount(flat) <= maxLength) return "'" + flat + "'";
  return "'" + unicode::prefixCharacters(flat, maxLength) + "...'";
}

const platform::Logger& TranscriptAgent::agentLogger() {
  static const platform::Logger log("TranscriptAgent");
  return log;
}

void TranscriptAgent::fileAgentLog(platform::LogLiteral message) { agentLogger().debug(message); }

// ---- Meeting material ----

asio::awaitable<TranscriptAgent::LoadedMeeting> TranscriptAgent::loadMeeting(
    std::int64_t recordingId, std::optional<std::pair<GenerationParameters, LLMGenerationTask>> request) {
  auto transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
  if (!transcript) {
    fileAgentLog("ERROR: No transcript found for recording {}", recordingId);
    throw AgentError::transcriptNotFound();
  }
  LoadedMeeting meeting;
  meeting.transcriptId = transcript->id;
  meeting.fullText = transcript->fullText;
  try {
    meeting.recording = co_await database([recordingId](db::DatabaseManager& d) { return d.getRecording(recordingId); });
    meeting.title = meeting.recording->title;
  } catch (...) {
    meeting.title = "Unknown Recording";
  }
  const std::int64_t transcriptId = transcript->id;
  auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
  std::vector<db::RecordingNoteRow> notes;
  try {
    notes = co_await database([recordingId](db::DatabaseManager& d) { return d.recordingNotesWithImageText(recordingId); });
  } catch (...) {
  }
  if (!notes.empty()) fileAgentLog("Merging {} user notes into the transcript", notes.size());
  segments = RecordingNoteLines::merging(notes, segments, transcriptId);
  if (request) {
    segments = co_await mergingSlides(std::move(segments), transcriptId, recordingId, request->first, request->second);
  }
  meeting.transcript = transcriptText(segments);
  meeting.segments = std::move(segments);
  co_return meeting;
}

asio::awaitable<std::vector<db::TranscriptSegment>> TranscriptAgent::mergingSlides(std::vector<db::TranscriptSegment> segments,
                                                                                   std::int64_t transcriptId,
                                                                                   std::int64_t recordingId,
                                                                                   GenerationParameters parameters,
                                                                                   LLMGenerationTask task) {
  // Each source that cannot be read counts as empty: the transcript alone still makes an answer.
  std::vector<db::StoredSlide> slides;
  std::vector<db::StoredScreenCapture> screens;
  std::vector<db::StoredKeyDetail> details;
  try {
    slides = co_await database([recordingId](db::DatabaseManager& d) { return d.slides(recordingId); });
  } catch (...) {
  }
  try {
    screens = co_await database([recordingId](db::DatabaseManager& d) { return d.screenCaptures(recordingId); });
  } catch (...) {
  }
  std::erase_if(screens, [](const db::StoredScreenCapture& c) { return !c.record.featured; });
  try {
    details = co_await database([recordingId](db::DatabaseManager& d) { return d.keyDetails(recordingId); });
  } catch (...) {
  }
  if (slides.empty() && screens.empty() && details.empty()) co_return segments;
  double lead = 0;
  try {
    auto info = co_await database([recordingId](db::DatabaseManager& d) { return d.recordingMeetingInfo(recordingId); });
    lead = info.audioLeadTime.value_or(0);
  } catch (...) {
  }
  const auto transcriptTokens = co_await engine_->tokenCount(transcriptText(segments));
  std::string system = baseFullTranscriptSystemPrompt("");
  if (!screens.empty() || !details.empty()) system += "\n" + std::string(ScreenContextLines::promptGuidance);
  std::optional<std::string> measured = std::move(system);
  const auto contextTokens =
      co_await engine_->contextCapacity(std::string(), std::move(measured), {}, std::move(parameters), task);
  const auto budget = SlideContextConfiguration::standard.budget(contextTokens, transcriptTokens);
  const auto backend = co_await engine_->currentBackend();
  const bool runsOnDevice = SummarizerEngine::isLocal(backend);
  auto engine = engine_;
  ContextTokenCounter count = [engine](const std::string& text) -> asio::awaitable<std::int64_t> {
    auto copy = text;
    co_return co_await engine->tokenCount(std::move(copy));
  };
  const auto given = segments.size();
  auto merged = co_await VisualContextLines::merging(slides, screens, details, segments, transcriptId, lead, budget, count,
                                                     runsOnDevice);
  std::size_t screenLines = 0;
  for (const auto& segment : merged)
    if (segment.speaker == ScreenContextLines::speaker && segment.id <= -ScreenContextLines::screenIdOffset) ++screenLines;
  const auto added = merged.size() - given;
  fileAgentLog("Merged {} of {} slides and {} of {} featured screens into the transcript",
               added >= screenLines ? added - screenLines : 0, slides.size(), screenLines, screens.size());
  co_return merged;
}

// ---- Strategy ----

asio::awaitable<TranscriptAgent::LongCheck> TranscriptAgent::readsInRollingWindows(std::string transcript, bool fits,
                                                                                 LLMGenerationTask task) {
  if (task == LLMGenerationTask::title || task == LLMGenerationTask::chat) co_return LongCheck{};
  const auto tokens = co_await engine_->tokenCount(std::move(transcript));
  co_return LongCheck{tokens > summarizer_.rolling().rollingThresholdTokens || !fits, tokens};
}

asio::awaitable<AgentStrategy> TranscriptAgent::determineStrategy(std::optional<std::int64_t> recordingId,
                                                                  std::string query, LLMGenerationTask task,
                                                                  LLMExecutionMode executionMode,
                                                                  GenerationParameters parameters,
                                                                  SummaryBrief summaryBrief) {
  if (!recordingId) {
    fileAgentLog("No recording selected -> using RAG search across all recordings");
    co_return AgentStrategy{AgentStrategy::RagSearch{}};
  }
  const auto id = *recordingId;
  fileAgentLog("Recording {} selected, loading transcript...", id);
  auto meeting = co_await loadMeeting(id, std::make_pair(parameters, task));
  fileAgentLog("Found {} segments", meeting.segments.size());
  const auto system = fullTranscriptSystemPrompt(meeting.title, meeting.transcript);
  auto prompt = query;
  auto context = meeting.transcript;
  const bool fits = co_await engine_->requestFits(std::move(prompt), std::move(context), system, {}, parameters, task);
  fileAgentLog("Transcript: {} segments, {} chars, fits one request: {}", meeting.segments.size(),
               unicode::characterCount(meeting.transcript), fits);
  const auto check = co_await readsInRollingWindows(meeting.transcript, fits, task);
  if (!check.isLong && fits) {
    fileAgentLog("Transcript fits in context -> giving LLM full transcript");
    co_return AgentStrategy{AgentStrategy::DirectFullText{std::move(meeting.transcript), std::move(meeting.title)}};
  }
  if (!check.isLong) {
    auto chunks = co_await summarizer_.makeChunks(std::move(meeting.segments), id, std::move(query), parameters, task);
    fileAgentLog("Transcript too large -> using mapReduce with {} chunks", chunks.size());
    logger_.info("Created {} chunks for map-reduce", chunks.size());
    co_return AgentStrategy{AgentStrategy::MapReduce{std::move(chunks)}};
  }
  auto focus = task == LLMGenerationTask::summary ? summaryBrief.windowFocus : std::string();
  auto windows = co_await summarizer_.makeRollingWindows(std::move(meeting.segments), id, std::move(query),
                                                         std::move(focus), std::move(parameters), task, executionMode);
  fileAgentLog("Long meeting ({} tokens) -> rolling windows: {}", check.tokens, windows.size());
  co_return AgentStrategy{AgentStrategy::RollingWindows{std::move(windows)}};
}

// ---- Answering ----

TextStream TranscriptAgent::processQuery(asio::any_io_executor executor, std::string query,
                                         std::optional<std::int64_t> recordingId,
                                         std::shared_ptr<CrossRecordingSearching> crossRecording, std::string sessionId,
                                         std::vector<Message> conversationHistory, LLMGenerationTask task,
                                         LLMExecutionMode executionMode, GenerationParameters parameters,
                                         SummaryBrief summaryBrief, std::shared_ptr<AnswerSources> sources) {
  auto pair = TextStreamPair::make();
  auto request = std::make_shared<Query>(Query{std::move(query), recordingId, std::move(crossRecording),
                                               std::move(sessionId), std::move(conversationHistory), task,
                                               executionMode, std::move(parameters), std::move(summaryBrief),
                                               std::move(sources)});
  auto work = [self = shared_from_this(), request, out = pair.continuation]() -> asio::awaitable<void> {
    co_await self->answer(request, out);
  };
  auto onDone = [out = pair.continuation](std::exception_ptr error) { out.finish(error); };
  auto task_ = platform::Task::spawn(std::move(executor), std::move(work), std::move(onDone));
  pair.continuation.onTermination([task_]() mutable { task_.cancel(); });
  return std::move(pair.stream);
}

asio::awaitable<void> TranscriptAgent::answer(std::shared_ptr<Query> request, TextStreamContinuation out) {
  const auto& q = *request;
  fileAgentLog("processQuery: length={}, recordingId={}", unicode::characterCount(q.query),
               pub(q.recordingId ? std::to_string(*q.recordingId) : std::string("nil")));
  std::exception_ptr failure;
  try {
    auto strategy = co_await determineStrategy(q.recordingId, q.query, q.task, q.executionMode, q.parameters, q.summaryBrief);
    fileAgentLog("Strategy: {}", pub(describe(strategy)));  // counts only
    if (std::holds_alternative<AgentStrategy::RagSearch>(strategy.value)) {
      fileAgentLog("Executing cross-recording search (no recording selected)...");
      if (!q.crossRecording) throw AgentError::noRecordingSpecified();
      TextStream answer = q.crossRecording->crossRecordingSearch(q.query, q.sessionId, q.conversationHistory, q.task,
                                                                 q.executionMode, q.parameters, q.sources);
      for (;;) {
        auto piece = co_await answer.next();
        if (!piece) break;
        out.yield(std::move(*piece));
      }
      fileAgentLog("Query processing complete");
      out.finish();
      co_return;
    }
    if (auto* chunks = std::get_if<AgentStrategy::MapReduce>(&strategy.value)) {
      co_await answerMapReduce(q, std::move(chunks->chunks), out);
      co_return;
    }
    if (auto* windows = std::get_if<AgentStrategy::RollingWindows>(&strategy.value)) {
      co_await answerRollingWindows(q, std::move(windows->windows), out);
      co_return;
    }
    auto& direct = std::get<AgentStrategy::DirectFullText>(strategy.value);
    fileAgentLog("Executing with full transcript context...");
    fileAgentLog("Sending query to LLM with full transcript ({} chars)", unicode::characterCount(direct.transcript));
    const auto recordingId = *q.recordingId;
    if (unicode::trim(direct.transcript).empty()) {
      fileAgentLog("WARNING: Empty transcript - returning early to prevent hallucination");
      out.yield(emptyTranscriptAnswer);
    } else {
      const auto system = fullTranscriptSystemPrompt(direct.recordingTitle, direct.transcript);
      auto history = q.conversationHistory;
      bool begun = false;
      std::exception_ptr generationFailure;
      try {
        TextStream reply = engine_->generateStream(q.query, direct.transcript, system, std::move(history), q.parameters,
                                                   q.task, q.executionMode);
        ResponseProcessor processor;
        for (;;) {
          auto token = co_await reply.next();
          if (!token) break;
          auto shown = processor.processToken(*token);
          if (!shown.displayToken.empty()) {
            begun = true;
            out.yield(std::move(shown.displayToken));
          }
        }
        auto rest = processor.flush();
        if (!rest.displayToken.empty()) out.yield(std::move(rest.displayToken));
      } catch (...) {
        generationFailure = std::current_exception();
      }
      if (generationFailure) {
        // Refused as too large before any text: read in windows or map-reduced instead.
        if (begun || !LLMEngine::isContextWindowExceeded(generationFailure)) std::rethrow_exception(generationFailure);
        const bool windowed = q.task == LLMGenerationTask::summary || q.task == LLMGenerationTask::actionItems;
        if (windowed) {
          fileAgentLog("Model refused the full transcript -> using rolling windows");
        } else {
          fileAgentLog("Model refused the full transcript -> using mapReduce");
        }
        auto segments = co_await fallbackSegments(recordingId, q);
        if (windowed) {
          auto focus = q.task == LLMGenerationTask::summary ? q.summaryBrief.windowFocus : std::string();
          auto windows = co_await summarizer_.makeRollingWindows(std::move(segments), recordingId, q.query, std::move(focus),
                                                                 q.parameters, q.task, LLMExecutionMode::background);
          logger_.info("Executing rolling windows with {} windows", windows.size());
          co_await answerRollingWindows(q, std::move(windows), out);
        } else {
          auto chunks = co_await summarizer_.makeChunks(std::move(segments), recordingId, q.query, q.parameters, q.task);
          logger_.info("Executing map-reduce with {} chunks", chunks.size());
          co_await answerMapReduce(q, std::move(chunks), out);
        }
        co_return;
      }
    }
    fileAgentLog("Query processing complete");
    out.finish();
    if (q.task == LLMGenerationTask::summary) {
      try {
        co_await saveShortMeetingTopics(recordingId, q.executionMode);
      } catch (...) {
      }
    }
    co_return;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!platform::isCancellation(failure)) {
    // Its description can carry a cloud server's words or a path: type and code only.
    fileAgentLog("ERROR: {}", platform::failure(failure));
    logger_.error("Agent error: {}", platform::failure(failure));
  }
  std::rethrow_exception(failure);
}

asio::awaitable<void> TranscriptAgent::answerMapReduce(const Query& q, std::vector<TranscriptChunk> chunks,
                                                       const TextStreamContinuation& out) {
  fileAgentLog("Executing map-reduce with {} chunks...", chunks.size());
  logger_.info("Executing map-reduce with {} chunks", chunks.size());
  auto mapped = co_await summarizer_.mapChunksGeneric(std::move(chunks), q.query, q.task, q.executionMode, q.parameters);
  auto combined = co_await summarizer_.reduceSections(mapped.summaries, reducePrompt + q.query,
                                                      std::string(reduceSystemPrompt), 0, q.task, q.executionMode,
                                                      q.parameters);
  auto answer = ResponseProcessor::formatResponse(combined);
  if (auto note = leftOutNote(mapped.skippedTimeWindows)) answer += "\n\n" + *note;
  emitByCharacter(answer, out);
  fileAgentLog("Query processing complete");
  out.finish();
}

asio::awaitable<void> TranscriptAgent::answerRollingWindows(const Query& q, std::vector<TranscriptChunk> windows,
                                                            const TextStreamContinuation& out) {
  fileAgentLog("Executing rolling windows with {} windows...", windows.size());
  logger_.info("Executing rolling windows with {} windows", windows.size());
  const bool summary = q.task == LLMGenerationTask::summary;
  LongMeetingWants wants;
  wants.insert(summary ? LongMeetingWants::summary : LongMeetingWants::actionItems);
  std::vector<std::string> saved;
  if (summary && !windows.empty()) saved = co_await savedActionItemLines(windows.front().recordingId);
  MapReduceSummarizer::ActionItemsCallback none = [](std::optional<std::string>) -> asio::awaitable<void> { co_return; };
  auto copy = windows;
  auto result = co_await summarizer_.runTopics(std::move(copy), wants, q.query, q.query, q.parameters, q.parameters,
                                               std::move(saved), ActionItemsFailurePolicy::failRun, q.summaryBrief,
                                               q.executionMode, std::move(none));
  if (summary) co_await saveTopics(std::move(windows), result.topicNames);
  const auto text = summary ? result.summaryMarkdown.value_or("") : result.actionItemsText.value_or("");
  emitByCharacter(text, out);
  fileAgentLog("Query processing complete");
  out.finish();
}

asio::awaitable<std::vector<db::TranscriptSegment>> TranscriptAgent::fallbackSegments(std::int64_t recordingId,
                                                                                     const Query& q) {
  auto transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
  if (!transcript) throw AgentError::transcriptNotFound();
  const auto transcriptId = transcript->id;
  auto segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
  std::vector<db::RecordingNoteRow> notes;
  try {
    notes = co_await database([recordingId](db::DatabaseManager& d) { return d.recordingNotesWithImageText(recordingId); });
  } catch (...) {
  }
  if (!notes.empty()) fileAgentLog("Merging {} user notes into the transcript", notes.size());
  segments = RecordingNoteLines::merging(notes, segments, transcriptId);
  co_return co_await mergingSlides(std::move(segments), transcriptId, recordingId, q.parameters, q.task);
}

// ---- Long meetings and topics ----

asio::awaitable<std::optional<LongMeetingResult>> TranscriptAgent::runLongMeeting(
    std::int64_t recordingId, LongMeetingWants wants, std::string summaryQuery, std::string actionItemsQuery,
    GenerationParameters summaryParameters, GenerationParameters actionItemsParameters, SummaryBrief summaryBrief,
    LLMExecutionMode executionMode, MapReduceSummarizer::ActionItemsCallback onActionItemsComplete,
    std::optional<LoadedMeeting> loaded, std::vector<TranscriptChunk>* windowsRead) {
  const bool summary = wantsSummary(wants);
  const auto& leadQuery = summary ? summaryQuery : actionItemsQuery;
  const auto& leadParameters = summary ? summaryParameters : actionItemsParameters;
  const auto leadTask = summary ? LLMGenerationTask::summary : LLMGenerationTask::actionItems;
  // Not a conditional expression: g++ 12 destroys a co_await's result twice in one.
  LoadedMeeting meeting;
  if (loaded) {
    meeting = std::move(*loaded);
  } else {
    auto request = std::make_pair(leadParameters, leadTask);
    meeting = co_await loadMeeting(recordingId, std::move(request));
  }
  const auto system = fullTranscriptSystemPrompt(meeting.title, meeting.transcript);
  auto prompt = leadQuery;
  auto context = meeting.transcript;
  const bool fits = co_await engine_->requestFits(std::move(prompt), std::move(context), system, {}, leadParameters, leadTask);
  const auto check = co_await readsInRollingWindows(meeting.transcript, fits, leadTask);
  if (!check.isLong) co_return std::nullopt;
  if (summary && wantsActionItems(wants) && center_) {
    AIGenerationProgress progress;
    progress.recordingId = recordingId;
    progress.task = LLMGenerationTask::actionItems;
    progress.step.kind = AIGenerationProgress::Step::Kind::findingTopics;
    progress.post(*center_);
  }
  auto focus = summary ? summaryBrief.windowFocus : std::string();
  auto windows = co_await summarizer_.makeRollingWindows(std::move(meeting.segments), recordingId, leadQuery,
                                                         std::move(focus), leadParameters, leadTask, executionMode);
  fileAgentLog("Long meeting ({} tokens) -> {} over {} windows", check.tokens, wants.rawValue, windows.size());
  std::vector<std::string> saved;
  if (!wantsActionItems(wants)) saved = co_await savedActionItemLines(recordingId);
  auto copy = windows;
  auto result = co_await summarizer_.runTopics(std::move(copy), wants, std::move(summaryQuery), std::move(actionItemsQuery),
                                               std::move(summaryParameters), std::move(actionItemsParameters),
                                               std::move(saved), ActionItemsFailurePolicy::keepSummary,
                                               std::move(summaryBrief), executionMode, std::move(onActionItemsComplete));
  if (windowsRead) *windowsRead = windows;
  if (summary) co_await saveTopics(std::move(windows), result.topicNames);
  co_return result;
}

asio::awaitable<void> TranscriptAgent::saveTopics(std::vector<TranscriptChunk> windows,
                                                 std::vector<std::optional<std::string>> names) {
  if (windows.empty()) co_return;
  const auto recordingId = windows.front().recordingId;
  auto drafts = TopicRanges::drafts(windows, names);
  try {
    auto store = [recordingId, drafts](db::DatabaseManager& d) { d.replaceTopics(recordingId, drafts); };
    co_await database(std::move(store));
  } catch (...) {
    logger_.error("Could not save topics for recording {}: {}", recordingId, platform::failure(std::current_exception()));
  }
}

asio::awaitable<void> TranscriptAgent::saveShortMeetingTopics(std::int64_t recordingId, LLMExecutionMode executionMode) {
  std::optional<db::Transcript> transcript;
  std::vector<db::TranscriptSegment> segments;
  try {
    transcript = co_await database([recordingId](db::DatabaseManager& d) { return d.getTranscript(recordingId); });
    if (!transcript) co_return;
    const auto transcriptId = transcript->id;
    segments = co_await database([transcriptId](db::DatabaseManager& d) { return d.getSegments(transcriptId); });
  } catch (...) {
    co_return;
  }
  std::vector<db::RecordingNoteRow> notes;
  try {
    notes = co_await database([recordingId](db::DatabaseManager& d) { return d.recordingNotesWithImageText(recordingId); });
  } catch (...) {
  }
  if (!notes.empty()) fileAgentLog("Merging {} user notes into the transcript", notes.size());
  auto lines = RecordingNoteLines::merging(notes, segments, transcript->id);
  lines = co_await mergingSlides(std::move(lines), transcript->id, recordingId, GenerationParameters::summary,
                                 LLMGenerationTask::summary);
  std::exception_ptr failure;
  try {
    std::vector<db::TopicDraft> drafts;
    if (static_cast<std::int64_t>(lines.size()) >= shortMeetingMinimumLines) {
      auto starts = co_await summarizer_.findTopicStarts(lines, executionMode);
      const auto spans = TopicRanges::spans(starts, static_cast<std::int64_t>(lines.size()), minimumLinesPerTopic);
      std::vector<std::optional<std::string>> titles;
      for (const auto& span : spans) {
        std::vector<std::string> from, said;
        for (auto i = span.begin; i < span.end && i < static_cast<std::int64_t>(lines.size()); ++i) {
          const auto& line = lines[static_cast<std::size_t>(i)];
          if (line.id < 0) continue;
          from.push_back(line.speaker + ": " + line.text);
          said.push_back(line.text);
        }
        std::optional<std::string> named;
        std::exception_ptr naming;
        try {
          named = co_await summarizer_.nameTopic(from, said, executionMode);
        } catch (...) {
          naming = std::current_exception();
        }
        if (naming && platform::isCancellation(naming)) std::rethrow_exception(naming);
        auto title = db::TopicTitle::named(named, said);
        if (!title) title = db::TopicTitle::named(span.name, said);
        titles.push_back(title);
      }
      drafts = spans.empty() ? TopicRanges::drafts(starts, lines, minimumLinesPerTopic, {})
                             : TopicRanges::drafts(starts, lines, minimumLinesPerTopic, titles);
    }
    auto store = [recordingId, drafts](db::DatabaseManager& d) { d.replaceTopics(recordingId, drafts); };
    co_await database(std::move(store));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (platform::isCancellation(failure)) std::rethrow_exception(failure);
  logger_.error("Could not find topics for recording {}: {}", recordingId, platform::failure(failure));
}

asio::awaitable<std::vector<std::string>> TranscriptAgent::savedActionItemLines(std::int64_t recordingId) {
  try {
    auto recording = co_await database([recordingId](db::DatabaseManager& d) { return d.getRecording(recordingId); });
    if (!recording.actionItems) co_return std::vector<std::string>{};
    co_return MapReduceSummarizer::actionItemLines({*recording.actionItems});
  } catch (...) {
    co_return std::vector<std::string>{};
  }
}

}  // namespace murmory::ai
