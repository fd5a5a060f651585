#include "App/Processing/RecordingGeneration.h"

#include <algorithm>
#include <stdexcept>

#include "Intelligence/ActionItems/ActionItemFilter.h"
#include "Intelligence/ActionItems/ActionItemPrompt.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/RecordingNoteLines.h"
#include "Intelligence/RAG/SlideContextLines.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Intelligence/RAG/ScreenContextLines.h"
#include "Intelligence/RAG/TranscriptAgent.h"
#include "Intelligence/RAG/TopicRanges.h"
#include "Intelligence/RAG/TranscriptChunker.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateResolver.h"
#include "Intelligence/SummaryTemplates/SummaryTemplateStore.h"
#include "Platform/Error.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"
#include "UI/TextCleaning.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using platform::pub;

const std::string RecordingGeneration::titleQuery =
    "Write a specific meeting title containing three to eight words for this meeting. Answer with the title only.";

struct RecordingGeneration::Meeting {
  db::DatabaseManager::Recording recording;
  std::vector<db::DatabaseManager::TranscriptSegment> segments;
  std::string transcriptText;
  std::optional<std::string> systemPrompt;
};

namespace {

// Runs `work` on `executor` and blocks the calling thread until it ends. A stop request cancels it
// there (the engine's stream stops with it) and the call throws the cancellation.
template <class T>
T runBlocking(const asio::any_io_executor& executor, const std::stop_token& stop,
              const std::function<asio::awaitable<T>()>& work) {
  if (stop.stop_requested()) platform::throwCancelled();
  struct Run {
    asio::cancellation_signal signal;
    bool done = false;  // on the executor
  };
  auto run = std::make_shared<Run>();
  auto wrapped = [run, &work]() -> asio::awaitable<T> {
    try {
      T value = co_await work();
      run->done = true;
      co_return value;
    } catch (...) {
      run->done = true;
      throw;
    }
  };
  auto future = platform::spawn(executor, wrapped, asio::bind_cancellation_slot(run->signal.slot(), asio::use_future));
  // The signal belongs to the executor: it is emitted there, and not once the work has ended.
  std::stop_callback onStop(stop, [executor, run] {
    asio::post(executor, [run] {
      if (!run->done) run->signal.emit(asio::cancellation_type::terminal);
    });
  });
  try {
    return future.get();
  } catch (...) {
    if (stop.stop_requested()) platform::throwCancelled();
    throw;
  }
}

ai::LLMExecutionMode executionMode(ui::ExecutionMode mode) {
  return mode == ui::ExecutionMode::interactive ? ai::LLMExecutionMode::interactive : ai::LLMExecutionMode::background;
}

const ai::GenerationParameters& parametersFor(ai::LLMGenerationTask task) {
  switch (task) {
    case ai::LLMGenerationTask::summary: return ai::GenerationParameters::summary;
    case ai::LLMGenerationTask::actionItems: return ai::GenerationParameters::actionItems;
    case ai::LLMGenerationTask::title: return ai::GenerationParameters::title;
    case ai::LLMGenerationTask::chat: return ai::GenerationParameters::chat;
  }
  return ai::GenerationParameters::chat;
}

// Streams the engine's answer to `onPiece`, checking the stop token after every piece.
asio::awaitable<bool> stream(ai::SummarizerEngine& engine, std::string prompt, std::string context,
                             std::optional<std::string> systemPrompt, ai::LLMGenerationTask task,
                             ai::LLMExecutionMode mode, std::stop_token stop,
                             const ui::AIGenerationService::PieceSink* onPiece) {
  ai::TextStream answer = engine.generateStream(std::move(prompt), std::move(context), std::move(systemPrompt), {},
                                                parametersFor(task), task, mode);
  for (;;) {
    auto piece = co_await answer.next();
    if (!piece) break;
    if (stop.stop_requested()) {
      answer.cancel();
      platform::throwCancelled();
    }
    if (*onPiece) (*onPiece)(*piece);
  }
  co_return true;
}

// True when one request cannot read the whole meeting, or the meeting is long enough to be read in
// windows anyway.
asio::awaitable<bool> readsInWindows(ai::SummarizerEngine& engine, const ai::MapReduceSummarizer& summarizer,
                                     std::string query, std::string transcript, std::optional<std::string> systemPrompt,
                                     ai::LLMGenerationTask task) {
  std::vector<ai::Message> history;
  auto parameters = parametersFor(task);
  auto counted = transcript;
  const bool fits = co_await engine.requestFits(std::move(query), std::move(transcript), std::move(systemPrompt),
                                                std::move(history), std::move(parameters), task);
  const auto tokens = co_await engine.tokenCount(std::move(counted));
  co_return !fits || summarizer.exceedsRollingThreshold(tokens, task);
}

// The windows' time spans by their labels, for the skipped windows of a long-meeting run.
std::vector<std::pair<double, double>> skippedSpans(const std::vector<ai::TranscriptChunk>& windows,
                                                    const std::vector<std::string>& labels) {
  std::vector<std::pair<double, double>> spans;
  for (const auto& label : labels) {
    for (const auto& window : windows) {
      if (window.timeWindow() == label) {
        spans.emplace_back(window.startTime, window.endTime);
        break;
      }
    }
  }
  return spans;
}

using platform::describe;

}  // namespace

RecordingGeneration::RecordingGeneration(Dependencies dependencies) : d_(std::move(dependencies)) {
  if (d_.defaults == nullptr) d_.defaults = &platform::UserDefaults::standard();
}

void RecordingGeneration::requireEngine() const {
  if (!d_.engine) throw std::runtime_error("no text generation engine is set up");
}

RecordingGeneration::Meeting RecordingGeneration::loadMeeting(std::int64_t recordingId,
                                                              std::optional<ai::LLMGenerationTask> task,
                                                              std::stop_token stop) {
  Meeting meeting;
  auto transcript = d_.database->getTranscript(recordingId);
  if (!transcript) throw std::runtime_error("the recording has no transcript");
  try {
    meeting.recording = d_.database->getRecording(recordingId);
  } catch (const std::exception&) {
    meeting.recording.id = recordingId;
    meeting.recording.title = "Unknown Recording";
  }
  meeting.segments = d_.database->getSegments(transcript->id);
  // What the user noted during the meeting is part of what the model reads.
  std::vector<db::RecordingNoteRow> notes;
  try {
    notes = d_.database->recordingNotesWithImageText(recordingId);
  } catch (const std::exception& e) {
    log_.debug("Notes of recording {} unreadable; generating without them: {}", pub(recordingId), platform::failure(e));
  }
  if (!notes.empty()) log_.debug("Merging {} user notes into the transcript", pub(notes.size()));
  meeting.segments = ai::RecordingNoteLines::merging(notes, meeting.segments, transcript->id);
  if (task && d_.engine) meeting.segments = mergingSlides(std::move(meeting.segments), transcript->id, recordingId, *task, stop);
  for (const auto& segment : meeting.segments) meeting.transcriptText += ai::TranscriptChunker::line(segment);
  if (meeting.segments.empty()) meeting.transcriptText = transcript->fullText;
  meeting.systemPrompt = ai::ScreenContextLines::guided(
      ai::TranscriptAgent::baseFullTranscriptSystemPrompt(meeting.recording.title), meeting.transcriptText);
  return meeting;
}

std::vector<db::DatabaseManager::TranscriptSegment> RecordingGeneration::mergingSlides(
    std::vector<db::DatabaseManager::TranscriptSegment> segments, std::int64_t transcriptId, std::int64_t recordingId,
    ai::LLMGenerationTask task, std::stop_token stop) {
  // Each source that cannot be read counts as empty: the transcript alone still makes an answer.
  const auto read = [&](auto load, const char* what) {
    try {
      return load();
    } catch (const std::exception& e) {
      log_.debug("The {} of recording {} are unreadable: {}", pub(std::string(what)), pub(recordingId), platform::failure(e));
      return decltype(load()){};
    }
  };
  auto* database = d_.database.get();
  const auto slides = read([&] { return database->slides(recordingId); }, "slides");
  auto screens = read([&] { return database->screenCaptures(recordingId); }, "screen captures");
  std::erase_if(screens, [](const db::StoredScreenCapture& c) { return !c.record.featured; });
  const auto details = read([&] { return database->keyDetails(recordingId); }, "key details");
  if (slides.empty() && screens.empty() && details.empty()) return segments;
  double lead = 0;
  try {
    lead = database->recordingMeetingInfo(recordingId).audioLeadTime.value_or(0);
  } catch (const std::exception& e) {
    log_.debug("The audio lead of recording {} is unreadable; placing screens without it: {}", pub(recordingId),
               platform::failure(e));
  }
  std::string transcript;
  for (const auto& segment : segments) transcript += ai::TranscriptChunker::line(segment);
  auto engine = d_.engine;
  const auto given = segments.size();
  std::function<asio::awaitable<std::vector<db::DatabaseManager::TranscriptSegment>>()> work =
      [&]() -> asio::awaitable<std::vector<db::DatabaseManager::TranscriptSegment>> {
    auto counted = transcript;
    const auto transcriptTokens = co_await engine->tokenCount(std::move(counted));
    std::string system = ai::TranscriptAgent::baseFullTranscriptSystemPrompt("");
    if (!screens.empty() || !details.empty()) system += "\n" + std::string(ai::ScreenContextLines::promptGuidance);
    std::optional<std::string> measured = std::move(system);
    const auto contextTokens =
        co_await engine->contextCapacity(std::string(), std::move(measured), {}, parametersFor(task), task);
    const auto budget = ai::SlideContextConfiguration::standard.budget(contextTokens, transcriptTokens);
    const auto backend = co_await engine->currentBackend();
    const bool onDevice = ai::SummarizerEngine::isLocal(backend);
    ai::ContextTokenCounter count = [engine](const std::string& text) -> asio::awaitable<std::int64_t> {
      auto copy = text;
      co_return co_await engine->tokenCount(std::move(copy));
    };
    co_return co_await ai::VisualContextLines::merging(slides, screens, details, segments, transcriptId, lead, budget,
                                                       count, onDevice);
  };
  auto merged = runBlocking<std::vector<db::DatabaseManager::TranscriptSegment>>(d_.executor, stop, work);
  std::size_t screenLines = 0;
  for (const auto& segment : merged) {
    if (segment.speaker == ai::ScreenContextLines::speaker && segment.id <= -ai::ScreenContextLines::screenIdOffset) ++screenLines;
  }
  const auto added = merged.size() - given;
  log_.debug("Merged {} of {} slides and {} of {} featured screens into the transcript",
             pub(added >= screenLines ? added - screenLines : 0), pub(slides.size()), pub(screenLines),
             pub(screens.size()));
  return merged;
}

std::optional<std::string> RecordingGeneration::summaryTemplateId(std::int64_t recordingId) {
  ai::SummaryTemplateStore store(*d_.defaults);
  std::optional<ai::SummaryMeetingContext> context;
  try {
    auto recording = d_.database->getRecording(recordingId);
    ai::SummaryMeetingContext c;
    c.title = recording.title;
    if (auto event = d_.database->recordingCalendarEvent(recordingId)) c.calendarEventTitle = event->title;
    c.meetingPlatform = d_.database->recordingMeetingInfo(recordingId).meetingPlatform;
    context = std::move(c);
  } catch (const std::exception& e) {
    // Without the meeting's details only the user's default can be chosen.
    log_.debug("Summary template chosen without the meeting's details for recording {}: {}", pub(recordingId),
               e.what());
  }
  auto chosen = ai::SummaryTemplateResolver::resolve(std::nullopt, context, store);
  if (chosen.isDefault()) return std::nullopt;
  return chosen.id();
}

ai::SummaryTemplate RecordingGeneration::templateFor(const std::optional<std::string>& templateId) const {
  if (!templateId) return ai::SummaryTemplate::defaultTemplate();
  ai::SummaryTemplateStore store(*d_.defaults);
  if (auto found = store.templateWithId(*templateId)) return *found;
  return ai::SummaryTemplate::defaultTemplate();
}

std::string RecordingGeneration::actionItemsQuery(const Meeting& meeting) const {
  std::optional<ai::MeetingRosterTimeline> roster;
  if (auto record = d_.database->meetingRoster(meeting.recording.id)) roster = ai::MeetingRosterTimeline::fromRecord(*record);
  auto people = ai::ActionItemPrompt::peopleNames(roster ? &*roster : nullptr);
  auto kind = ai::classifyMeetingKind(meeting.recording.title, meeting.recording.summary, meeting.transcriptText);
  return ai::ActionItemPrompt::query(people, kind);
}

void RecordingGeneration::generateSummary(std::int64_t recordingId, const std::optional<std::string>& templateId,
                                          ui::ExecutionMode mode, std::stop_token stop, const PieceSink& onPiece) {
  requireEngine();
  auto meeting = loadMeeting(recordingId, ai::LLMGenerationTask::summary, stop);
  auto summaryTemplate = templateFor(templateId);
  ai::SummaryBrief brief(summaryTemplate);
  answer(meeting, brief.query, brief, ai::LLMGenerationTask::summary, executionMode(mode), stop, onPiece);
}

void RecordingGeneration::generateActionItems(std::int64_t recordingId, ui::ExecutionMode mode, std::stop_token stop,
                                              const PieceSink& onPiece) {
  requireEngine();
  auto meeting = loadMeeting(recordingId, ai::LLMGenerationTask::actionItems, stop);
  answer(meeting, actionItemsQuery(meeting), ai::SummaryBrief::standard(), ai::LLMGenerationTask::actionItems,
         executionMode(mode), stop, onPiece);
}

void RecordingGeneration::answer(const Meeting& meeting, std::string query, const ai::SummaryBrief& brief,
                                 ai::LLMGenerationTask task, ai::LLMExecutionMode mode, std::stop_token stop,
                                 const PieceSink& onPiece) {
  auto engine = d_.engine;
  auto* center = d_.center;
  const auto recordingId = meeting.recording.id;
  std::function<asio::awaitable<bool>()> work = [&]() -> asio::awaitable<bool> {
    ai::MapReduceSummarizer summarizer(engine, ai::MapReduceSummarizer::Configuration::standard, {}, {}, center);
    auto q = query;
    auto transcript = meeting.transcriptText;
    auto instructions = meeting.systemPrompt;
    auto measured = q;
    auto measuredTranscript = transcript;
    auto measuredInstructions = instructions;
    const bool windowed = co_await readsInWindows(*engine, summarizer, std::move(measured), std::move(measuredTranscript),
                                               std::move(measuredInstructions), task);
    if (!windowed) {
      auto token = stop;
      co_await stream(*engine, std::move(q), std::move(transcript), std::move(instructions), task, mode,
                      std::move(token), &onPiece);
      co_return true;
    }
    // Too long for one request: the meeting is read window by window.
    const bool isSummary = task == ai::LLMGenerationTask::summary;
    auto segments = meeting.segments;
    auto windowQuery = query;
    auto focus = isSummary ? brief.windowFocus : std::string();
    auto parameters = parametersFor(task);
    auto windows = co_await summarizer.makeRollingWindows(std::move(segments), recordingId, std::move(windowQuery),
                                                          std::move(focus), std::move(parameters), task, mode);
    auto summaryQuery = isSummary ? query : std::string();
    auto itemsQuery = isSummary ? std::string() : query;
    auto runBrief = brief;
    auto wants = isSummary ? ai::LongMeetingWants::summary : ai::LongMeetingWants::actionItems;
    auto summaryParameters = ai::GenerationParameters::summary;
    auto itemsParameters = ai::GenerationParameters::actionItems;
    std::vector<std::string> saved;
    ai::MapReduceSummarizer::ActionItemsCallback none;
    auto result = co_await summarizer.runTopics(std::move(windows), wants, std::move(summaryQuery),
                                                std::move(itemsQuery), std::move(summaryParameters),
                                                std::move(itemsParameters), std::move(saved),
                                                ai::ActionItemsFailurePolicy::failRun, std::move(runBrief), mode,
                                                std::move(none));
    if (stop.stop_requested()) platform::throwCancelled();
    if (isSummary && result.summaryMarkdown && onPiece) onPiece(*result.summaryMarkdown);
    if (!isSummary && result.actionItemsFailure) std::rethrow_exception(result.actionItemsFailure);
    if (!isSummary && result.actionItemsText && onPiece) onPiece(*result.actionItemsText);
    co_return true;
  };
  runBlocking<bool>(d_.executor, stop, work);
}

void RecordingGeneration::generateTitle(std::int64_t recordingId, std::stop_token stop, const PieceSink& onPiece) {
  requireEngine();
  // A title reads best off the summary; without one, off as much of the transcript as fits.
  auto recording = d_.database->getRecording(recordingId);
  const bool hasSummary = recording.summary && !recording.summary->empty() && !recording.summary->starts_with("[No");
  Meeting meeting;
  if (hasSummary) {
    meeting.recording = recording;
  } else {
    meeting = loadMeeting(recordingId, ai::LLMGenerationTask::title, stop);
  }
  auto engine = d_.engine;
  const auto task = ai::LLMGenerationTask::title;
  std::function<asio::awaitable<bool>()> work = [&]() -> asio::awaitable<bool> {
    std::string context = hasSummary ? *recording.summary : meeting.transcriptText;
    std::optional<std::string> system = hasSummary ? std::nullopt : meeting.systemPrompt;
    auto q = titleQuery;
    auto s = system;
    std::vector<ai::Message> history;
    auto parameters = parametersFor(task);
    const auto room = co_await engine->contextCapacity(std::move(q), std::move(s), std::move(history),
                                                       std::move(parameters), task);
    auto whole = context;
    const auto tokens = co_await engine->tokenCount(std::move(whole));
    if (tokens > room) {
      // Keep the opening lines that fit, cut at a line end.
      auto keep = static_cast<std::size_t>(static_cast<double>(context.size()) * static_cast<double>(room) /
                                           static_cast<double>(std::max<std::int64_t>(tokens, 1)));
      auto end = context.rfind('\n', keep);
      context.resize(end == std::string::npos ? 0 : end + 1);
    }
    auto prompt = titleQuery;
    auto token = stop;
    co_await stream(*engine, std::move(prompt), std::move(context), std::move(system), task,
                    ai::LLMExecutionMode::background, std::move(token), &onPiece);
    co_return true;
  };
  runBlocking<bool>(d_.executor, stop, work);
}

std::optional<ui::LongMeetingResult> RecordingGeneration::generateMeetingContent(
    std::int64_t recordingId, bool wantsSummary, bool wantsActionItems, const std::optional<std::string>& templateId,
    ui::ExecutionMode mode, std::stop_token stop, const ui::CombinedMeetingRun::ActionItemsCallback& onActionItemsComplete) {
  if (!wantsSummary && !wantsActionItems) return std::nullopt;
  requireEngine();
  const auto task = wantsSummary ? ai::LLMGenerationTask::summary : ai::LLMGenerationTask::actionItems;
  auto meeting = loadMeeting(recordingId, task, stop);
  ai::SummaryBrief brief(templateFor(templateId));
  const auto itemsQuery = actionItemsQuery(meeting);
  const auto& query = wantsSummary ? brief.query : itemsQuery;
  auto engine = d_.engine;
  auto* center = d_.center;
  auto llmMode = executionMode(mode);
  std::optional<std::vector<db::TopicDraft>> topics;
  std::function<asio::awaitable<std::optional<ui::LongMeetingResult>>()> work =
      [&]() -> asio::awaitable<std::optional<ui::LongMeetingResult>> {
    ai::MapReduceSummarizer summarizer(engine, ai::MapReduceSummarizer::Configuration::standard, {}, {}, center);
    auto q = query;
    auto transcript = meeting.transcriptText;
    auto instructions = meeting.systemPrompt;
    const bool windowed = co_await readsInWindows(*engine, summarizer, std::move(q), std::move(transcript),
                                               std::move(instructions), task);
    // A meeting that one request reads is answered by the separate runs.
    if (!windowed) co_return std::nullopt;
    ai::LongMeetingWants wants;
    if (wantsSummary) wants.insert(ai::LongMeetingWants::summary);
    if (wantsActionItems) wants.insert(ai::LongMeetingWants::actionItems);
    auto segments = meeting.segments;
    auto windowQuery = query;
    auto focus = wantsSummary ? brief.windowFocus : std::string();
    auto parameters = parametersFor(task);
    auto windows = co_await summarizer.makeRollingWindows(std::move(segments), recordingId, std::move(windowQuery),
                                                          std::move(focus), std::move(parameters), task, llmMode);
    std::vector<std::string> saved;
    if (wantsSummary && !wantsActionItems && meeting.recording.actionItems) {
      saved = ai::MapReduceSummarizer::actionItemLines({*meeting.recording.actionItems});
    }
    const auto* callback = &onActionItemsComplete;
    ai::MapReduceSummarizer::ActionItemsCallback onItems =
        [callback](std::optional<std::string> items) -> asio::awaitable<void> {
      if (*callback) (*callback)(items);
      co_return;
    };
    auto copy = windows;
    auto summaryQuery = brief.query;
    auto actionQuery = itemsQuery;
    auto summaryParameters = ai::GenerationParameters::summary;
    auto itemsParameters = ai::GenerationParameters::actionItems;
    auto runBrief = brief;
    auto result = co_await summarizer.runTopics(std::move(copy), wants, std::move(summaryQuery), std::move(actionQuery),
                                                std::move(summaryParameters), std::move(itemsParameters),
                                                std::move(saved), ai::ActionItemsFailurePolicy::keepSummary,
                                                std::move(runBrief), llmMode, std::move(onItems));
    if (stop.stop_requested()) platform::throwCancelled();
    ui::LongMeetingResult out;
    out.summaryMarkdown = result.summaryMarkdown.value_or(std::string());
    out.skippedTimeWindows = skippedSpans(windows, result.skippedTimeWindows);
    out.actionItemsText = result.actionItemsText;
    if (result.actionItemsFailure) out.actionItemsFailure = describe(result.actionItemsFailure);
    for (const auto& name : result.topicNames) out.topicNames.push_back(name.value_or(std::string()));
    if (wantsSummary) topics = ai::TopicRanges::drafts(windows, result.topicNames);
    co_return out;
  };
  auto out = runBlocking<std::optional<ui::LongMeetingResult>>(d_.executor, stop, work);
  if (topics) saveTopics(recordingId, *topics);
  return out;
}

void RecordingGeneration::saveTopics(std::int64_t recordingId, const std::vector<db::TopicDraft>& topics) {
  // The summary stands without its topics, so a failed store is only logged.
  try {
    d_.database->replaceTopics(recordingId, topics);
  } catch (...) {
    static const platform::Logger log("TranscriptAgent");
    log.error("Could not save topics for recording %lld: %s", static_cast<long long>(recordingId),
              describe(std::current_exception()));
  }
}

std::optional<std::string> RecordingGeneration::finalActionItems(const std::string& answer, std::int64_t recordingId) {
  auto cleaned = ui::TextCleaning::cleanActionItemsResponse(ai::ResponseProcessor::formatResponse(answer));
  if (!cleaned) return std::nullopt;
  ai::ActionItemFilter::Context context;
  try {
    auto meeting = loadMeeting(recordingId);
    std::optional<ai::MeetingRosterTimeline> roster;
    if (auto record = d_.database->meetingRoster(recordingId)) roster = ai::MeetingRosterTimeline::fromRecord(*record);
    context.people = ai::ActionItemPrompt::peopleNames(roster ? &*roster : nullptr);
    context.kind = ai::classifyMeetingKind(meeting.recording.title, meeting.recording.summary, meeting.transcriptText);
    context.transcriptText = std::move(meeting.transcriptText);
  } catch (const std::exception& e) {
    // Without the meeting only the rules that need none apply.
    log_.debug("Action items filtered without the meeting for recording {}: {}", pub(recordingId), platform::failure(e));
  }
  return ai::ActionItemFilter::filter(*cleaned, context);
}

}  // namespace murmory::app
