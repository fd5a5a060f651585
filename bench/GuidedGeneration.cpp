// Guided generation through the stand-in for the system's on-device model (its answer decoded
// under the grammar of the action items' schema) against unconstrained generation of the same
// number of tokens through the same stand-in, on the random ~150M-parameter GGUF that
// make_tiny_models --bench writes, greedy, with the same threads. Target: guided at least 0.8x the
// tokens per second of unconstrained. Random weights prefer tokens the grammar forbids far more
// often than a trained model does, so this is the grammar's worst case.
//   taskset -c 8-15 bench_GuidedGeneration --benchmark_repetitions=6 --benchmark_enable_random_interleaving=true
// Last measured (cores 8-15, a busy shared machine, medians): action items 78.1 against 74.2
// tokens/s (1.05x), title 137.3 against 137.6 (1.00x).
#include <benchmark/benchmark.h>

#include <atomic>

#include "BenchModels.h"
#include "ForwardingLanguageModel.h"
#include "Intelligence/RAG/AppleGeneratedActionItems.h"
#include "Platform/Runtime/LocalSystemLanguageModel.h"

namespace {

using namespace murmory;

// Counts the tokens the model generates.
class CountingModel final : public bench::ForwardingLanguageModel {
 public:
  using ForwardingLanguageModel::ForwardingLanguageModel;
  platform::GenerationResult generate(std::string_view prompt, const platform::SamplingParameters& parameters,
                                      const PieceHandler& onPiece, std::stop_token stop) override {
    auto result = inner_->generate(prompt, parameters, onPiece, stop);
    generated += result.generatedTokens;
    return result;
  }
  std::atomic<std::int64_t> generated{0};
};

class BenchInstalledModel final : public platform::LocalModelProvider {
 public:
  explicit BenchInstalledModel(std::shared_ptr<CountingModel> model) : model_(std::move(model)) {}
  platform::SystemModelAvailability availability() override { return {}; }
  std::shared_ptr<platform::LanguageModel> model(std::stop_token) override { return model_; }

 private:
  std::shared_ptr<CountingModel> model_;
};

struct Rig {
  std::shared_ptr<CountingModel> model;
  std::shared_ptr<platform::SystemLanguageModel> standIn;
};

Rig* rig() {
  static Rig* made = []() -> Rig* {
    const auto file = bench::benchModel("bench-llama.gguf");
    if (file.empty()) return nullptr;
    auto configuration = platform::LanguageModelConfiguration::standard;
    configuration.threads = bench::benchThreads();
    auto r = new Rig;
    r->model = std::make_shared<CountingModel>(std::shared_ptr<platform::LanguageModel>(platform::loadLlamaLanguageModel(file, configuration)));
    platform::LocalSystemModelConfiguration standIn;
    standIn.maximumThreads = bench::benchThreads();
    standIn.niceness = 0;
    r->standIn = platform::makeSystemLanguageModel(std::make_shared<BenchInstalledModel>(r->model), standIn);
    return r;
  }();
  return made;
}

platform::SystemGenerationOptions greedy(std::int64_t tokens) {
  platform::SystemGenerationOptions o;
  o.maximumResponseTokens = tokens;
  return o;
}

const char* kInstructions = "Write the meeting's title, or list its action items.";
const char* kPrompt = "Ana will send the budget by Friday; Ben books the room for the review next week.";

// One guided answer of the schema; the tokens it took. The schema stays out of the prompt here, so
// that both sides read the same prompt and differ only in how they decode.
std::int64_t guidedAnswer(Rig& r, const platform::GenerationSchema& schema) {
  auto session = r.standIn->makeSession(kInstructions);
  const auto before = r.model->generated.load();
  session->respond(kPrompt, schema, false, greedy(1500), {});
  return r.model->generated.load() - before;
}

void guided(benchmark::State& state, const platform::GenerationSchema& schema) {
  Rig* r = rig();
  if (!r) return state.SkipWithError("no benchmark model");
  guidedAnswer(*r, schema);  // warm-up
  std::int64_t tokens = 0;
  for (auto _ : state) tokens += guidedAnswer(*r, schema);
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

// As many tokens as the guided answer of the schema takes, without a grammar.
void unconstrained(benchmark::State& state, const platform::GenerationSchema& schema) {
  Rig* r = rig();
  if (!r) return state.SkipWithError("no benchmark model");
  const std::int64_t length = guidedAnswer(*r, schema);
  auto session = r->standIn->makeSession(kInstructions);
  session->respond(kPrompt, greedy(length), {});  // warm-up
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const auto before = r->model->generated.load();
    session->respond(kPrompt, greedy(length), {});
    tokens += r->model->generated.load() - before;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
  state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
}

void BM_GuidedTitle(benchmark::State& state) { guided(state, ai::AppleGeneratedMeetingTitle::generationSchema()); }
void BM_UnconstrainedAsLongAsTheTitle(benchmark::State& state) {
  unconstrained(state, ai::AppleGeneratedMeetingTitle::generationSchema());
}
void BM_GuidedActionItems(benchmark::State& state) { guided(state, ai::AppleGeneratedActionItems::generationSchema()); }
void BM_UnconstrainedAsLongAsTheActionItems(benchmark::State& state) {
  unconstrained(state, ai::AppleGeneratedActionItems::generationSchema());
}
BENCHMARK(BM_GuidedTitle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnconstrainedAsLongAsTheTitle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_GuidedActionItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_UnconstrainedAsLongAsTheActionItems)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
