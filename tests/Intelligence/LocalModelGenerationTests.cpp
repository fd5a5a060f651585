// The engine's local backend on the real runtime: a tiny random-weight model written by the
// runtime tests' fixture (these tests run after it under ctest).
#include <gtest/gtest.h>

#include <filesystem>

#include "GenerationFakes.h"
#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/SummaryDocument.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Runtime/LanguageModel.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

using testing::EngineFixture;

std::shared_ptr<platform::LanguageModel> tinyModel(std::uint32_t contextLength = 8192) {
  const auto file = std::filesystem::path(MURMORY_BINARY_DIR) / "tests/PlatformRuntime/models/tiny-llama.gguf";
  if (!std::filesystem::exists(file)) {
    ADD_FAILURE() << file << " is missing: run these tests through ctest, which writes the tiny models first";
    return nullptr;
  }
  auto configuration = platform::LanguageModelConfiguration::standard;
  configuration.threads = 2;
  configuration.contextLength = contextLength;
  return platform::loadLlamaLanguageModel(file, configuration);
}

GenerationParameters greedy(std::int64_t maxTokens, std::vector<std::string> stops = {}) {
  return GenerationParameters{maxTokens, 0.0f, 1.0f, std::move(stops), false};
}

TEST(LLMEngineTinyModelTest, GreedyTextStopsWhereTheCallerAsks) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  EngineFixture f;
  f.run(f.engine->setMLXBackend(model));
  const auto whole = f.stream("Name the meeting.", greedy(32), {}, "", "sys");
  ASSERT_FALSE(whole.error) << testing::describe(whole.error);
  const std::string text = whole.joined();
  ASSERT_GE(text.size(), 8u) << "the tiny model wrote too little to cut: " << text;
  // The same request again gives the same text: nothing is kept between requests.
  EXPECT_EQ(f.stream("Name the meeting.", greedy(32), {}, "", "sys").joined(), text);

  // A stop string from the middle of that text: what arrives is a prefix of the text that ends
  // before the stop string does (a stop begun in an earlier piece leaves that piece shown).
  const std::string stop = text.substr(text.size() / 2, 2);
  const auto cut = f.stream("Name the meeting.", greedy(32, {"\x01never", stop}), {}, "", "sys");
  ASSERT_FALSE(cut.error) << testing::describe(cut.error);
  const std::string shown = cut.joined();
  EXPECT_EQ(shown.find(stop), std::string::npos);
  EXPECT_EQ(text.compare(0, shown.size(), shown), 0) << shown << " | " << text;
  EXPECT_LT(shown.size(), text.find(stop) + stop.size());
}

TEST(LLMEngineTinyModelTest, APromptLongerThanTheWindowIsRefusedBeforeDecoding) {
  auto model = tinyModel(64);
  ASSERT_TRUE(model);
  EngineFixture f;
  f.run(f.engine->setMLXBackend(model));
  std::string prompt;
  for (int i = 0; i < 100; ++i) prompt += "budget review ";
  const auto result = f.stream(prompt, greedy(8));
  EXPECT_TRUE(result.pieces.empty());
  EXPECT_TRUE(LLMEngine::isContextWindowExceeded(result.error)) << testing::describe(result.error);
  // The model is still usable: a short request fits.
  const auto fits = f.stream("Hi", greedy(4), {}, "", "");
  EXPECT_FALSE(fits.error) << testing::describe(fits.error);
}

TEST(LLMEngineTinyModelTest, LocalCountsUseTheModelsTokenizer) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  EngineFixture f;
  f.run(f.engine->setMLXBackend(model));
  const std::string text = "The budget review moved to Friday.";
  EXPECT_EQ(f.run(f.engine->tokenCount(text)), static_cast<std::int64_t>(model->countTokens(text)));
}

// The long-meeting road on the real local backend, with windows small enough for a quick run:
// plumbing only (random weights write nonsense), so what is checked is that every request fits the
// model, the parts arrive in order and the text is valid.
TEST(LLMEngineTinyModelTest, ALongMeetingIsReadWindowByWindowThroughTheLocalModel) {
  auto model = tinyModel();
  ASSERT_TRUE(model);
  EngineFixture f;
  f.run(f.engine->setMLXBackend(model));
  platform::NotificationCenter center{f.context.get_executor()};
  std::vector<SummaryPart::Kind> posted;
  auto token = center.addObserver(SummaryPart::notificationName, [&](const auto& n) {
    posted.push_back(n.template record<SummaryPart>(SummaryPart::userInfoKey)->kind);
  });
  auto configuration = MapReduceSummarizer::Configuration::standard;
  configuration.rolling.maxWindowTokens = 400;
  configuration.rolling.hostedNotesTokens = 64;
  MapReduceSummarizer summarizer(makeSummarizerEngine(f.engine), configuration, {}, {}, &center);

  std::vector<db::TranscriptSegment> segments(60);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    auto& s = segments[i];
    s.id = static_cast<std::int64_t>(i + 1);
    s.startTime = 20.0 * static_cast<double>(i);
    s.endTime = s.startTime + 18;
    s.speaker = i % 2 ? "Ben" : "Ana";
    s.text = "Item " + std::to_string(i) + " of the plan: the budget, the venue and the printer.";
  }
  const auto windows = f.run(summarizer.makeRollingWindows(segments, 7, "Summarize the meeting.", "", greedy(12),
                                                           LLMGenerationTask::summary, LLMExecutionMode::background));
  ASSERT_GT(windows.size(), 1u);
  const auto result =
      f.run(summarizer.runTopics(windows, {LongMeetingWants::summary}, "Summarize the meeting.", "", greedy(12),
                                 greedy(12), {}, ActionItemsFailurePolicy::keepSummary, SummaryBrief::standard(),
                                 LLMExecutionMode::background, {}));
  // A request the model could not hold would have been left out and named here.
  EXPECT_TRUE(result.skippedTimeWindows.empty());
  ASSERT_TRUE(result.summaryMarkdown);
  EXPECT_TRUE(platform::unicode::isValidUtf8(*result.summaryMarkdown));
  f.context.restart();
  f.context.poll();
  ASSERT_FALSE(posted.empty());
  EXPECT_EQ(posted.front(), SummaryPart::Kind::restart);
  EXPECT_EQ(std::count(posted.begin(), posted.end(), SummaryPart::Kind::restart), 1);
  const auto firstClosing = std::find(posted.begin(), posted.end(), SummaryPart::Kind::closing);
  EXPECT_EQ(std::find(firstClosing, posted.end(), SummaryPart::Kind::topic), posted.end()) << "topics before closings";
  EXPECT_NE(std::find(posted.begin(), posted.end(), SummaryPart::Kind::topic), posted.end());
}

}  // namespace
}  // namespace murmory::ai
