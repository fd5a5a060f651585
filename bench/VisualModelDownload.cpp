// The visual model's download: a 512 MiB file from a loopback host through the installer (fetch,
// SHA-256 as it arrives, flush, journal, marker and manifest, install by one move), fresh and
// resumed from half (the half hashed first), next to `curl -s [-C -] -o f URL && sync f` of the
// same file from the same host. The four are interleaved round by round, five rounds; the
// counters are the medians in milliseconds and their ratios.
// Last measured (a quiet machine): fresh 639 ms against curl's 863 (0.74x), resumed 573 against
// 567 (1.01x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "support/ScriptedHttpHost.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using murmory::testing::ScriptedHttpHost;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSize = 512u << 20;
constexpr int kRounds = 5;

std::shared_ptr<const std::string> modelBytes() {
  static const auto bytes = [] {
    auto text = std::make_shared<std::string>(kSize, '\0');
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= kSize; i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(text->data() + i, &v, 8);
    }
    return std::shared_ptr<const std::string>(std::move(text));
  }();
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void writeHalf(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(modelBytes()->data(), static_cast<std::streamsize>(kSize / 2));
}

void BM_VisualModelDownload(benchmark::State& state) {
  const auto bytes = modelBytes();
  ScriptedHttpHost host([bytes](const ScriptedHttpHost::Request& request) { return ScriptedHttpHost::serve(bytes, request); });
  const fs::path folder = fs::path(MURMORY_BENCH_DIR) / "bench-model-download";
  fs::remove_all(folder);
  fs::create_directories(folder);

  ai::FrameSearchModelCatalog catalog;
  catalog.version = "bench-v1";
  catalog.baseURLs = {host.base()};
  catalog.files = {{"model.gguf", static_cast<std::int64_t>(kSize), platform::Sha256::hex(*bytes)}};
  catalog.dimension = 16;
  asio::thread_pool pool(2);
  auto installer = [&] {
    ai::FrameSearchModelInstaller::Dependencies d;
    d.catalog = catalog;
    d.root = folder / "root";
    d.dataFolder = folder;
    d.http = std::make_shared<platform::HttpClient>();
    return ai::FrameSearchModelInstaller::create(pool.get_executor(), std::move(d));
  };
  auto ours = [&](bool resumed) {
    fs::remove_all(folder / "root");
    if (resumed) writeHalf(folder / "root" / ".partial" / "bench-v1" / "model.gguf");
    auto running = installer();
    const auto start = Clock::now();
    asio::co_spawn(pool, running->download(false, nullptr), asio::use_future).get();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto curl = [&](bool resumed) {
    const fs::path file = folder / "curl.gguf";
    fs::remove(file);
    if (resumed) writeHalf(file);
    const std::string command = std::string("curl -s ") + (resumed ? "-C - " : "") + "-o '" + file.string() + "' '" +
                                host.url("model.gguf") + "' && sync '" + file.string() + "'";
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (fs::file_size(file) != kSize) state.SkipWithError("curl wrote another size");
    return ms;
  };
  std::vector<double> oursFresh, curlFresh, oursResumed, curlResumed;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      oursFresh.push_back(ours(false));
      curlFresh.push_back(curl(false));
      oursResumed.push_back(ours(true));
      curlResumed.push_back(curl(true));
    }
  }
  state.counters["ours_fresh_ms"] = median(oursFresh);
  state.counters["curl_fresh_ms"] = median(curlFresh);
  state.counters["fresh_ratio"] = median(oursFresh) / median(curlFresh);
  state.counters["ours_resumed_ms"] = median(oursResumed);
  state.counters["curl_resumed_ms"] = median(curlResumed);
  state.counters["resumed_ratio"] = median(oursResumed) / median(curlResumed);
  fs::remove_all(folder);
  pool.join();
}

}  // namespace

BENCHMARK(BM_VisualModelDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
