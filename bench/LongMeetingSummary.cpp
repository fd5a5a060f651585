// Chunking, prompt assembly and reduce bookkeeping of the long-meeting summarizer on seeded
// transcripts of 1 h, 3 h and 10 h (10,000, 30,000 and 100,000 segments), against a zero-latency
// scripted engine with an 8,192-token window. The anchor builds the transcript text once and
// counts its characters: the least any of these passes must do.
#include <benchmark/benchmark.h>

#include <random>

#include "Intelligence/RAG/MapReduceSummarizer.h"
#include "Intelligence/RAG/TranscriptChunker.h"
#include "Intelligence/SummaryTemplates/SummaryBrief.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Unicode.h"
#include "support/FakeLLMEngine.h"

namespace {

using namespace murmory;

std::vector<db::TranscriptSegment> transcript(std::int64_t count) {
  static const char* words[] = {"budget", "launch", "we", "should", "review", "the", "plan", "next", "week", "team",
                                "customer", "ship", "date", "agreed", "follow", "up", "on", "it", "and", "then"};
  std::mt19937 random(42);
  std::vector<db::TranscriptSegment> segments;
  segments.reserve(static_cast<std::size_t>(count));
  double t = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    db::TranscriptSegment s;
    s.id = i;
    s.startTime = t;
    t += 0.36;
    s.endTime = t;
    s.speaker = "Speaker " + std::to_string(random() % 4 + 1);
    int n = 4 + static_cast<int>(random() % 12);
    for (int w = 0; w < n; ++w) s.text += std::string(w ? " " : "") + words[random() % 20];
    segments.push_back(std::move(s));
  }
  return segments;
}

struct Fixture {
  asio::io_context context;
  std::shared_ptr<testing::FakeLLMEngine> engine = std::make_shared<testing::FakeLLMEngine>(context.get_executor());
  platform::NotificationCenter center{context.get_executor()};
  ai::MapReduceSummarizer summarizer{engine, ai::MapReduceSummarizer::Configuration::standard,
                                     [](double) -> asio::awaitable<void> { co_return; }, [] { return 0.5; }, &center};
  Fixture() {
    engine->window = 8192;
    engine->latencyTurns = 0;
  }
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    context.run();
    context.restart();
    return future.get();
  }
};

ai::GenerationParameters parameters() {
  ai::GenerationParameters p;
  p.maxTokens = 512;
  return p;
}

void BM_Anchor(benchmark::State& state) {
  auto segments = transcript(state.range(0));
  for (auto _ : state) {
    std::string text;
    for (const auto& s : segments) text += ai::TranscriptChunker::line(s);
    benchmark::DoNotOptimize(platform::unicode::characterCount(text));
  }
}

void BM_MakeChunks(benchmark::State& state) {
  auto segments = transcript(state.range(0));
  Fixture f;
  for (auto _ : state)
    benchmark::DoNotOptimize(f.run(f.summarizer.makeChunks(segments, 1, "q", parameters(), ai::LLMGenerationTask::summary)));
}

void BM_MapAndReduce(benchmark::State& state) {
  auto segments = transcript(state.range(0));
  Fixture f;
  auto chunks = f.run(f.summarizer.makeChunks(segments, 1, "q", parameters(), ai::LLMGenerationTask::summary));
  for (auto _ : state) {
    auto map = f.run(f.summarizer.mapChunksGeneric(chunks, "q", ai::LLMGenerationTask::summary,
                                                   ai::LLMExecutionMode::background, parameters()));
    benchmark::DoNotOptimize(f.run(f.summarizer.reduceGeneric(map.summaries, "q", ai::LLMGenerationTask::summary,
                                                              ai::LLMExecutionMode::background, parameters())));
  }
}

void BM_RollingWindowsAndTopicRun(benchmark::State& state) {
  auto segments = transcript(state.range(0));
  Fixture f;
  ai::LongMeetingWants both{ai::LongMeetingWants::summary, ai::LongMeetingWants::actionItems};
  for (auto _ : state) {
    auto windows = f.run(f.summarizer.makeRollingWindows(segments, 1, "q", "", parameters(),
                                                         ai::LLMGenerationTask::summary,
                                                         ai::LLMExecutionMode::background));
    benchmark::DoNotOptimize(f.run(f.summarizer.runTopics(
        windows, both, "s", "a", parameters(), parameters(), {}, ai::ActionItemsFailurePolicy::keepSummary,
        ai::SummaryBrief::standard(), ai::LLMExecutionMode::background, {})));
  }
}

}  // namespace

BENCHMARK(BM_Anchor)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MakeChunks)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapAndReduce)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RollingWindowsAndTopicRun)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
