// Tokens per second of greedy generation through LanguageModel against llama.cpp's own llama-bench
// (-p 0 -n 128), same random ~150M-parameter GGUF, same threads. Target: at least 0.95x.
// llama-bench runs one untimed warm-up before its timed repetitions (the weights are paged in, the
// compute buffers touched); our side does the same, so both time only steady-state generation.
// Otherwise the work differs only where it cannot matter for one-token decodes: both contexts are
// sized to the request (the runtime pads both to 256 cells), llama-bench batches 2048/512 (ours
// 512/512), and decodes random token ids where ours takes the highest score of the logits.
// Run pinned to quiet cores, with the application's own spin at libgomp's barriers
// (`platform::computeSpinCount`), and read the medians; both sides use one thread per pinned core,
// and llama-bench libgomp's default wait whatever this side is given:
//   GOMP_SPINCOUNT=30000 taskset -c 8-15 bench_LanguageModelGeneration --benchmark_repetitions=8
//     --benchmark_enable_random_interleaving=true
// Our generations run on a compute thread of the process's thread budget, which the next
// generation finds warm; a fresh thread (and OpenMP team) per generation cost about 25% here.
// Last measured (cores 8-15, eight threads, medians of 8 interleaved, the machine otherwise quiet):
// with the application's spin 274.6 against 278.7 tokens/s (0.985x); with a spin of 10,000, 279.0
// against 286.9 (0.97x); with 1,000, 81 against 229 (a wake-up at nearly every barrier).
// On a busy machine (cores 16-31, load 28-35 on the machine's 32, the application's spin, medians
// of 8 interleaved): with the width cut to the cores idle at each start, 141 against 239 tokens/s
// (0.59x: the generation ran on one or two threads, which the scheduler gives less of a busy
// machine than llama-bench's eight); at the width asked for, 234.8 against 234.7 (1.00x).
// On a very busy machine (cores 16-31, machine load 110-134 from other work, 16 busy loops free to
// run on any core among it), BM_LanguageModelGreedy128's mean of 5 against llama-bench -r 5 in the same run:
// 2.35 s a generation against 2.69 s (1.14x). With 8 busy loops of its own on the same 16 cores
// (taskset -c 16-31), at load 169-185: 6.08 s a generation, and llama-bench did not end its runs in
// the 2 minutes left it; at load 88-110: 7.50 s, and llama-bench again did not end its runs; at
// load 59-71: 4.70 s against llama-bench's 2.27 s.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "BenchModels.h"
#include "Platform/ComputeThreadBudget.h"
#include "Platform/Runtime/LanguageModel.h"

namespace {

using namespace murmory;

constexpr const char* generationChildVariable = "MURMORY_BENCH_GENERATION_CHILD";
constexpr int goDescriptor = 3, reportDescriptor = 4;

// The runtime folder of the bench and of the generation processes it starts, as a user's processes
// share their session's: their compute budgets share the cores through the board there. The
// bench's own, so that the user's session neither sees its generations nor narrows them. Made
// before any computation, and inherited by the generation processes.
class BenchRuntimeFolder {
 public:
  BenchRuntimeFolder() {
    if (const char* inherited = std::getenv(generationChildVariable); inherited != nullptr) return;
    std::string pattern = (std::filesystem::temp_directory_path() / "murmory-bench-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~BenchRuntimeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

 private:
  std::filesystem::path path_;
};
const BenchRuntimeFolder benchRuntimeFolder;

// A generation process: loads the benchmark model at the width it is told, generates once untimed,
// says it is ready, and at the word times one generation, tells its seconds and exits, all before
// the benchmark's main runs.
const bool generationChildRan = [] {
  const char* threads = std::getenv(generationChildVariable);
  if (threads == nullptr) return false;
  const auto file = bench::benchModel("bench-llama.gguf");
  if (file.empty()) std::_Exit(3);
  platform::LanguageModelConfiguration configuration;
  configuration.threads = std::max(1, std::atoi(threads));
  const auto model = platform::loadLlamaLanguageModel(file, configuration);
  platform::SamplingParameters greedy;
  greedy.maxTokens = 128;
  model->generate("hello", greedy, [](std::string_view) { return true; });
  char word = 'r';
  if (::write(reportDescriptor, &word, 1) != 1 || ::read(goDescriptor, &word, 1) != 1) std::_Exit(4);
  const auto began = std::chrono::steady_clock::now();
  model->generate("hello", greedy, [](std::string_view) { return true; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::_Exit(::write(reportDescriptor, &seconds, sizeof seconds) == sizeof seconds ? 0 : 5);
}();

// The seconds of one generation in each of `count` processes of their own, started together once
// all are loaded and warm, each `threads` wide; 0 for one that gave none.
std::vector<double> generationsInProcesses(int count, int threads) {
  struct Child {
    pid_t pid = -1;
    int go = -1, report = -1;
  };
  std::vector<Child> children;
  // Made before the fork: the child of a process with threads calls nothing that allocates.
  std::string variable = std::string(generationChildVariable) + "=" + std::to_string(threads);
  std::vector<char*> environment{variable.data()};
  for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
  environment.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* const arguments[] = {self, nullptr};
  for (int i = 0; i < count; ++i) {
    int go[2], report[2];
    if (::pipe2(go, O_CLOEXEC) != 0) break;
    if (::pipe2(report, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      break;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      // dup2 clears close-on-exec on the copies the child keeps.
      if (::dup2(go[0], goDescriptor) < 0 || ::dup2(report[1], reportDescriptor) < 0) ::_exit(6);
      ::execve(self, arguments, environment.data());
      ::_exit(7);
    }
    ::close(go[0]);
    ::close(report[1]);
    children.push_back({pid, go[1], report[0]});
  }
  for (const auto& child : children) {
    char ready = 0;
    if (::read(child.report, &ready, 1) != 1) ready = 0;
  }
  for (const auto& child : children) {
    const char go = 'g';
    if (::write(child.go, &go, 1) != 1) continue;
  }
  std::vector<double> seconds;
  for (const auto& child : children) {
    double taken = 0;
    if (::read(child.report, &taken, sizeof taken) != sizeof taken) taken = 0;
    seconds.push_back(taken);
    ::close(child.go);
    ::close(child.report);
    ::waitpid(child.pid, nullptr, 0);
  }
  return seconds;
}

void BM_LanguageModelGreedy128(benchmark::State& state) {
  const auto file = bench::benchModel("bench-llama.gguf");
  if (file.empty()) return state.SkipWithError("no benchmark model");
  platform::LanguageModelConfiguration configuration;
  configuration.threads = bench::benchThreads();
  const auto model = platform::loadLlamaLanguageModel(file, configuration);
  platform::SamplingParameters greedy;
  greedy.maxTokens = 128;
  model->generate("hello", greedy, [](std::string_view) { return true; });
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const auto result = model->generate("hello", greedy, [](std::string_view) { return true; });
    tokens += result.generatedTokens;
  }
  state.counters["tokens_per_second"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LanguageModelGreedy128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_LlamaBenchReference(benchmark::State& state) {
  const auto file = bench::benchModel("bench-llama.gguf");
  if (file.empty()) return state.SkipWithError("no benchmark model");
  double tokensPerSecond = 0;
  for (auto _ : state) {
    // As llama-bench runs by default, whatever wait policy this side was given.
    const auto out = bench::commandOutput(std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT '") + MURMORY_RUNTIME_BIN + "/llama-bench' -m '" + file.string() +
                                          "' -p 0 -n 128 -r 5 -t " + std::to_string(bench::benchThreads()) +
                                          " -o json 2>/dev/null");
    const auto json = nlohmann::json::parse(out, nullptr, false);
    if (!json.is_array() || json.empty()) return state.SkipWithError("llama-bench gave no result");
    tokensPerSecond = json[0].value("avg_ts", 0.0);
    state.SetIterationTime(tokensPerSecond > 0 ? 128.0 / tokensPerSecond : 0.0);
  }
  state.counters["tokens_per_second"] = tokensPerSecond;
}
BENCHMARK(BM_LlamaBenchReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// Seconds of llama-bench's 128 tokens on `threads` threads (its average over 3), none if it gave none.
double llamaBenchSeconds(const std::filesystem::path& file, int threads) {
  const auto out = bench::commandOutput(std::string("env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT '") + MURMORY_RUNTIME_BIN +
                                        "/llama-bench' -m '" + file.string() + "' -p 0 -n 128 -r 3 -t " +
                                        std::to_string(threads) + " -o json 2>/dev/null");
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (!json.is_array() || json.empty()) return 0;
  const double rate = json[0].value("avg_ts", 0.0);
  return rate > 0 ? 128.0 / rate : 0;
}

// Two generations at once, each asking for half the cores (at most 8), beside as many busy threads
// of this process, against one alone beside the same load, and that one against the same generation
// with no load of the bench's own; then the same two, each in a process of its own (apart_s). The
// figures are each of the two, either way, against the one alone (target: at most 1.5x, neither
// starved) and the one alone against quiet (target: at most 1.5x). The anchor
// of the pair is the runtime's own: two llama-bench at once on half the width each, against one on
// the whole, beside the same load. Pin it to 16 cores, as the machine it stands for:
//   GOMP_SPINCOUNT=30000 taskset -c 16-31 bench_LanguageModelGeneration --benchmark_filter=BesideBusyThreads
// Last measured (the 16 least busy of the machine's 32 cores, machine load 11-13 from other work
// beside the bench's own, one run of 3): the pair, sharing the 8 cores the load leaves at 4 threads
// each and spinning, 1.72/1.74x and 1.73/1.83x its time alone (a third round 0.46/0.57x, when the
// one alone met other programs on its cores, 4.8x quiet), against llama-bench's own pair at half
// width 1.76/1.79x and 1.86/1.88x (1.52/1.73x); the one alone 0.97x and 0.90x quiet. Four threads
// give 0.6-0.73x the speed of eight here, so two sharing eight cores cannot reach 1.5x each.
// On a busier machine (load 26-56, three repetitions of 3 rounds): where both ran at 4 threads and
// the one alone met nothing else on its cores, the pair 1.57/1.90x and 1.85/1.81x, llama-bench's
// 1.75/1.83x and 1.57/1.65x, the one alone 1.18x and 1.24x quiet; in four of the nine rounds the
// one alone, at its full width and spinning, took 3.5-92 s (9.9-141x quiet) as other programs' threads
// came to its cores, while llama-bench alone beside the same load took 0.36-1.77 s. The cause: its
// threads, sleeping at barriers after the short spin, were woken onto the waker's core (no core was
// idle) and its eight threads ran piled on two or three of the sixteen, spinning for the team mate
// queued behind them on the same core. With each team thread on cores of its own, one alone beside
// 8 busy loops on the same 16 cores (machine load 30-98, three interleaved rounds, BM_LanguageModelGreedy128's
// mean of 5 against llama-bench -r 5's mean): 2.30 s, 2.03 s and 0.47 s a generation, against
// llama-bench over 200 s for its six runs (timed out), 3.99 s (10.8, 7.8, 0.47, 0.42, 0.46) and 0.48 s,
// and the threads left free to share cores over 200 s (timed out), 0.56 s and over 200 s.
// Before the widths were shared the pair, its spin stopped, ran 7-9x a quiet generation.
// With each team thread on cores of its own, one run of 3 (cores 16-31, machine load 32-90 from other
// helpers' suites, swinging within each round; "quiet" 1.97 s here, not the 0.5 s of a quiet machine):
// the one alone 54.4 s, 2.03 s and 3.65 s (27.6x, 1.03x, 1.85x), llama-bench alone beside it 2.88 s,
// 6.25 s and 22.5 s; the pair 7.95/2.92 s, 1.55/1.64 s and 1.76/2.68 s (0.15/0.05x, 0.76/0.81x and
// 0.48/0.73x the one alone), both narrowed to one thread with the spin stopped (the machine's ready
// threads left no more), llama-bench's half-width pair 0.28/0.30x, 0.18/0.43x and 0.05/0.04x its one.
// Round 4, one run of 3 (cores 16-31, machine load 40-59): quiet 0.706 s; the one alone 2.80, 3.00
// and 2.11 s (3.96x, 4.25x, 2.98x quiet), llama-bench alone 2.36, 1.74 and 1.95 s; the pair 3.26/1.99 s,
// 1.77/1.48 s and 1.48/1.82 s (1.17/0.71x, 0.59/0.49x, 0.70/0.87x the one alone; widths 8/2, 3/4, 3/4,
// spin kept), llama-bench's half-width pair 0.72/0.79x, 1.06/0.95x and 0.81/0.91x its one.
// Half the cores each beside as many busy threads (8 and 8 on cores 16-31), the pair in one process
// and in two sharing the board, one run of 3 at machine load 41-70 from other helpers' work ("quiet"
// 1.09 s here): the one alone 2.12, 2.60 and 1.22 s (1.94x, 2.38x, 1.12x quiet); the pair in one
// process 1.48/2.22x, 1.18/1.65x and 1.89/2.08x the one alone, in two processes 1.18/0.92x,
// 1.87/0.80x and 1.67/1.79x, at 4 threads each, spinning; llama-bench's half-width pair 0.39/0.46x,
// 0.65/0.76x and 0.51/0.48x its one alone (2.92, 1.59 and 2.58 s). With the spin stopped where the
// other programs' threads left less than the half (the rule before), the pair in one process ran
// 2.45/2.47x, 3.83/4.00x and 5.61/5.74x, in two 0.95/1.72x, 3.46/3.37x and 5.35/5.44x, at load 54-65.
void BM_GenerationsBesideBusyThreads(benchmark::State& state) {
  const auto file = bench::benchModel("bench-llama.gguf");
  if (file.empty()) return state.SkipWithError("no benchmark model");
  // Half the cores each, at most 8, beside as many busy threads: 8 and 8 on the 16 cores the goal
  // stands for, the same shape at a smaller scale on fewer.
  const int cores = platform::ComputeThreadBudget::usableCores();
  const int width = std::clamp(cores / 2, 1, 8);
  const int busy = std::max(1, cores / 2);
  platform::LanguageModelConfiguration configuration;
  configuration.threads = width;
  const auto first = platform::loadLlamaLanguageModel(file, configuration);
  const auto second = platform::loadLlamaLanguageModel(file, configuration);
  platform::SamplingParameters greedy;
  greedy.maxTokens = 128;
  const auto generate = [&](const auto& model) {
    const auto began = std::chrono::steady_clock::now();
    model->generate("hello", greedy, [](std::string_view) { return true; });
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  };
  generate(first);
  generate(second);
  // The same generation with no load of the bench's own, the anchor of the one alone beside it.
  double quiet = 1e9;
  for (int i = 0; i < 3; ++i) quiet = std::min(quiet, generate(first));
  std::atomic<bool> burning{true};
  std::vector<std::thread> load;
  for (int i = 0; i < busy; ++i)
    load.emplace_back([&] {
      while (burning.load(std::memory_order_relaxed)) {
      }
    });
  double alone = 0, together = 0, apart = 0;
  for (auto _ : state) {
    alone = generate(first);
    double a = 0, b = 0;
    std::atomic<bool> pair{true};
    bool spinStopped = false;
    // Whether the budget stopped the spin while the two ran (its idle team's holder is named so),
    // and the widths they ran at: the count of each compute thread's team seen most often while both ran.
    std::map<std::string, std::map<int, int>> widths;
    std::thread watch([&] {
      while (pair) {
        std::map<std::string, int> now;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
          std::ifstream comm(task.path() / "comm");
          std::string name;
          if (!std::getline(comm, name)) continue;
          if (name == "compute-nospin") spinStopped = true;
          else if (name.rfind("compute-", 0) == 0) ++now[name];
        }
        if (now.size() >= 2)
          for (const auto& [name, count] : now) ++widths[name][count];
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::thread other([&] { b = generate(second); });
    a = generate(first);
    other.join();
    pair = false;
    watch.join();
    together = std::max(a, b);
    // The same pair, each generation in a process of its own, beside the same load.
    const auto inProcesses = generationsInProcesses(2, width);
    const double pa = inProcesses.size() > 0 ? inProcesses[0] : 0, pb = inProcesses.size() > 1 ? inProcesses[1] : 0;
    apart = std::max(pa, pb);
    // The runtime's own floor for two sharing the cores the load leaves: two llama-bench at once
    // on half the width each, against one alone on the whole, beside the same load.
    const double benchAlone = llamaBenchSeconds(file, width);
    double benchA = 0, benchB = 0;
    std::thread half([&] { benchB = llamaBenchSeconds(file, std::max(1, width / 2)); });
    benchA = llamaBenchSeconds(file, std::max(1, width / 2));
    half.join();
    std::printf("%d threads wide on %d cores: quiet %.3f s; alone beside %d busy threads %.3f s (%.2fx quiet); "
                "two at once %.3f s and %.3f s (%.2fx, %.2fx alone beside them), spin %s\n",
                width, cores, quiet, busy, alone, alone / quiet, a, b, a / alone, b / alone, spinStopped ? "stopped" : "kept");
    std::printf("  two at once in two processes %.3f s and %.3f s (%.2fx, %.2fx alone beside them)\n", pa, pb,
                alone > 0 ? pa / alone : 0, alone > 0 ? pb / alone : 0);
    std::printf("  widths seen:");
    for (const auto& [name, seen] : widths)
      std::printf(" %d", std::max_element(seen.begin(), seen.end(), [](auto x, auto y) { return x.second < y.second; })->first);
    std::printf("; llama-bench beside the load: alone %.3f s, two at half width at once %.3f s and %.3f s (%.2fx, %.2fx)\n",
                benchAlone, benchA, benchB, benchAlone > 0 ? benchA / benchAlone : 0, benchAlone > 0 ? benchB / benchAlone : 0);
  }
  burning = false;
  for (auto& t : load) t.join();
  state.counters["quiet_s"] = quiet;
  state.counters["alone_s"] = alone;
  state.counters["together_s"] = together;
  state.counters["ratio"] = alone > 0 ? together / alone : 0;
  state.counters["apart_s"] = apart;
  state.counters["apart_ratio"] = alone > 0 ? apart / alone : 0;
}
BENCHMARK(BM_GenerationsBesideBusyThreads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
