// The topic pass of the long-meeting path: topic starts, topic names, the closing sections and the
// topic run that publishes each finished piece.
#include <fmt/format.h>

#include <map>
#include <set>

#include "Database/TopicTitle.h"
#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Intelligence/RAG/ActionItemsPart.h"
#include "Intelligence/RAG/CheckedCount.h"
#include "Intelligence/RAG/ClosingSections.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/MapReduceSummarizerSupport.h"
#include "Platform/RandomId.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Intelligence/RAG/TranscriptAgent.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/Unicode.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace murmory::ai {

using summarizer::checkCancelled;
using summarizer::log;
namespace unicode = platform::unicode;

namespace {

constexpr const char* combineInstructions =
    "You combine meeting section summaries into one cohesive response. Synthesize the information, remove "
    "redundancy, and be well-organized. Respond directly without <think> tags or internal reasoning.";
constexpr const char* scanInstructions =
    "You read meeting transcripts and mark where the conversation moves on to a new topic.";
constexpr const char* namingInstructions = "You name the parts of a meeting the way a table of contents would.";
constexpr const char* namingRequest =
    "The context is about one part of a meeting. Name the subject discussed there in two to five plain words, like a "
    "heading: what was talked about, not a quote of what someone said, not a person's name, and not a sentence. "
    "Write the name only, with no quotes, brackets or markup.\nGood: \"Sign-in email matching\", \"Beta release "
    "date\", \"Support ticket backlog\".\nBad: \"Should we start with this\", \"So the next thing\", \"Part 2\". No "
    "other text.";

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += separator;
    text += parts[i];
  }
  return text;
}

std::string trimSpacesTabs(std::string_view text) {
  auto b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(" \t") - b + 1));
}

std::optional<std::string> acceptedTitle(const std::optional<std::string>& candidate,
                                         const std::vector<std::string>& said) {
  if (!candidate) return std::nullopt;
  auto title = db::TopicTitle::clean(*candidate, 60);
  if (!title || !db::TopicTitle::isMeaningful(*title, 2) || db::TopicTitle::isCopied(*title, said))
    return std::nullopt;
  return title;
}

// A window without its lines and text: its span and topic, for the topic's heading.
TranscriptChunk spanOf(const TranscriptChunk& window) {
  TranscriptChunk span;
  span.id = window.id;
  span.recordingId = window.recordingId;
  span.startTime = window.startTime;
  span.endTime = window.endTime;
  span.topic = window.topic;
  span.topicIndex = window.topicIndex;
  return span;
}

}  // namespace

asio::awaitable<std::map<std::int64_t, std::string>> MapReduceSummarizer::findTopicStarts(
    std::vector<db::TranscriptSegment> segments, LLMExecutionMode mode) {
  std::map<std::int64_t, std::string> result;
  const auto n = static_cast<std::int64_t>(segments.size());
  const std::string probe = topicScanPrompt(n, n);
  const std::optional<std::string> system = scanInstructions;
  std::int64_t room = co_await summarizer::capacity(*engine_, probe, system, topicScanParameters(),
                                                    LLMGenerationTask::summary);
  co_await checkCancelled();
  if (room < 256 || n < 2) co_return result;
  const auto words = std::max<std::int64_t>(rolling().topicScanWordsPerLine, 0);
  // The lines are written one after another into one text; lineStarts[i] is where line i begins.
  // Each line is counted once: every scan line ends in a line break, so the whole text's count is
  // the sum of its lines'.
  std::vector<std::size_t> lineStarts;
  lineStarts.reserve(segments.size() + 1);
  std::vector<std::size_t> characters;
  characters.reserve(segments.size());
  std::size_t allCharacters = 0;
  std::string all;
  // Room for every segment and its label, so the text is rarely moved as it grows.
  std::size_t most = 0;
  for (const auto& segment : segments) most += segment.speaker.size() + segment.text.size() + 26;
  all.reserve(most);
  for (std::int64_t i = 0; i < n; ++i) {
    lineStarts.push_back(all.size());
    appendScanLine(all, i + 1, segments[static_cast<std::size_t>(i)], words);
    characters.push_back(unicode::characterCount(std::string_view(all).substr(lineStarts.back())));
    allCharacters += characters.back();
  }
  lineStarts.push_back(all.size());
  std::string whole = all;
  std::int64_t tokens = co_await engine_->tokenCount(std::move(whole));
  co_await checkCancelled();
  double perCharacter = static_cast<double>(tokens) / static_cast<double>(std::max<std::size_t>(allCharacters, 1));
  const std::int64_t budget = checkedCount(static_cast<double>(room) * 0.9);
  std::vector<std::pair<std::int64_t, std::int64_t>> groups;
  std::int64_t start = 0, sum = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t cost = checkedCeil(perCharacter * static_cast<double>(characters[static_cast<std::size_t>(i)]));
    if (start < i && sum + cost > budget) {
      groups.emplace_back(start, i);
      start = i;
      sum = 0;
    }
    sum += cost;
  }
  groups.emplace_back(start, n);
  if (static_cast<std::int64_t>(groups.size()) > rolling().maxTopicScanRequests) {
    summarizer::log().debug("[Topics] {} lines need {} requests; cutting by size", n, groups.size());
    co_return std::map<std::int64_t, std::string>{};
  }
  for (const auto& [from, to] : groups) {
    co_await checkCancelled();
    std::string context = all.substr(lineStarts[static_cast<std::size_t>(from)],
                                     lineStarts[static_cast<std::size_t>(to)] - lineStarts[static_cast<std::size_t>(from)]);
    std::exception_ptr error;
    try {
      std::string prompt = topicScanPrompt(from + 1, to);
      std::optional<std::string> s = scanInstructions;
      GenerationParameters g = topicScanParameters();
      std::string reply = co_await collect(std::move(prompt), std::move(context), std::move(s), std::move(g),
                                           LLMGenerationTask::summary, mode);
      for (auto& [line, name] : topicMarks(reply)) {
        std::int64_t index = line - 1;
        if (index >= from && index < to) result[index] = name;
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (stopsTheRun(error)) std::rethrow_exception(error);
      summarizer::log().debug("[Topics] Lines {}-{} failed: {}", from + 1, to, platform::failure(error));
    }
  }
  if (result.empty() || result.rbegin()->first <= 0) co_return std::map<std::int64_t, std::string>{};
  std::int64_t allowed = n / std::max<std::int64_t>(rolling().minimumLinesPerTopic, 1);
  if (static_cast<std::int64_t>(result.size()) > allowed) {
    summarizer::log().debug("[Topics] {} topics in {} lines is not telling topics apart; cutting by size",
                            result.size(), n);
    co_return std::map<std::int64_t, std::string>{};
  }
  summarizer::log().debug("[Topics] {} topic starts in {} lines from {} requests", result.size(), n, groups.size());
  co_return result;
}

asio::awaitable<std::optional<std::pair<std::string, bool>>> MapReduceSummarizer::askAboutTopics(
    std::string prompt, std::vector<ChunkSummary> summaries, LLMGenerationTask task, LLMExecutionMode mode,
    GenerationParameters parameters) {
  if (summaries.empty()) co_return std::nullopt;
  std::string text;
  std::exception_ptr error;
  try {
    if (summaries.size() > 1) {
      std::vector<ChunkSummary> s = summaries;
      std::string p = prompt;
      std::optional<std::string> system = combineInstructions;
      GenerationParameters g = parameters;
      text = co_await reduceSections(std::move(s), std::move(p), std::move(system), 0, task, mode, std::move(g));
    } else {
      std::string p = prompt;
      std::string context = combine(summaries);
      std::optional<std::string> system = combineInstructions;
      GenerationParameters g = parameters;
      text = co_await collect(std::move(p), std::move(context), std::move(system), std::move(g), task, mode);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (summaries.size() == 1 && task == LLMGenerationTask::summary && summarizer::declinedByModel(error)) {
      summarizer::log().debug("[MapReduce] The model declined to combine 1 sections; keeping them as they are");
      co_return std::nullopt;
    }
    if (stopsTheRun(error)) std::rethrow_exception(error);
    summarizer::log().debug("[Rolling] No closing section: {}", platform::failure(error));
    co_return std::nullopt;
  }
  if (text == unmerged(summaries)) co_return std::nullopt;
  GenerationParameters g = parameters;
  std::string reply = text;
  bool cut = co_await isCutOff(std::move(reply), std::move(g));
  co_return std::make_pair(std::move(text), cut);
}

asio::awaitable<std::optional<std::string>> MapReduceSummarizer::nameTopic(std::vector<std::string> from,
                                                                           std::vector<std::string> said,
                                                                           LLMExecutionMode mode) {
  co_return co_await nameTopicOf(&from, &said, mode);
}

asio::awaitable<std::optional<std::string>> MapReduceSummarizer::nameTopicOf(const std::vector<std::string>* from,
                                                                             const std::vector<std::string>* said,
                                                                             LLMExecutionMode mode) {
  std::vector<std::string> lines;
  for (const auto& text : *from) {
    std::size_t start = 0;
    while (start <= text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = trimSpacesTabs(std::string_view(text).substr(start, end - start));
      if (!line.empty()) lines.push_back(std::move(line));
      if (end == text.size()) break;
      start = end + 1;
    }
  }
  if (lines.empty()) co_return std::nullopt;
  const std::string request = namingRequest;
  const std::optional<std::string> system = namingInstructions;
  std::int64_t room =
      co_await summarizer::capacity(*engine_, request, system, topicNameParameters(), LLMGenerationTask::summary);
  co_await checkCancelled();
  const std::string all = joined(lines, "\n");
  std::int64_t tokens = co_await summarizer::countTokens(*engine_, all);
  co_await checkCancelled();
  double perCharacter =
      static_cast<double>(tokens) / static_cast<double>(std::max<std::size_t>(unicode::characterCount(all), 1));
  const std::int64_t budget = checkedCount(static_cast<double>(room) * 0.9);
  std::vector<std::string> taken;
  std::int64_t sum = 0;
  for (const auto& line : lines) {
    sum += checkedCeil(perCharacter * static_cast<double>(unicode::characterCount(line) + 1));
    if (sum > budget) break;
    taken.push_back(line);
  }
  if (taken.empty()) co_return std::nullopt;
  co_await checkCancelled();
  std::string reply;
  std::exception_ptr error;
  try {
    std::string p = request;
    std::string context = joined(taken, "\n");
    std::optional<std::string> s = system;
    GenerationParameters g = topicNameParameters();
    reply = co_await collect(std::move(p), std::move(context), std::move(s), std::move(g), LLMGenerationTask::summary,
                             mode);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (stopsTheRun(error)) std::rethrow_exception(error);
    summarizer::log().debug("[Topics] A topic name request failed; using the fallback name");
    co_return std::nullopt;
  }
  co_return acceptedTitle(topicNameAnswer(reply), *said);
}

asio::awaitable<void> MapReduceSummarizer::writeClosingSections(SummaryDocument& document, std::int64_t recordingId,
                                                                std::vector<std::string> actionItems,
                                                                ClosingSpec spec, LLMExecutionMode mode,
                                                                GenerationParameters parameters) {
  if (document.topics().empty()) co_return;
  std::vector<ChunkSummary> summaries;
  for (const auto& section : document.topics()) summaries.push_back({platform::randomUUID(), section.heading, section.body});
  GenerationParameters closingParameters = parameters;
  closingParameters.maxTokens =
      checkedCount(rolling().closingReplyTokenRatio * static_cast<double>(parameters.maxTokens));
  const std::string base = ClosingSections::prompt(spec, "");
  const std::optional<std::string> system = combineInstructions;
  std::int64_t room = co_await summarizer::capacity(*engine_, base, system, closingParameters, LLMGenerationTask::summary);
  co_await checkCancelled();
  std::int64_t actionBudget = checkedCount(rolling().closingActionItemsShare * static_cast<double>(room));
  std::vector<std::string> items = actionItems;
  std::string separator = "\n";
  std::string fitted = co_await carriedText(std::move(items), std::move(separator), actionBudget);
  co_await checkCancelled();

  auto addSection = [&](const std::string& heading, const std::string& text) {
    std::string body = demotingHeadings(ResponseProcessor::formatResponse(text));
    if (body.empty()) return;
    SummaryPart part = SummaryPart::closing({heading, body});
    post(part, recordingId);
    document.add(part);
  };

  std::string combinedPrompt = ClosingSections::prompt(spec, fitted);
  std::vector<ChunkSummary> s1 = summaries;
  GenerationParameters g1 = closingParameters;
  auto answer = co_await askAboutTopics(std::move(combinedPrompt), std::move(s1), LLMGenerationTask::summary, mode,
                                        std::move(g1));
  co_await checkCancelled();
  if (!answer) co_return;
  std::string reply = ResponseProcessor::formatResponse(answer->first);
  if (answer->second) reply = droppingCutOffLine(reply);
  auto parsed = ClosingSections::parse(reply, spec);
  for (const auto& [heading, text] : parsed.sections) addSection(heading, text);

  static const std::map<std::string, std::string> dedicated{
      {"Overview",
       "These are summaries of each topic of one meeting, in order. Write a short overview of the whole meeting in 3 "
       "to 6 bullet points: what it was about and the main threads. Do not invent content."},
      {"Key Decisions",
       "These are summaries of each topic of one meeting, in order. List the decisions the meeting made, one bullet "
       "each, saying who made them where that's clear. Only decisions actually made, not things discussed. If none "
       "were made, write only: None."},
      {"Outcomes & Next Steps",
       "These are summaries of each topic of one meeting, in order. List the outcomes and next steps: who will do "
       "what, and by when where that's said, one bullet each. If there are none, write only: None."},
  };
  for (const auto& heading : parsed.missing) {
    std::string request;
    if (spec.usesStandardHeadings()) {
      request = dedicated.at(heading);
      if (heading == "Outcomes & Next Steps" && !fitted.empty())
        request += "\n\nAction items found in the meeting. Use them for the next steps:\n" + fitted;
    } else {
      request = "These are summaries of each topic of one meeting, in order. Write the \"" + heading +
                "\" section of the meeting's summary in short bullet points. If there is nothing for it, write only: "
                "None. Do not invent content.";
    }
    if (!spec.instructions.empty()) request += "\n\nAlso: " + spec.instructions;
    std::vector<ChunkSummary> s2 = summaries;
    GenerationParameters g2 = parameters;
    auto single = co_await askAboutTopics(std::move(request), std::move(s2), LLMGenerationTask::summary, mode,
                                          std::move(g2));
    co_await checkCancelled();
    if (!single) continue;
    std::string text = ResponseProcessor::formatResponse(single->first);
    if (single->second) text = droppingCutOffLine(text);
    if (unicode::trim(text).empty() || ClosingSections::saysNone(text)) continue;
    addSection(heading, text);
  }
  if (!spec.usesStandardHeadings()) document.orderClosing(spec.headings);
}

asio::awaitable<LongMeetingResult> MapReduceSummarizer::runTopics(
    std::vector<TranscriptChunk> windows, LongMeetingWants wants, std::string summaryQuery,
    std::string actionItemsQuery, GenerationParameters summaryParameters, GenerationParameters actionItemsParameters,
    std::vector<std::string> savedActionItemLines, ActionItemsFailurePolicy actionItemsFailure,
    SummaryBrief summaryBrief, LLMExecutionMode mode, ActionItemsCallback onActionItemsComplete) {
  auto run = runTopicsUnlimited(std::move(windows), wants, std::move(summaryQuery), std::move(actionItemsQuery),
                                std::move(summaryParameters), std::move(actionItemsParameters),
                                std::move(savedActionItemLines), actionItemsFailure, std::move(summaryBrief), mode,
                                std::move(onActionItemsComplete));
  co_return co_await limited(std::move(run));
}

asio::awaitable<LongMeetingResult> MapReduceSummarizer::runTopicsUnlimited(
    std::vector<TranscriptChunk> windows, LongMeetingWants wants, std::string summaryQuery,
    std::string actionItemsQuery, GenerationParameters summaryParameters, GenerationParameters actionItemsParameters,
    std::vector<std::string> savedActionItemLines, ActionItemsFailurePolicy actionItemsFailure,
    SummaryBrief summaryBrief, LLMExecutionMode mode, ActionItemsCallback onActionItemsComplete) {
  const bool wantsSummary = wants.contains(LongMeetingWants::summary);
  const bool wantsActions = wants.contains(LongMeetingWants::actionItems);
  LongMeetingResult result;
  if (windows.empty()) {
    if (wantsSummary) result.summaryMarkdown = std::string();
    co_return result;
  }
  const std::int64_t recordingId = windows.front().recordingId;

  GenerationParameters summaryNotes = co_await notesParameters(summaryParameters);
  GenerationParameters actionNotes = co_await notesParameters(actionItemsParameters);
  std::int64_t summaryRoom = 0, actionRoom = 0;
  {
    std::string q = summaryQuery;
    std::string f = summaryBrief.windowFocus;
    GenerationParameters g = summaryNotes;
    summaryRoom = co_await rollingRoom(std::move(q), std::move(f), std::move(g), LLMGenerationTask::summary);
  }
  {
    std::string q = actionItemsQuery;
    std::string f;
    GenerationParameters g = actionNotes;
    actionRoom = co_await rollingRoom(std::move(q), std::move(f), std::move(g), LLMGenerationTask::actionItems);
  }
  auto budgetsOf = [&](std::int64_t room) {
    std::int64_t carry = checkedCount(static_cast<double>(room) * rolling().carryShare);
    std::int64_t lead = std::min<std::int64_t>(std::max<std::int64_t>(room - carry, 0) / 10,
                                               std::max<std::int64_t>(rolling().maxLeadTokens, 0));
    return std::make_pair(carry, lead);
  };
  const auto [summaryCarry, summaryLead] = budgetsOf(summaryRoom);
  const auto [actionCarry, actionLead] = budgetsOf(actionRoom);
  auto kind = co_await summarizer::backend(*engine_);
  co_await checkCancelled();
  const bool isLocal = SummarizerEngine::isLocal(kind);

  const auto groups = topicGroups(windows);
  const auto n = static_cast<std::int64_t>(groups.size());
  if (wantsSummary) post(SummaryPart::restart(), recordingId);
  if (wantsActions) post(ActionItemsPart::restart(), recordingId);

  SummaryDocument document;
  std::vector<ChunkSummary> allNotes;
  std::vector<std::string> allNoteTexts;
  RepeatFilter repeats;  // of allNoteTexts
  std::exception_ptr firstSkip;
  int summaryUnexplained = 0;
  int actionUnexplained = 0;
  std::vector<std::string> actionTexts;
  ActionItemLines actionLines;  // of actionTexts
  bool actionsActive = wantsActions;
  std::exception_ptr actionsError;

  for (std::int64_t i = 0; i < n; ++i) {
    co_await checkCancelled();
    const auto [lower, upper] = groups[static_cast<std::size_t>(i)];
    // The topic's heading reads only the first and last window's span and the first one's topic,
    // so the slice holds those, not the windows' lines.
    std::vector<TranscriptChunk> slice;
    slice.push_back(spanOf(windows[lower]));
    if (upper - 1 > lower) slice.push_back(spanOf(windows[upper - 1]));
    std::vector<std::string> topicNotes;
    if (wantsSummary) {
      postProgress(recordingId, LLMGenerationTask::summary, Step::topicSummary,
                   static_cast<int>(i + 1), i, n + 1, n);
      for (std::size_t j = lower; j < upper; ++j) {
        co_await checkCancelled();
        std::string lead;
        if (j > 0) lead = co_await leadLinesOf(&windows[j - 1], summaryLead);
        std::string q = summaryQuery;
        std::string f = summaryBrief.windowFocus;
        GenerationParameters g = summaryNotes;
        auto outcomes = co_await readWindowOnce(&windows[j], &allNoteTexts, nullptr, std::move(lead), summaryCarry,
                                                summaryLead, 0, std::move(q), std::move(f), isLocal,
                                                LLMGenerationTask::summary, mode, std::move(g));
        co_await checkCancelled();
        for (auto& outcome : outcomes) {
          if (outcome.summarized) {
            std::string text = repeats.filter(outcome.summary.summary, rolling().repeatSimilarity);
            allNotes.push_back({outcome.summary.chunkId, outcome.summary.timeWindow, text});
            repeats.add(text);
            allNoteTexts.push_back(text);
            if (!text.empty()) topicNotes.push_back(std::move(text));
            summaryUnexplained = 0;
          } else {
            result.skippedTimeWindows.push_back(outcome.timeWindow);
            if (!firstSkip) firstSkip = outcome.error;
            if (outcome.unexplained && ++summaryUnexplained >= 3) std::rethrow_exception(outcome.error);
          }
        }
      }
      std::vector<std::string> said;
      for (std::size_t j = lower; j < upper; ++j)
        for (const auto& line : windows[j].lines)
          if (!line.segmentId || *line.segmentId >= 0) said.push_back(withoutLabel(line.text));
      auto name = co_await nameTopicOf(&topicNotes, &said, mode);
      co_await checkCancelled();
      std::optional<std::string> title = acceptedTitle(name, said);
      if (!title) title = db::TopicTitle::fromNotes(topicNotes, said);
      if (!title) title = acceptedTitle(slice.front().topic, said);
      result.topicNames.push_back(title);
      for (auto& w : slice) w.topic = title;
      if (auto section = topicSection(slice, topicNotes)) {
        SummaryPart part = SummaryPart::topic(*section);
        post(part, recordingId);
        document.add(part);
      }
    }
    if (actionsActive) {
      std::exception_ptr failure;
      try {
        postProgress(recordingId, LLMGenerationTask::actionItems, Step::topicActionItems,
                     static_cast<int>(i + 1), i, n, n);
        const std::size_t before = actionLines.lines().size();
        for (std::size_t j = lower; j < upper; ++j) {
          co_await checkCancelled();
          std::string lead;
          if (j > 0) lead = co_await leadLinesOf(&windows[j - 1], actionLead);
          std::string q = actionItemsQuery;
          std::string f;
          GenerationParameters g = actionNotes;
          auto outcomes = co_await readWindowOnce(&windows[j], &actionTexts, &actionLines, std::move(lead),
                                                  actionCarry, actionLead, 0, std::move(q), std::move(f), isLocal,
                                                  LLMGenerationTask::actionItems, mode, std::move(g));
          co_await checkCancelled();
          for (auto& outcome : outcomes) {
            if (outcome.summarized) {
              actionTexts.push_back(outcome.summary.summary);
              actionLines.add(outcome.summary.summary);
              actionUnexplained = 0;
            } else if (outcome.unexplained && ++actionUnexplained >= 3) {
              std::rethrow_exception(outcome.error);
            }
          }
        }
        const auto& all = actionLines.lines();
        std::vector<std::string> added(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        if (!added.empty())
          if (auto heading = topicHeading(slice)) post(ActionItemsPart::topic(*heading, std::move(added)), recordingId);
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (stopsTheRun(failure) || actionItemsFailure == ActionItemsFailurePolicy::failRun)
          std::rethrow_exception(failure);
        summarizer::log().debug("[Topics] Action items failed, keeping the summary: {}",
                                platform::failure(failure));
        actionsError = failure;
        actionsActive = false;
      }
    }
  }

  if (actionsActive) {
    result.actionItemsText = actionLines.lines().empty()
                                 ? std::nullopt
                                 : std::optional<std::string>(joined(actionLines.lines(), "\n"));
    if (onActionItemsComplete) {
      auto text = result.actionItemsText;
      co_await onActionItemsComplete(std::move(text));
      co_await checkCancelled();
    }
  }
  result.actionItemsFailure = actionsError;
  if (!wantsSummary) {
    result.skippedTimeWindows.clear();
    result.topicNames.clear();
    co_return result;
  }
  if (allNotes.empty() && firstSkip) std::rethrow_exception(firstSkip);
  postProgress(recordingId, LLMGenerationTask::summary, Step::writingClosing, 0, n, n + 1, n);
  std::vector<std::string> closingItems;
  if (wantsActions) {
    if (actionsActive) closingItems = actionLines.lines();
  } else {
    closingItems = savedActionItemLines;
  }
  ClosingSpec spec = summaryBrief.closing;
  GenerationParameters closingNotes = summaryNotes;
  co_await writeClosingSections(document, recordingId, std::move(closingItems), std::move(spec), mode,
                                std::move(closingNotes));
  document.leftOutNote = TranscriptAgent::leftOutNote(result.skippedTimeWindows);
  result.summaryMarkdown = document.markdown();
  co_return result;
}

}  // namespace murmory::ai
