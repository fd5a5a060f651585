// What a model computation costs on a busy machine, by how its compute threads wait. One job embeds
// 64 passages (about 100 tokens each) with the benchmark's EmbeddingGemma file on 8 threads, in a
// process of its own, loaded with libgomp's default (spinning 300,000 turns at each barrier: the
// anchor), with the application's short spin (`platform::computeSpinCount`), and with the passive
// policy. Each runs alone, then two at once beside a CPU-burning load of one busy thread per two cores.
// Printed per policy: each job's wall time and its process's CPU time, one job alone beside the same
// load, and the two jobs at once in one process (loaded_one_process) as well as in two; the figures
// are the two jobs under load, either way, and the one alone under load, against the job alone
// (target: at most 1.5x each, the fair share of 24 busy threads on 16 cores). The jobs are half the
// cores wide, at most 8 (8 before: on 16 cores the same), and share a runtime folder of the bench's
// own, where their processes' budgets share the cores through the board.
// The load is one busy thread per two of the cores the bench may use; pin it to quiet cores:
//   taskset -c 16-31 bench_ComputeWaiting
// Last measured (32 cores, quiet): alone 10.2 s default, 11.0 short spin, 13.3 passive; two under
// load 68.0 s (6.65x, 330 CPU-s a job), 30.1 s (2.74x, 99 CPU-s), 37.6 s (2.82x, 84 CPU-s).
// On 4 cores (taskset -c 16-19, load 17-28 on the machine's 32; the jobs 4 threads wide, the
// load 2 busy threads, the fair share 2.5x): alone 24.5 s default, 26.2 short spin, 32.3 passive;
// two under load 55.6 s (2.27x), 63.5 s (2.42x), 72.8 s (2.25x).
// Busy machine (cores 16-31, machine load 27-36 from other work beside the bench's own), one run
// per arm: with the width cut to the idle cores at each job's start (each job then ran on about one
// thread: 86 CPU-s over 77 s) short spin 11.8 s alone, 76.8 s two under load (6.53x), passive 15.9
// and 62.5 s (3.93x); at the width asked for short spin 12.6 and 71.3 s (5.68x, 182 CPU-s a job:
// the spin burns what the other job needs), passive 16.4 and 36.7 s (2.24x, 88 CPU-s a job).
// With the widths of computations in one process shared (two processes' jobs are each alone in
// theirs, so neither narrows nor stops its spin: this pair is beyond the process's own control),
// the 16 least busy of the 32 cores, machine load 17-52 from other work, one run per arm: short spin 28.0 s
// alone, 89.1 s two under load (3.18x, 159 CPU-s a job); default spin 11.7 and 145.1 s (12.4x).
// With each team thread on cores of its own, short spin, interleaved with the build before it
// (cores 16-31, machine load 29-45): 28.6 s alone, 73.5 s two under load (2.57x, 146 CPU-s a job);
// before 35.5 s and 120.6 s (3.40x, 162 CPU-s a job).
// Tried and not kept: a computation alone stopping its spin too where its threads and the others'
// ready threads outnumber the cores by more than an eighth (read as it starts and every quarter
// second as it steps), interleaved with the build without it, two rounds (cores 16-31, 16 busy loops
// of other work beside from the second round on): alone 16.3 and 32.8 s, two under load 75.5 and
// 78.3 s (4.64x, 2.39x; 104-110 CPU-s a job) at machine load 47-62 and 105-200, against 18.1 and
// 33.1 s, 75.5 and 130.1 s (4.17x, 3.93x; 186-209 CPU-s a job) at 34-47 and 62-105. One generation
// alone then fell to 0.18x llama-bench (bench_LanguageModelGeneration, load 110-126: 8.57 s against
// 1.53 s, and 2.35 s against 2.69 s without it), and beside 8 busy loops took over 25 s a generation
// where it took 6.1 s without (load 127-185). Two processes' jobs need their widths shared, not their spin.
// With the two processes' widths shared through the board (each job at 4 of the 16 cores beside the
// other's 4 and the load's 8), short spin only, cores 16-31, machine load 46-85 from other helpers'
// benchmarks and suites: 19.8 s alone (95.6 CPU-s), one alone beside the load 32.7 s (1.65x), two in
// two processes 54.8 s (2.77x, 67 CPU-s a job), two in one process 48.4 s (2.45x, 64 CPU-s a job),
// the pair's spin stopped where the other programs' threads left less than half the cores. Spinning
// there while their threads fit the half (load 41-70): 13.6 s alone (98.6 CPU-s), one alone beside
// the load 32.7 s (2.40x), two in two processes 47.5 s (3.49x; 1.45x the one alone beside the load;
// 89 CPU-s a job), two in one process 43.6 s (3.21x; 1.34x; 86 CPU-s a job). All three arms in one
// run, the machine's load falling from 42 to 9 as it went (so the later arms met less of it): short
// spin 13.9 s alone, 31.5 s alone beside the load (2.27x), two in two processes 39.9 s (2.88x; 1.27x
// the one alone beside the load), two in one process 34.9 s (2.52x; 1.11x); passive 27.7, 38.5
// (1.39x), 49.4 (1.78x) and 53.1 s (1.91x); libgomp's default spin 11.6, 15.8 (1.36x), 25.5 (2.20x)
// and 25.9 s (2.24x).
// Passive waiting is not the application's policy: it sleeps at every barrier ggml crosses between
// two operations, and greedy generation ran 0.37x llama-bench with it on quiet cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "BenchModels.h"
#include "support/Process.h"
#include "Platform/ComputeThreadBudget.h"
#include "Platform/ComputeWaiting.h"
#include "Platform/Runtime/TextEmbedder.h"

namespace {

using namespace murmory;
using Clock = std::chrono::steady_clock;

constexpr const char* childVariable = "MURMORY_BENCH_COMPUTE_JOB";

// A job's width: half the cores the bench may use, at most 8 (8 of 16 cores, the machine the goal
// stands for; on fewer cores the same shape at a smaller scale).
int jobThreads() { return std::clamp(platform::ComputeThreadBudget::usableCores() / 2, 1, 8); }

// A job process: embeds and exits before the benchmark's main runs; told "2", it runs two jobs at
// once on two threads of its own, each with an embedder of its own (one embedder's context serves
// one embedding at a time).
const bool childRan = [] {
  const char* jobs = std::getenv(childVariable);
  if (jobs == nullptr) return false;
  const auto file = bench::benchModel("bench-gemma-embedding.gguf");
  if (file.empty()) std::_Exit(3);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) {
    std::string text = "[Speaker " + std::to_string(i % 3 + 1) + "]";
    for (int w = 0; w < 24; ++w) text += " budget review " + std::to_string((i * 31 + w * 7) % 97);
    texts.push_back(std::move(text));
  }
  const int count = std::string_view(jobs) == "2" ? 2 : 1;
  std::vector<std::unique_ptr<platform::TextEmbedder>> embedders;
  for (int i = 0; i < count; ++i) embedders.push_back(platform::loadLlamaTextEmbedder(file));
  std::atomic<int> whole{0};
  std::vector<std::thread> running;
  for (auto& embedder : embedders)
    running.emplace_back([&] {
      const auto vectors = embedder->embed(texts, platform::TextEmbeddingRole::document, jobThreads());
      if (vectors.size() == texts.size()) ++whole;
    });
  for (auto& thread : running) thread.join();
  std::_Exit(whole == count ? 0 : 4);
}();

// The runtime folder the jobs share, as a user's processes share their session's: the compute
// budgets of two job processes share the cores through the board there. The bench's own, so that
// the user's session neither sees the jobs nor narrows them.
class JobsRuntimeFolder {
 public:
  JobsRuntimeFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "murmory-bench-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~JobsRuntimeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const std::filesystem::path& jobsRuntimeFolder() {
  static const JobsRuntimeFolder folder;
  return folder.path();
}

struct Run {
  double wall = 0;
  double cpu = 0;
};

// Starts `jobs` job processes at once, each running `perProcess` jobs, with the environment entry
// `waiting` (none: libgomp's default) and waits for them. The CPU time is per job.
Run runJobs(int jobs, const char* waiting, int perProcess = 1) {
  testing::ProcessOptions options{.environment = {std::string(childVariable) + "=" + std::to_string(perProcess),
                                                  "XDG_RUNTIME_DIR=" + jobsRuntimeFolder().string()},
                                  .unset = {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}};
  if (waiting != nullptr) options.environment.emplace_back(waiting);
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (int i = 0; i < jobs; ++i)
    if (const pid_t pid = testing::spawnProcess({"/proc/self/exe"}, options); pid > 0) pids.push_back(pid);
  Run run;
  for (pid_t pid : pids) {
    int status = 0;
    rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    run.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  run.wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.cpu /= static_cast<double>(std::max<std::size_t>(1, pids.size()) * static_cast<std::size_t>(perProcess));
  return run;
}

// The busy threads of the load: one per two of the cores this process may run on (its affinity,
// which taskset narrows; hardware_concurrency would count every core of the machine).
int burningThreads() { return std::max(1, platform::ComputeThreadBudget::usableCores() / 2); }

// The load's busy threads for as long as it lives.
class BurningLoad {
 public:
  BurningLoad() {
    for (int i = 0, n = burningThreads(); i < n; ++i)
      threads_.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
      });
  }
  ~BurningLoad() {
    stop_ = true;
    for (auto& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_ = false;
  std::vector<std::thread> threads_;
};

void measure(benchmark::State& state, const char* waiting) {
  if (bench::benchModel("bench-gemma-embedding.gguf").empty()) return state.SkipWithError("no benchmark model");
  Run alone, aloneLoaded, loaded, loadedOneProcess;
  for (auto _ : state) {
    alone = runJobs(1, waiting);
    BurningLoad load;
    aloneLoaded = runJobs(1, waiting);
    loaded = runJobs(2, waiting);
    loadedOneProcess = runJobs(1, waiting, 2);
  }
  state.counters["alone_s"] = alone.wall;
  state.counters["alone_cpu_s"] = alone.cpu;
  state.counters["alone_loaded_s"] = aloneLoaded.wall;
  state.counters["alone_loaded_vs_alone"] = alone.wall > 0 ? aloneLoaded.wall / alone.wall : 0;
  state.counters["loaded_s"] = loaded.wall;
  state.counters["loaded_cpu_s_per_job"] = loaded.cpu;
  state.counters["loaded_vs_alone"] = alone.wall > 0 ? loaded.wall / alone.wall : 0;
  state.counters["loaded_one_process_s"] = loadedOneProcess.wall;
  state.counters["loaded_one_process_cpu_s_per_job"] = loadedOneProcess.cpu;
  state.counters["loaded_one_process_vs_alone"] = alone.wall > 0 ? loadedOneProcess.wall / alone.wall : 0;
  // The busy threads, the load's and both jobs' (each as wide as it runs alone), over the cores:
  // the slowdown a fair scheduler gives.
  const int cores = platform::ComputeThreadBudget::usableCores();
  const int width = jobThreads();
  state.counters["fair_share"] = std::max(1.0, static_cast<double>(burningThreads() + 2 * width) / cores);
}

void BM_PassiveWaiting(benchmark::State& state) { measure(state, "OMP_WAIT_POLICY=passive"); }
BENCHMARK(BM_PassiveWaiting)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ApplicationsShortSpin(benchmark::State& state) {
  static const std::string spin = std::string("GOMP_SPINCOUNT=") + platform::computeSpinCount;
  measure(state, spin.c_str());
}
BENCHMARK(BM_ApplicationsShortSpin)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_DefaultSpinningAnchor(benchmark::State& state) { measure(state, nullptr); }
BENCHMARK(BM_DefaultSpinningAnchor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
