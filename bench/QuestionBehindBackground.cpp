// A person's question on the local model while background generation runs (the launch's
// summaries, titles, key details): the delay to the question's first piece, beside the same
// question alone, and beside the question queued as one more background request (the order the
// model's single thread kept before a person's request went first: behind every request queued).
//
// Through the engine's stream on the tests' tiny random GGUF (tiny-llama.gguf, greedy, bench
// threads). Background: two generations of 256 tokens at once, started again as each ends, so one
// runs and one waits whenever the question comes. Expected: the question waits for the running
// generation only (about half of one on average), not for those waiting too.
// Last measured (32 cores shared with other builds, load 20): alone 1.2 ms; behind background
// 8.7 ms (worst 20 ms); queued as background, the old order, 32.8 ms (worst 35 ms), with each
// background request taking about 33 ms.
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "BenchModels.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Platform/Runtime/LanguageModel.h"

namespace {

using namespace murmory::ai;
using Clock = std::chrono::steady_clock;

constexpr int kBackgroundTokens = 256;
constexpr int kBackgroundAtOnce = 2;

std::shared_ptr<localmodel::LanguageModel> benchModel() {
  static std::shared_ptr<localmodel::LanguageModel> model = []() -> std::shared_ptr<localmodel::LanguageModel> {
    const auto folder = murmory::bench::tinyModelsFolder();
    if (folder.empty()) return nullptr;
    const auto file = folder / "tiny-llama.gguf";
    auto configuration = murmory::platform::LanguageModelConfiguration::standard;
    configuration.threads = murmory::bench::benchThreads();
    return murmory::platform::loadLlamaLanguageModel(file, configuration);
  }();
  return model;
}

// An engine over the model on a loop of its own thread, with background generations kept running.
class Workload {
 public:
  Workload(std::shared_ptr<localmodel::LanguageModel> model, bool background) {
    LLMEngine::Dependencies dependencies;
    dependencies.executor = context_.get_executor();
    dependencies.userIdentity = [] { return std::optional<UserIdentity>(); };
    dependencies.onCloudSessionRejected = [](std::string) -> asio::awaitable<void> { co_return; };
    engine_ = LLMEngine::create(std::move(dependencies));
    runner_ = std::thread([this] { context_.run(); });
    std::promise<void> installed;
    asio::co_spawn(context_, engine_->setMLXBackend(std::move(model)), [&](std::exception_ptr) { installed.set_value(); });
    installed.get_future().wait();
    if (!background) return;
    for (int i = 0; i < kBackgroundAtOnce; ++i) asio::co_spawn(context_, keepSummarizing(), asio::detached);
    // The question comes once the background is under way.
    while (started_.load() < kBackgroundAtOnce) std::this_thread::yield();
  }
  ~Workload() {
    stopping_ = true;
    guard_.reset();
    runner_.join();
  }

  // Seconds from asking to the first piece of the answer.
  double firstPieceDelay(LLMExecutionMode mode) {
    std::promise<double> delay;
    auto ask = [&]() -> asio::awaitable<void> {
      const auto asked = Clock::now();
      GenerationParameters parameters{16, 0.0f, 1.0f, {}, false};
      auto stream = engine_->generateStream("When is the launch?", "", std::string(), {}, parameters,
                                            LLMGenerationTask::chat, mode);
      co_await stream.next();
      delay.set_value(std::chrono::duration<double>(Clock::now() - asked).count());
      // Dropping the stream stops the answer: only its first piece is measured.
    };
    asio::co_spawn(context_, ask(), asio::detached);
    return delay.get_future().get();
  }

 private:
  asio::awaitable<void> keepSummarizing() {
    GenerationParameters parameters{kBackgroundTokens, 0.0f, 1.0f, {}, false};
    ++started_;
    while (!stopping_) {
      const auto began = Clock::now();
      auto stream = engine_->generateStream("Summarize the meeting.", "", std::string(), {}, parameters,
                                            LLMGenerationTask::summary, LLMExecutionMode::background);
      int pieces = 0;
      while (co_await stream.next()) ++pieces;
      backgroundSeconds_ += std::chrono::duration<double>(Clock::now() - began).count();
      backgroundPieces_ += pieces;
      ++backgroundDone_;
    }
  }

 public:
  // Background generations finished, their pieces, and the seconds each took from its request.
  int backgroundDone() const { return backgroundDone_; }
  int backgroundPieces() const { return backgroundPieces_; }
  double backgroundSeconds() const { return backgroundSeconds_; }

 private:
  std::atomic<int> backgroundDone_{0};
  std::atomic<int> backgroundPieces_{0};
  std::atomic<double> backgroundSeconds_{0};

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(context_);
  std::shared_ptr<LLMEngine> engine_;
  std::thread runner_;
  std::atomic<int> started_{0};
  std::atomic<bool> stopping_{false};
};

void measure(benchmark::State& state, bool background, LLMExecutionMode mode) {
  auto model = benchModel();
  if (!model) return state.SkipWithError("no benchmark model");
  Workload workload(model, background);
  double total = 0;
  double worst = 0;
  for (auto _ : state) {
    const double delay = workload.firstPieceDelay(mode);
    state.SetIterationTime(delay);
    total += delay;
    worst = std::max(worst, delay);
  }
  state.counters["first_piece_ms"] = total * 1000 / static_cast<double>(state.iterations());
  state.counters["worst_ms"] = worst * 1000;
  if (const int done = workload.backgroundDone(); done > 0) {
    state.counters["background_request_ms"] = workload.backgroundSeconds() * 1000 / done;
    state.counters["background_pieces"] = static_cast<double>(workload.backgroundPieces()) / done;
  }
}

void QuestionAlone(benchmark::State& state) { measure(state, false, LLMExecutionMode::interactive); }
void QuestionBehindBackground(benchmark::State& state) { measure(state, true, LLMExecutionMode::interactive); }
void QuestionQueuedAsBackground(benchmark::State& state) { measure(state, true, LLMExecutionMode::background); }

BENCHMARK(QuestionAlone)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(QuestionBehindBackground)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(QuestionQueuedAsBackground)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace
