#include "App/Processing/RecordingGeneration.h"

#include "App/Processing/BlockingRun.h"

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
  // As the agent loaded it, for the long-meeting run.
  std::optional<ai::TranscriptAgent::LoadedMeeting> loaded;
};

namespace {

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
  std::optional<std::pair<ai::GenerationParameters, ai::LLMGenerationTask>> request;
  // The visual context needs the engine's measure of the room.
  if (task && d_.engine) request = std::make_pair(parametersFor(*task), *task);
  // Without a model the material is read on this thread, which may be one of the pool's (an
  // action-item callback of a long-meeting run) and must then not wait for the pool.
  auto agent = std::make_shared<ai::TranscriptAgent>(
      d_.database, d_.engine, nullptr, request ? ai::TranscriptAgent::Reads::offloaded : ai::TranscriptAgent::Reads::onCallingThread);
  std::function<asio::awaitable<ai::TranscriptAgent::LoadedMeeting>()> work =
      [&]() -> asio::awaitable<ai::TranscriptAgent::LoadedMeeting> {
    co_return co_await agent->loadMeeting(recordingId, request);
  };
  ai::TranscriptAgent::LoadedMeeting loaded;
  if (request) {
    loaded = runBlocking<ai::TranscriptAgent::LoadedMeeting>(d_.executor, stop, work);
  } else {
    asio::io_context here;
    auto future = asio::co_spawn(here, work(), asio::use_future);
    here.run();
    loaded = future.get();
  }
  Meeting meeting;
  if (loaded.recording) {
    meeting.recording = *loaded.recording;
  } else {
    meeting.recording.id = recordingId;
    meeting.recording.title = loaded.title;
  }
  meeting.segments = std::move(loaded.segments);
  meeting.transcriptText = std::move(loaded.transcript);
  if (meeting.segments.empty()) meeting.transcriptText = loaded.fullText;
  meeting.systemPrompt = ai::TranscriptAgent::fullTranscriptSystemPrompt(meeting.recording.title, meeting.transcriptText);
  meeting.loaded = std::move(loaded);
  meeting.loaded->segments = meeting.segments;
  meeting.loaded->transcript = meeting.transcriptText;
  return meeting;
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
               platform::failure(e));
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
  auto agent = std::make_shared<ai::TranscriptAgent>(d_.database, d_.engine, d_.center);
  auto llmMode = executionMode(mode);
  // The one long-meeting run of the system: the agent's, which stores the topics it finds.
  std::function<asio::awaitable<std::optional<ui::LongMeetingResult>>()> work =
      [&]() -> asio::awaitable<std::optional<ui::LongMeetingResult>> {
    ai::LongMeetingWants wants;
    if (wantsSummary) wants.insert(ai::LongMeetingWants::summary);
    if (wantsActionItems) wants.insert(ai::LongMeetingWants::actionItems);
    const auto* callback = &onActionItemsComplete;
    ai::MapReduceSummarizer::ActionItemsCallback onItems =
        [callback](std::optional<std::string> items) -> asio::awaitable<void> {
      if (*callback) (*callback)(items);
      co_return;
    };
    std::vector<ai::TranscriptChunk> windows;
    auto result = co_await agent->runLongMeeting(recordingId, wants, brief.query, itemsQuery,
                                                 ai::GenerationParameters::summary, ai::GenerationParameters::actionItems,
                                                 brief, llmMode, std::move(onItems), meeting.loaded, &windows);
    // A meeting that one request reads is answered by the separate runs.
    if (!result) co_return std::nullopt;
    if (stop.stop_requested()) platform::throwCancelled();
    ui::LongMeetingResult out;
    out.summaryMarkdown = result->summaryMarkdown.value_or(std::string());
    out.skippedTimeWindows = skippedSpans(windows, result->skippedTimeWindows);
    out.actionItemsText = result->actionItemsText;
    if (result->actionItemsFailure) out.actionItemsFailure = describe(result->actionItemsFailure);
    for (const auto& name : result->topicNames) out.topicNames.push_back(name.value_or(std::string()));
    co_return out;
  };
  return runBlocking<std::optional<ui::LongMeetingResult>>(d_.executor, stop, work);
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
