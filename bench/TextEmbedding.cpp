// Texts per second of the text embedder over 10,000 passages of about 30 tokens against llama.cpp's
// own llama-embedding, same file (EmbeddingGemma-300M's layers, F16, random weights), same texts,
// same threads, same batches (32 texts and 2,048 tokens a decode). Target: at least 0.95x.
// Both sides time only the embedding: ours the embed call on a loaded model, llama-embedding its run
// on the texts less its run on two of them (the load and the start-up left out).
// Run pinned to quiet cores, interleaved:
//   taskset -c 26-29 bench_TextEmbedding --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <chrono>
#include <string>
#include <vector>

#include "BenchModels.h"
#include "Platform/Runtime/TextEmbedder.h"

namespace {

using namespace murmory;

// MURMORY_BENCH_TEXTS asks for fewer on a busy machine (each side takes minutes for 10,000).
int textCount() {
  const char* count = std::getenv("MURMORY_BENCH_TEXTS");
  return count ? std::max(32, std::atoi(count)) : 10'000;
}

// Passages of 24 words (about 30 tokens with the speaker's tag), a fixed vocabulary of everyday words.
const std::vector<std::string>& texts() {
  static const std::vector<std::string> all = [] {
    static const char* const words[] = {"we",      "should", "move",    "the",     "launch",  "to",     "next",
                                        "week",    "because", "budget", "review",  "is",      "not",    "done",
                                        "Ann",     "said",   "that",    "design",  "team",    "needs",  "more",
                                        "time",    "for",    "testing", "customer", "feedback", "on",   "pricing",
                                        "meeting", "notes",  "action",  "items",   "follow",  "up",     "Friday"};
    std::mt19937 random(30);
    std::uniform_int_distribution<std::size_t> pick(0, std::size(words) - 1);
    std::vector<std::string> texts;
    for (int i = 0, n = textCount(); i < n; ++i) {
      std::string text = "[Speaker " + std::to_string(i % 3 + 1) + "]";
      for (int w = 0; w < 24; ++w) text += std::string(" ") + words[pick(random)];
      texts.push_back(std::move(text));
    }
    return texts;
  }();
  return all;
}

void BM_TextEmbedder(benchmark::State& state) {
  const auto file = bench::benchModel("bench-gemma-embedding.gguf");
  if (file.empty()) return state.SkipWithError("no benchmark model");
  const auto embedder = platform::loadLlamaTextEmbedder(file);
  const int threads = bench::benchThreads();
  embedder->embed({texts().begin(), texts().begin() + 32}, platform::TextEmbeddingRole::document, threads);
  for (auto _ : state) {
    auto vectors = embedder->embed(texts(), platform::TextEmbeddingRole::document, threads);
    benchmark::DoNotOptimize(vectors);
  }
  state.counters["texts_per_second"] =
      benchmark::Counter(static_cast<double>(texts().size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TextEmbedder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The tool's whole run on the texts, less its run on two of them: what is left is the embedding.
void BM_LlamaEmbeddingReference(benchmark::State& state) {
  const auto file = bench::benchModel("bench-gemma-embedding.gguf");
  if (file.empty()) return state.SkipWithError("no benchmark model");
  const std::string all = "/tmp/murmory-bench-embedding-" + std::to_string(::getpid()) + ".txt";
  const std::string two = all + ".two";
  auto write = [](const std::string& path, std::size_t count) {
    std::ofstream out(path, std::ios::binary);
    for (std::size_t i = 0; i < count; ++i) out << (i ? "<#next#>" : "") << texts()[i];
  };
  write(all, texts().size());
  write(two, 2);
  auto run = [&](const std::string& input) {
    const auto started = std::chrono::steady_clock::now();
    bench::commandOutput(std::string("'") + MURMORY_RUNTIME_BIN + "/llama-embedding' -m '" + file.string() + "' -f '" +
                         input + "' --embd-separator '<#next#>' -np 32 -b 2048 -ub 2048 --pooling mean -t " +
                         std::to_string(bench::benchThreads()) + " >/dev/null 2>&1");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  double seconds = 0;
  for (auto _ : state) {
    const double base = run(two);
    seconds = std::max(run(all) - base, 1e-6);
    state.SetIterationTime(seconds);
  }
  std::remove(all.c_str());
  std::remove(two.c_str());
  state.counters["texts_per_second"] = static_cast<double>(texts().size()) / seconds;
}
BENCHMARK(BM_LlamaEmbeddingReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
