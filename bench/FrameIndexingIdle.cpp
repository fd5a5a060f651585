// What the frame search service costs while there is nothing to index: the processor time of a
// process over 60 s (a) with the service started on a library of 1,000 recordings, each indexed
// and its video in place, and (b) with the service started there, paused (a recording in
// progress) and one new recording's job queued behind the pause, against (c) the same process with
// the database open and no service. Each case runs in a process of its own, three of each at once
// (so all nine see the same machine), and is measured after the service has settled: past its
// launch sweep, 60 s after the start. Target: (a) and (b) at most 0.2 % of a core above (c), medians.
// MURMORY_BENCH_IDLE_SECONDS=N measures N seconds instead, after 5 s (a quick check, before the
// launch sweep).
// Last measured (60 s, a busy shared machine): idle 0.025 % of a core, paused with a job queued
// 0.025 %, without the service 0.000 %: 0.025 and 0.024 points above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameSearchService.h"
#include "Platform/RecordingFiles.h"
#include "BenchFigures.h"

#ifndef MURMORY_BENCH_DIR
#define MURMORY_BENCH_DIR "."
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using bench::median;

const fs::path folder = fs::path(std::getenv("MURMORY_BENCH_DIR") ? std::getenv("MURMORY_BENCH_DIR") : MURMORY_BENCH_DIR) /
                        "bench-inputs" / "frame-indexing-idle";
const fs::path recordings = folder / "Recordings";
const fs::path library = folder / "library.db";
constexpr int kRecordings = 1000, kFramesEach = 12;

double windowSeconds() {
  const char* value = std::getenv("MURMORY_BENCH_IDLE_SECONDS");
  return value ? std::max(1.0, std::atof(value)) : 60.0;
}
// Past the launch sweep (60 s after the start) unless a quick check was asked for.
double settleSeconds() { return std::getenv("MURMORY_BENCH_IDLE_SECONDS") ? 5.0 : 65.0; }

double processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// One small video, linked under every recording's video name (a hard link: a file of its own to
// the service, the same size and time for all).
fs::path audioOf(int n) { return recordings / ("call" + std::to_string(n) + ".m4a"); }

// The library, made once: 1,000 recordings of an hour, each with 12 frames of text indexed.
void makeLibrary() {
  if (fs::exists(library)) return;
  fs::remove_all(folder);
  fs::create_directories(recordings);
  const auto video = folder / "video.mov";
  if (std::system(("ffmpeg -hide_banner -loglevel error -f lavfi -i color=c=white:s=320x240:r=1:d=10 -c:v libx264 '" +
                   video.string() + "'").c_str()) != 0)
    throw std::runtime_error("ffmpeg could not make the video");
  const auto identity = ai::LiveVideoFileInspector().state(video).identity;
  const auto partial = folder / "making.db";
  {
    db::DatabaseManager database(partial);
    for (int n = 0; n <= kRecordings; ++n) fs::create_hard_link(video, platform::recordingVideoFile(audioOf(n)));
    for (int n = 0; n < kRecordings; ++n) {
      const auto id = database.saveRecording("Meeting " + std::to_string(n),
                                             platform::Date(std::chrono::seconds(1'700'000'000 + 3600 * n)), 3600.0,
                                             audioOf(n), 3, std::nullopt, std::nullopt, std::nullopt, false);
      database.beginFrameIndex(id, static_cast<int>(ai::FrameIndexingConfiguration::standard.pipelineVersion), identity.size,
                               identity.modificationTime, 3'600'000, false);
      for (int f = 0; f < kFramesEach; ++f) {
        const std::int64_t at = f * 300'000;
        database.commitIndexedFrame({id, at, at, at + 300'000, 0.3},
                                    "Slide " + std::to_string(f) + " of meeting " + std::to_string(n) + " roadmap budget",
                                    std::nullopt, at, f + 1, f + 1);
      }
      database.finishFrameIndex(id, 3'600'000, std::nullopt);
    }
  }
  fs::rename(partial, library);
}

enum class Case { idle, pausedWithQueue, withoutService };
const char* const kCaseNames[] = {"idle", "paused-with-queue", "without-service"};

// One case in this process: its own copy of the library, the service if the case has one, then
// the processor time of the measured window, written to `result`.
void runCase(Case which, const fs::path& result) {
  const auto copy = result.parent_path() / "murmory.db";
  fs::copy_file(library, copy, fs::copy_options::overwrite_existing);
  auto database = std::make_shared<db::DatabaseManager>(copy);
  asio::io_context context;
  auto guard = asio::make_work_guard(context);
  std::thread loop([&] { context.run(); });
  auto await = [&](asio::awaitable<void> work) { asio::co_spawn(context, std::move(work), asio::use_future).get(); };
  std::shared_ptr<ai::FrameSearchService> service;
  if (which != Case::withoutService) {
    ai::FrameSearchService::LiveOptions options;
    options.recordingsFolder = recordings;
    options.catalogVersion = "bench";
    service = ai::FrameSearchService::live(database, options);
    await(service->start());
    if (which == Case::pausedWithQueue) {
      await(service->setPauseCondition(ai::FrameIndexPauseReason::recording, true));
      const auto id = database->saveRecording("New", platform::Date(std::chrono::seconds(1'800'000'000)), 3600.0,
                                              audioOf(kRecordings), 3, std::nullopt, std::nullopt, std::nullopt, false);
      await(service->recordingSaved(id));
      ai::FrameIndexStatus status;
      await([&]() -> asio::awaitable<void> { status = co_await service->indexStatus(id); }());
      if (status.kind != ai::FrameIndexStatus::Kind::queued) throw std::runtime_error("the new recording's job is not queued");
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(settleSeconds()));
  const double before = processorSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(windowSeconds()));
  const double used = processorSeconds() - before;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(result) << 100.0 * used / elapsed << "\n";
  if (service) await(service->prepareForTermination());
  guard.reset();
  context.stop();
  loop.join();
}

// Run in a child: the case named by MURMORY_IDLE_CASE, its figure written to MURMORY_IDLE_RESULT.
void BM_IdleCase(benchmark::State& state) {
  const char* name = std::getenv("MURMORY_IDLE_CASE");
  const char* result = std::getenv("MURMORY_IDLE_RESULT");
  if (!name || !result) state.SetLabel("measured in the children of BM_FrameIndexingIdle");
  for (auto _ : state) {
    if (!name || !result) continue;
    for (int c = 0; c < 3; ++c)
      if (std::string(name) == kCaseNames[c]) runCase(static_cast<Case>(c), result);
  }
}
BENCHMARK(BM_IdleCase)->Iterations(1);

pid_t spawnCase(int which, const fs::path& result) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string("MURMORY_IDLE_CASE=") + kCaseNames[which]);
  env.push_back("MURMORY_IDLE_RESULT=" + result.string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string filter = "--benchmark_filter=BM_IdleCase";  // NOLINT
  std::string quiet = "--benchmark_format=json";
  char* argv[] = {const_cast<char*>(self.c_str()), filter.data(), quiet.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()) != 0) throw std::runtime_error("no child");
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void BM_FrameIndexingIdle(benchmark::State& state) {
  if (std::getenv("MURMORY_IDLE_CASE")) return state.SkipWithError("a child runs its case only");
  makeLibrary();
  constexpr int kCopies = 3;
  std::vector<double> percent[3];
  for (auto _ : state) {
    std::vector<std::pair<pid_t, int>> children;
    std::vector<fs::path> results;
    for (int copy = 0; copy < kCopies; ++copy)
      for (int c = 0; c < 3; ++c) {
        const auto dir = folder / ("run-" + std::to_string(copy) + "-" + kCaseNames[c]);
        fs::remove_all(dir);
        fs::create_directories(dir);
        results.push_back(dir / "percent.txt");
        children.emplace_back(spawnCase(c, results.back()), c);
      }
    for (std::size_t i = 0; i < children.size(); ++i) {
      int status = 0;
      ::waitpid(children[i].first, &status, 0);
      double value = -1;
      std::ifstream(results[i]) >> value;
      if (value < 0) return state.SkipWithError((std::string("the case failed: ") + kCaseNames[children[i].second]).c_str());
      percent[children[i].second].push_back(value);
      fs::remove_all(results[i].parent_path());
    }
  }
  for (int c = 0; c < 3; ++c) {
    std::fprintf(stderr, "%s:", kCaseNames[c]);
    for (double v : percent[c]) std::fprintf(stderr, " %.3f", v);
    std::fprintf(stderr, " (%% of a core)\n");
  }
  const double without = median(percent[2]);
  state.counters["window_s"] = windowSeconds();
  state.counters["without_service_pct"] = without;
  state.counters["idle_pct"] = median(percent[0]);
  state.counters["paused_queued_pct"] = median(percent[1]);
  state.counters["idle_above_pct"] = median(percent[0]) - without;
  state.counters["paused_above_pct"] = median(percent[1]) - without;
}
BENCHMARK(BM_FrameIndexingIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
