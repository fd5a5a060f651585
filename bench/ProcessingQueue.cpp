// The processing queue's own cost per task (queue, start, persist, complete, notify) over 10,000
// AI generation tasks with a no-op handler, beside a bare co_spawn of the same handler on the same
// loop. Log lines go to a sink that drops them, so the figures are the queue's, not the journal's.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio.hpp>

#include <filesystem>
#include <string>

#include "App/Processing/ProcessingQueue.h"
#include "Database/VideoMuxActivity.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"

namespace {

namespace fs = std::filesystem;
using murmory::app::ProcessingConfiguration;
using murmory::app::ProcessingQueue;

constexpr int kTasks = 10000;

fs::path temporaryFolder() {
  std::string pattern = (fs::temp_directory_path() / "murmory-bench-queue-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

asio::awaitable<void> noOp(std::int64_t, std::stop_token) { co_return; }

void BM_ProcessingQueue(benchmark::State& state) {
  murmory::platform::Logger::setSinkForTesting([](const murmory::platform::LogRecord&) {});
  auto folder = temporaryFolder();
  for (auto _ : state) {
    asio::io_context context;
    murmory::platform::NotificationCenter center(context.get_executor());
    murmory::db::VideoMuxActivity muxes;
    ProcessingConfiguration configuration;
    configuration.persistenceFile = folder / "ProcessingQueue.json";
    auto queue = ProcessingQueue::create({context.get_executor(), &center, &muxes, configuration});
    int done = 0;
    auto run = [&]() -> asio::awaitable<void> {
      // Named first: a std::function made inside a co_await is destroyed twice by g++ 12.
      ProcessingQueue::AIGenerationHandler handler = [&](std::int64_t id, std::stop_token stop) -> asio::awaitable<bool> {
        ++done;
        co_await noOp(id, stop);
        co_return true;
      };
      co_await queue->setAIGenerationHandler(handler);
      for (int i = 0; i < kTasks; ++i) co_await queue->queueAIGeneration(i);
      while (done < kTasks || !(co_await queue->getStatus()).isIdle()) {
        asio::steady_timer tick(context, std::chrono::microseconds(50));
        co_await tick.async_wait(asio::use_awaitable);
      }
      co_await queue->flushPendingWrites();
    };
    asio::co_spawn(context, run(), asio::detached);
    context.run();
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
  fs::remove_all(folder);
  murmory::platform::Logger::setSinkForTesting(nullptr);
}
BENCHMARK(BM_ProcessingQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCoSpawn(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context context;
    int done = 0;
    for (int i = 0; i < kTasks; ++i) {
      auto work = [&done, i]() -> asio::awaitable<void> {
        ++done;
        co_await noOp(i, {});
      };
      asio::co_spawn(context, std::move(work), asio::detached);
    }
    context.run();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations() * kTasks);
}
BENCHMARK(BM_BareCoSpawn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
