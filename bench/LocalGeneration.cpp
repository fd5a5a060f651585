// Local generation through the engine's stream with the response cleaner on every piece, against
// the local model alone, with the same model, prompt and settings. The model here costs a fixed
// amount of CPU per token, so the difference between the two is what the engine, its stream and the
// cleaner add per token (mostly waking the consumer's thread for each piece).
//
// The same pair runs on the random ~150M-parameter GGUF that make_tiny_models --bench writes
// (greedy, 128 tokens, 8 threads), the model alone continuing the very prompt the engine formats.
// Target: the engine at least 0.95x the model alone. Both sides' generations run on the same
// compute thread of the process's thread budget, whichever thread asks for them (the bench's main
// thread, the engine's model thread): before, each asking thread kept an OpenMP team of its own,
// and with two teams of 8 on 8 cores the runtime stopped spinning at its barriers (0.28x).
// Last measured, pinned to 8 cores (taskset -c 8-15, --benchmark_repetitions=6, interleaved):
// 176.9 against 179.1 tokens/s (0.99x).
#include <benchmark/benchmark.h>

#include <asio.hpp>

#include <cstdint>
#include <string>

#include "BenchModels.h"
#include "ForwardingLanguageModel.h"
#include "Intelligence/RAG/LLMEngine.h"
#include "Intelligence/RAG/ResponseProcessor.h"
#include "Platform/Runtime/LanguageModel.h"

namespace {

using namespace murmory::ai;

constexpr int kTokens = 256;

// Burns about the given work per token, then hands out a short word.
class CostlyModel : public localmodel::LanguageModel {
 public:
  explicit CostlyModel(std::int64_t work) : work_(work) {}
  std::string architecture() const override { return "bench"; }
  std::uint32_t contextLength() const override { return 8192; }
  int vocabularySize() const override { return 256; }
  std::vector<localmodel::Token> tokenize(std::string_view text, bool, bool) const override {
    return std::vector<localmodel::Token>(text.begin(), text.end());
  }
  std::size_t countTokens(std::string_view text) const override { return text.size(); }
  std::string detokenize(std::span<const localmodel::Token>, bool) const override { return ""; }
  std::vector<localmodel::Token> endOfGenerationTokens() const override { return {}; }
  std::optional<localmodel::Token> endOfSequenceToken() const override { return std::nullopt; }
  std::string applyChatTemplate(const std::vector<localmodel::ChatMessage>& messages, bool) const override {
    return messages.empty() ? std::string() : messages[0].content;
  }
  localmodel::GenerationResult generate(std::string_view, const localmodel::SamplingParameters& parameters,
                                        const PieceHandler& onPiece, std::stop_token stop) override {
    static const char* words[] = {" the", " budget", " review", " moved", " to", " Friday", ".", "\n"};
    localmodel::GenerationResult result;
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < parameters.maxTokens && !stop.stop_requested(); ++i) {
      for (std::int64_t k = 0; k < work_; ++k) {  // the token's compute
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
      }
      benchmark::DoNotOptimize(state);
      ++result.generatedTokens;
      if (!onPiece(words[(state >> 3) % 8])) break;
    }
    return result;
  }

 private:
  std::int64_t work_;
};

const std::string kPrompt = "Summarize the meeting.";

void runModelAlone(benchmark::State& state, localmodel::LanguageModel& model, int maxTokens,
                   const std::string& prompt = kPrompt, localmodel::SamplingParameters sampling = {}) {
  sampling.maxTokens = maxTokens;
  std::int64_t tokens = 0;
  for (auto _ : state) {
    std::string text;
    tokens += model.generate(prompt, sampling, [&](std::string_view piece) {
                       text += piece;
                       return true;
                     }).generatedTokens;
    benchmark::DoNotOptimize(text);
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}

// An engine on `context` whose local backend is `model`, ready to generate.
std::shared_ptr<LLMEngine> engineOver(asio::io_context& context, std::shared_ptr<localmodel::LanguageModel> model) {
  LLMEngine::Dependencies dependencies;
  dependencies.executor = context.get_executor();
  dependencies.userIdentity = [] { return std::optional<UserIdentity>(); };
  dependencies.onCloudSessionRejected = [](std::string) -> asio::awaitable<void> { co_return; };
  auto engine = LLMEngine::create(std::move(dependencies));
  asio::co_spawn(context, engine->setMLXBackend(std::move(model)), asio::detached);
  context.run();
  context.restart();
  return engine;
}

void runEngineWithCleaner(benchmark::State& state, std::shared_ptr<localmodel::LanguageModel> model, int maxTokens) {
  asio::io_context context;
  auto engine = engineOver(context, std::move(model));
  GenerationParameters parameters{maxTokens, 0.0f, 1.0f, {}, false};
  std::int64_t pieces = 0;
  for (auto _ : state) {
    auto consume = [&]() -> asio::awaitable<void> {
      ResponseProcessor processor;
      std::string text;
      auto stream = engine->generateStream(kPrompt, "", std::string(), {}, parameters, LLMGenerationTask::summary,
                                           LLMExecutionMode::interactive);
      while (auto piece = co_await stream.next()) {
        ++pieces;
        text += processor.processToken(*piece).displayToken;
      }
      text += processor.flush().displayToken;
      benchmark::DoNotOptimize(text);
    };
    asio::co_spawn(context, consume(), asio::detached);
    context.run();
    context.restart();
  }
  state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kIsRate);
}

void ModelAlone(benchmark::State& state) {
  CostlyModel model(state.range(0));
  runModelAlone(state, model, kTokens);
}
void EngineWithCleaner(benchmark::State& state) {
  runEngineWithCleaner(state, std::make_shared<CostlyModel>(state.range(0)), kTokens);
}

std::shared_ptr<localmodel::LanguageModel> randomModel() {
  static std::shared_ptr<localmodel::LanguageModel> model = []() -> std::shared_ptr<localmodel::LanguageModel> {
    const auto file = murmory::bench::benchModel("bench-llama.gguf");
    if (file.empty()) return nullptr;
    auto configuration = murmory::platform::LanguageModelConfiguration::standard;
    configuration.threads = murmory::bench::benchThreads();
    return murmory::platform::loadLlamaLanguageModel(file, configuration);
  }();
  return model;
}
// Forwards to a model and keeps the last prompt it was asked to continue.
class PromptKeeper : public murmory::bench::ForwardingLanguageModel {
 public:
  using ForwardingLanguageModel::ForwardingLanguageModel;
  localmodel::GenerationResult generate(std::string_view prompt, const localmodel::SamplingParameters& parameters,
                                        const PieceHandler& onPiece, std::stop_token stop) override {
    prompt_ = std::string(prompt);
    parameters_ = parameters;
    return inner_->generate(prompt, parameters, onPiece, stop);
  }
  const std::string& prompt() const { return prompt_; }
  const localmodel::SamplingParameters& parameters() const { return parameters_; }

 private:
  std::string prompt_;
  localmodel::SamplingParameters parameters_;
};

// The text and settings the engine hands the model for the benchmark's request (chat template,
// instructions): the model alone continues the same text, so both sides do the same work.
struct EngineRequest {
  std::string prompt;
  localmodel::SamplingParameters sampling;
};
const EngineRequest& engineRequest() {
  static const EngineRequest request = [] {
    auto keeper = std::make_shared<PromptKeeper>(randomModel());
    asio::io_context context;
    auto engine = engineOver(context, keeper);
    GenerationParameters parameters{1, 0.0f, 1.0f, {}, false};
    auto consume = [&]() -> asio::awaitable<void> {
      auto stream = engine->generateStream(kPrompt, "", std::string(), {}, parameters, LLMGenerationTask::summary,
                                           LLMExecutionMode::interactive);
      while (auto piece = co_await stream.next()) {
      }
    };
    asio::co_spawn(context, consume(), asio::detached);
    context.run();
    return EngineRequest{keeper->prompt(), keeper->parameters()};
  }();
  return request;
}

void RandomModelAlone(benchmark::State& state) {
  auto model = randomModel();
  if (!model) return state.SkipWithError("no benchmark model");
  runModelAlone(state, *model, 128, engineRequest().prompt, engineRequest().sampling);
}
void RandomModelThroughEngine(benchmark::State& state) {
  auto model = randomModel();
  if (!model) return state.SkipWithError("no benchmark model");
  runEngineWithCleaner(state, model, 128);
}
BENCHMARK(RandomModelAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(RandomModelThroughEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The argument is the work per token: about 35 us (a very small model) and about 350 us.
BENCHMARK(ModelAlone)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(EngineWithCleaner)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
