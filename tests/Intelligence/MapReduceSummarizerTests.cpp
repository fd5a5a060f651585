// The summarizer's requests against a scripted engine: halving, retries, the stop rule, the
// cloud map's window, the reduce, the topic scan, window reading, the topic run and the run limit.
#include <gtest/gtest.h>

#include <future>

#include "Intelligence/RAG/AppleFoundationModelBackendError.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"
#include "support/FakeLLMEngine.h"

namespace murmory::ai {
namespace {

using murmory::testing::FakeLLMEngine;
using Reply = FakeLLMEngine::Reply;
using Apple = AppleFoundationModelBackendError;

class SummarizerTest : public ::testing::Test {
 protected:
  asio::io_context context;
  std::shared_ptr<FakeLLMEngine> engine = std::make_shared<FakeLLMEngine>(context.get_executor());
  platform::NotificationCenter center{context.get_executor()};
  std::vector<double> sleeps;
  std::vector<std::string> posted;  // "summary:topic:<heading>", "actions:restart", ...
  platform::ObserverToken summaryToken = center.addObserver(SummaryPart::notificationName, [this](const auto& n) {
    const auto* part = n.template record<SummaryPart>(SummaryPart::userInfoKey);
    static const char* kinds[] = {"topic", "closing", "restart"};
    posted.push_back(std::string("summary:") + kinds[static_cast<int>(part->kind)] +
                     (part->kind == SummaryPart::Kind::restart ? "" : ":" + part->section.heading));
  });
  platform::ObserverToken actionsToken = center.addObserver(ActionItemsPart::notificationName, [this](const auto& n) {
    const auto* part = n.template record<ActionItemsPart>(ActionItemsPart::userInfoKey);
    posted.push_back(part->kind == ActionItemsPart::Kind::restart ? "actions:restart" : "actions:topic:" + part->heading);
  });

  MapReduceSummarizer make(MapReduceSummarizer::Configuration configuration = MapReduceSummarizer::Configuration::standard) {
    return MapReduceSummarizer(
        engine, configuration,
        [this](double seconds) -> asio::awaitable<void> {
          sleeps.push_back(seconds);
          co_return;
        },
        [] { return 0.5; }, &center);
  }

  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    context.restart();
    return future.get();
  }

  static TranscriptChunk chunkOf(int lines, double start = 0, std::int64_t firstId = 0, int width = 12) {
    std::vector<TranscriptChunk::Line> list;
    for (int i = 0; i < lines; ++i) {
      double t = start + i * 10;
      list.push_back({firstId + i, t, t + 10,
                      "[" + TranscriptChunk::formatTime(t) + "] Dana: " + std::string(width, 'a' + i % 26) + "\n"});
    }
    return TranscriptChunk::ofLines("C" + std::to_string(firstId), 1, list, lines * 5);
  }
};

GenerationParameters params(std::int64_t maxTokens = 512) {
  GenerationParameters p;
  p.maxTokens = maxTokens;
  return p;
}

TEST_F(SummarizerTest, ASectionThatNeverFitsEndsAsSixtyFourRequests) {
  engine->window = 0;  // nothing fits
  auto summarizer = make();
  auto result = run(summarizer.mapChunksGeneric({chunkOf(64)}, "q", LLMGenerationTask::summary,
                                                LLMExecutionMode::background, params()));
  EXPECT_EQ(engine->requestCount(), 64u);
  ASSERT_EQ(result.summaries.size(), 64u);
  // Halves in time order: the first starts the section, the last ends it.
  EXPECT_EQ(result.summaries.front().timeWindow.substr(0, 7), "0:00 - ");
  EXPECT_EQ(result.summaries.back().timeWindow.substr(result.summaries.back().timeWindow.size() - 8), " - 10:40");
}

// U: unexplained failure, S: success, R: refusal.
Reply scripted(char c) {
  if (c == 'U') return Reply::failure(LLMError::generationFailed("boom"));
  if (c == 'R') return Reply::failure(Apple::of(Apple::Code::refused));
  return Reply::text("- fine");
}

TEST_F(SummarizerTest, StopRuleCountsUnexplainedFailuresInARow) {
  struct Case {
    std::string script;
    bool stops;
    std::size_t requests;
  };
  for (const Case& c : std::vector<Case>{{"USUU", false, 4}, {"URUU", true, 4}, {"UUUS", true, 3}}) {
    engine = std::make_shared<FakeLLMEngine>(context.get_executor());
    engine->reply = [&](const auto&, std::size_t k) { return scripted(c.script[k]); };
    auto summarizer = make();
    std::vector<TranscriptChunk> chunks;
    for (int i = 0; i < 4; ++i) chunks.push_back(chunkOf(1, i * 100.0, i));
    auto operation = summarizer.mapChunksGeneric(chunks, "q", LLMGenerationTask::summary,
                                                 LLMExecutionMode::background, params());
    if (c.stops) {
      EXPECT_THROW(run(std::move(operation)), LLMError) << c.script;
    } else {
      auto result = run(std::move(operation));
      EXPECT_EQ(result.summaries.size(), 1u);
      EXPECT_EQ(result.skippedTimeWindows.size(), 3u);
    }
    EXPECT_EQ(engine->requestCount(), c.requests) << c.script;
    EXPECT_TRUE(sleeps.empty());  // local backends never wait
  }
}

TEST_F(SummarizerTest, CloudMapKeepsFourInFlightAndTranscriptOrder) {
  engine->backend = SummarizerEngine::BackendKind::openAI;
  engine->latencyTurns = 0;
  std::map<std::string, int> attempts;
  engine->reply = [&](const FakeLLMEngine::Request& r, std::size_t) {
    // Later chunks answer sooner; the third chunk fails twice, then succeeds.
    if (r.context.find("[0:20]") != std::string::npos && attempts["third"]++ < 2)
      return Reply::failure(LLMError::networkError("flaky"));
    Reply reply = Reply::text(r.context.substr(0, 7));
    reply.pieces.insert(reply.pieces.begin(), std::size_t(40 - (r.context[3] - '0') * 3), "");
    return reply;
  };
  auto summarizer = make();
  std::vector<TranscriptChunk> chunks;
  for (int i = 0; i < 10; ++i) chunks.push_back(chunkOf(1, i * 10.0, i));
  auto result = run(summarizer.mapChunksGeneric(chunks, "q", LLMGenerationTask::summary,
                                                LLMExecutionMode::background, params()));
  ASSERT_EQ(result.summaries.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(result.summaries[i].summary, ("[" + TranscriptChunk::formatTime(i * 10.0) + "] ").substr(0, 7));
  EXPECT_LE(engine->maxInFlight(), 4);
  EXPECT_GE(engine->maxInFlight(), 2);
  EXPECT_EQ(engine->requestCount(), 12u);
  EXPECT_EQ(sleeps, (std::vector<double>{0.375, 0.75}));

  // A section that always fails transiently: three attempts, never a fourth.
  engine = std::make_shared<FakeLLMEngine>(context.get_executor());
  engine->backend = SummarizerEngine::BackendKind::gemini;
  engine->reply = [](const auto&, std::size_t) { return Reply::failure(LLMError::networkError("down")); };
  auto failing = make();
  EXPECT_THROW(run(failing.mapChunksGeneric({chunkOf(1)}, "q", LLMGenerationTask::summary,
                                            LLMExecutionMode::background, params())),
               LLMError);
  EXPECT_EQ(engine->requestCount(), 3u);
}

TEST_F(SummarizerTest, CloudMapStartsNothingOnceTheKnownOutcomesEndTheRun) {
  engine->backend = SummarizerEngine::BackendKind::openAI;
  engine->reply = [](const auto&, std::size_t) { return Reply::failure(Apple::of(Apple::Code::generationFailed)); };
  auto summarizer = make();
  std::vector<TranscriptChunk> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back(chunkOf(1, i * 10.0, i));
  EXPECT_THROW(run(summarizer.mapChunksGeneric(chunks, "q", LLMGenerationTask::summary,
                                               LLMExecutionMode::background, params())),
               Apple);
  // Every section is tried 3 times; the run ends once three in a row are known, with at most
  // the three others of the window started.
  EXPECT_LE(engine->requestCount(), 6u * 3u);
  EXPECT_EQ(engine->inFlight(), 0);
}

TEST_F(SummarizerTest, ReduceAtTheDepthCapAtBudgetZeroAndOnRefusals) {
  std::vector<ChunkSummary> two{{"a", "0:00 - 1:00", std::string(400, 'x')}, {"b", "1:00 - 2:00", std::string(400, 'y')}};
  engine->window = 300;  // neither fits with the other, nor in a merge
  auto summarizer = make();
  auto text = run(summarizer.reduceGeneric(two, "q", LLMGenerationTask::summary, LLMExecutionMode::background,
                                           params(100)));
  EXPECT_EQ(text, two[0].summary + "\n\n" + two[1].summary);
  EXPECT_EQ(engine->requestCount(), 0u);

  engine->window = 100000;
  engine->reply = [](const auto&, std::size_t) { return Reply::failure(Apple::of(Apple::Code::guardrailViolation)); };
  EXPECT_EQ(run(summarizer.reduceGeneric(two, "q", LLMGenerationTask::summary, LLMExecutionMode::background,
                                         params())),
            two[0].summary + "\n\n" + two[1].summary);
  EXPECT_THROW(run(summarizer.reduceGeneric(two, "q", LLMGenerationTask::actionItems, LLMExecutionMode::background,
                                            params())),
               Apple);

  // A merge request that leaves no room at all (budget 0): every summary alone, halves, no request.
  const std::string system =
      "You combine meeting section summaries into one cohesive response. Synthesize the information, remove "
      "redundancy, and be well-organized. Respond directly without <think> tags or internal reasoning.";
  const std::string mergePrompt =
      "Merge these section summaries into a single dense section summary.\nPreserve key decisions, topics, action "
      "items, and speaker attributions.\nAvoid repetition. Do not invent content.";
  engine = std::make_shared<FakeLLMEngine>(context.get_executor());
  engine->window = 100 + 32 + engine->counter(system) + engine->counter(mergePrompt) + engine->counter(FakeLLMEngine::header);
  std::vector<ChunkSummary> small;
  for (int i = 0; i < 4; ++i) small.push_back({std::to_string(i), "w", "t" + std::to_string(i) + std::string(40, '.')});
  auto zero = make();
  EXPECT_EQ(run(zero.reduceGeneric(small, "q", LLMGenerationTask::summary, LLMExecutionMode::background, params(100))),
            small[0].summary + "\n\n" + small[1].summary + "\n\n" + small[2].summary + "\n\n" + small[3].summary);
  EXPECT_EQ(engine->requestCount(), 0u);

  // The model reports its window exceeded although the measure said the request fits.
  engine = std::make_shared<FakeLLMEngine>(context.get_executor());
  std::vector<ChunkSummary> four;
  for (int i = 0; i < 4; ++i) four.push_back({std::to_string(i), std::to_string(i) + ":00 - x", "s"});
  engine->reply = [](const FakeLLMEngine::Request&, std::size_t) {
    return Reply::failure(Apple::of(Apple::Code::contextWindowExceeded));
  };
  auto capped = make();
  auto merged = run(capped.reduceGeneric(four, "q", LLMGenerationTask::summary, LLMExecutionMode::background, params()));
  EXPECT_EQ(merged, "s\n\ns\n\ns\n\ns");
}

TEST_F(SummarizerTest, NineScanGroupsSendNothing) {
  std::vector<db::TranscriptSegment> segments;
  for (int i = 0; i < 9; ++i) {
    db::TranscriptSegment s;
    s.id = i;
    s.speaker = "Dana";
    for (int w = 0; w < 10; ++w) s.text += std::string(100, 'w') + " ";
    segments.push_back(s);
  }
  // Room for exactly one scan line per request.
  auto probe = MapReduceSummarizer::topicScanPrompt(9, 9);
  engine->window = 256 + 32 + engine->counter(probe) +
                   engine->counter("You read meeting transcripts and mark where the conversation moves on to a new topic.") +
                   engine->counter(FakeLLMEngine::header) + 256;
  auto summarizer = make();
  auto starts = run(summarizer.findTopicStarts(segments, LLMExecutionMode::background));
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(engine->requestCount(), 0u);
}

TEST_F(SummarizerTest, ReadWindowRereadsWithoutLeadLinesAfterARefusal) {
  engine->reply = [](const auto&, std::size_t) { return Reply::failure(Apple::of(Apple::Code::refused)); };
  auto summarizer = make();
  auto outcomes = run(summarizer.readWindow(chunkOf(3), {}, "[0:00] Bo: before", 100, 50, 0, "", "", true,
                                            LLMGenerationTask::summary, LLMExecutionMode::background, params()));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes[0].summarized);
  EXPECT_FALSE(outcomes[0].unexplained);
  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].prompt.find("How the part before this one ended"), std::string::npos);
  EXPECT_EQ(requests[1].prompt.find("How the part before this one ended"), std::string::npos);

  // Action items: the same failure fails the read after the re-read.
  engine->reply = [](const auto&, std::size_t) { return Reply::failure(LLMError::generationFailed("x")); };
  EXPECT_THROW(run(summarizer.readWindow(chunkOf(3), {}, "lead", 100, 50, 0, "q", "", true,
                                         LLMGenerationTask::actionItems, LLMExecutionMode::background, params())),
               LLMError);
}

TEST_F(SummarizerTest, ReadWindowReadsACutOffReplyInHalves) {
  // A reply of 100 tokens against a 100-token limit is cut off; halves' replies are short.
  engine->reply = [](const FakeLLMEngine::Request&, std::size_t k) {
    if (k == 0) return Reply::text("- complete line.\n- cut off mid" + std::string(400, 'z'));
    return Reply::text("- half " + std::to_string(k) + ".");
  };
  auto summarizer = make();
  auto outcomes = run(summarizer.readWindow(chunkOf(4), {"earlier note"}, "", 1000, 50, 0, "", "", true,
                                            LLMGenerationTask::summary, LLMExecutionMode::background, params(100)));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].summary.summary, "- half 1.");
  EXPECT_EQ(outcomes[1].summary.summary, "- half 2.");
  auto requests = engine->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].prompt.find("earlier note\n\n- half 1."), std::string::npos);
  EXPECT_NE(requests[2].prompt.find("How the part before this one ended"), std::string::npos);
}

std::vector<TranscriptChunk> windowsOf(std::vector<std::int64_t> topics) {
  std::vector<TranscriptChunk> windows;
  for (std::size_t i = 0; i < topics.size(); ++i) {
    auto w = [&] {
      std::vector<TranscriptChunk::Line> lines;
      for (int j = 0; j < 3; ++j) {
        double t = static_cast<double>(i * 300 + j * 100);
        lines.push_back({static_cast<std::int64_t>(i * 3 + j), t, t + 100,
                         "[" + TranscriptChunk::formatTime(t) + "] Dana: we talk about item " + std::to_string(i) + "\n"});
      }
      return TranscriptChunk::ofLines("W" + std::to_string(i), 42, lines, 30);
    }();
    w.topicIndex = topics[i];
    windows.push_back(std::move(w));
  }
  return windows;
}

Reply topicRunReply(const FakeLLMEngine::Request& r, std::size_t) {
  static const char* notes[] = {"budget spreadsheet totals reviewed carefully by finance",
                                "hiring pipeline candidates interviews scheduled next month",
                                "launch campaign videos website copy approved",
                                "support backlog tickets triaged weekly rotation agreed"};
  auto at = r.context.find("item ");
  int item = at == std::string::npos ? 0 : r.context[at + 5] - '0';
  if (r.task == LLMGenerationTask::actionItems) return Reply::text("- Dana: follow up on item " + std::to_string(item));
  if (r.systemPrompt && r.systemPrompt->rfind("You name the parts", 0) == 0) return Reply::text("Budget planning review");
  if (r.prompt.rfind("These are summaries", 0) == 0)
    return Reply::text("## Overview\n- overall\n## Key Decisions\nNone.\n## Outcomes & Next Steps\n- next");
  return Reply::text(std::string("- ") + notes[item % 4]);
}

TEST_F(SummarizerTest, TwoTopicRunPostsItsPartsInOrder) {
  engine->reply = topicRunReply;
  auto summarizer = make();
  std::optional<std::string> completed;
  auto result = run(summarizer.runTopics(
      windowsOf({0, 0, 1}), {LongMeetingWants::summary, LongMeetingWants::actionItems}, "summary", "actions",
      params(), params(), {}, ActionItemsFailurePolicy::failRun, SummaryBrief::standard(),
      LLMExecutionMode::background, [&](std::optional<std::string> text) -> asio::awaitable<void> {
        completed = text;
        co_return;
      }));
  EXPECT_EQ(posted, (std::vector<std::string>{
                        "summary:restart", "actions:restart", "summary:topic:0:00 - 10:00 \u00B7 Budget planning review",
                        "actions:topic:0:00 - 10:00 \u00B7 Budget planning review",
                        "summary:topic:10:00 - 15:00 \u00B7 Budget planning review",
                        "actions:topic:10:00 - 15:00 \u00B7 Budget planning review", "summary:closing:Overview",
                        "summary:closing:Outcomes & Next Steps"}));
  ASSERT_TRUE(result.summaryMarkdown);
  EXPECT_TRUE(platform::unicode::isValidUtf8(*result.summaryMarkdown));
  auto document = SummaryDocument::parse(*result.summaryMarkdown, false);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->topics().size(), 2u);
  EXPECT_EQ(result.topicNames.size(), 2u);
  EXPECT_EQ(completed, "- Dana: follow up on item 0\n- Dana: follow up on item 1\n- Dana: follow up on item 2");
  EXPECT_EQ(result.actionItemsText, completed);
}

TEST_F(SummarizerTest, ActionItemFailureInTopicTwoOfFour) {
  for (auto policy : {ActionItemsFailurePolicy::keepSummary, ActionItemsFailurePolicy::failRun}) {
    engine = std::make_shared<FakeLLMEngine>(context.get_executor());
    engine->reply = [](const FakeLLMEngine::Request& r, std::size_t k) {
      if (r.task == LLMGenerationTask::actionItems && r.context.find("item 1") != std::string::npos)
        return Reply::failure(LLMError::generationFailed("no"));
      return topicRunReply(r, k);
    };
    posted.clear();
    auto summarizer = make();
    bool called = false;
    auto operation = summarizer.runTopics(
        windowsOf({0, 1, 2, 3}), {LongMeetingWants::summary, LongMeetingWants::actionItems}, "s", "a", params(),
        params(), {}, policy, SummaryBrief::standard(), LLMExecutionMode::background,
        [&](std::optional<std::string>) -> asio::awaitable<void> {
          called = true;
          co_return;
        });
    if (policy == ActionItemsFailurePolicy::failRun) {
      EXPECT_THROW(run(std::move(operation)), LLMError);
      continue;
    }
    auto result = run(std::move(operation));
    EXPECT_FALSE(called);
    EXPECT_FALSE(result.actionItemsText);
    EXPECT_TRUE(result.actionItemsFailure);
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(), [](const std::string& p) { return p.rfind("actions:topic", 0) == 0; }),
              1);
    EXPECT_EQ(std::count_if(posted.begin(), posted.end(), [](const std::string& p) { return p.rfind("summary:topic", 0) == 0; }),
              4);
    // The closing request carries no action items.
    for (const auto& r : engine->requests())
      EXPECT_EQ(r.prompt.find("Action items found in the meeting"), std::string::npos);
  }
}

TEST_F(SummarizerTest, AHungStreamEndsAtTheRunLimit) {
  engine->reply = [](const FakeLLMEngine::Request& r, std::size_t k) {
    if (k == 1) return Reply::hung();
    return topicRunReply(r, k);
  };
  auto configuration = MapReduceSummarizer::Configuration::standard;
  configuration.runLimit = std::chrono::milliseconds(200);
  auto summarizer = make(configuration);
  try {
    run(summarizer.runTopics(windowsOf({0, 1}), LongMeetingWants::summary, "s", "a", params(), params(), {},
                             ActionItemsFailurePolicy::failRun, SummaryBrief::standard(), LLMExecutionMode::background,
                             {}));
    FAIL() << "the run should have been stopped";
  } catch (const SummarizationError& e) {
    EXPECT_EQ(e.code(), SummarizationErrorCode::runTimedOut);
  }
  EXPECT_EQ(engine->inFlight(), 0);
  EXPECT_EQ(posted.front(), "summary:restart");
}

TEST_F(SummarizerTest, BadNumbersNeverCrash) {
  auto summarizer = make();
  EXPECT_THROW(run(summarizer.makeChunks({}, 1, std::string(200000, 'q'), params(), LLMGenerationTask::summary)),
               SummarizationError);
  std::vector<db::TranscriptSegment> segments(3);
  segments[0].startTime = std::nan("");
  segments[1].startTime = 1e300;
  segments[2].startTime = -1e300;
  for (auto& s : segments) s.text = "x";
  auto chunks = run(summarizer.makeChunks(segments, 1, "q", params(), LLMGenerationTask::summary));
  EXPECT_EQ(chunks.size(), 1u);
  auto configuration = MapReduceSummarizer::Configuration::standard;
  configuration.rolling.carryShare = std::nan("");
  configuration.rolling.minimumTopicShare = 1e300;
  configuration.packingShare = std::numeric_limits<double>::infinity();
  auto odd = make(configuration);
  auto budgets = run(odd.rollingBudgets("q", "", params(), LLMGenerationTask::summary));
  EXPECT_EQ(budgets.carry, 0);
  EXPECT_GE(budgets.window, 0);
  EXPECT_TRUE(run(odd.carriedText({"\U0001F44D\U0001F3FD\U0001F44D\U0001F3FD"}, "\n", 1)).size() <= 8);
}

}  // namespace
}  // namespace murmory::ai
