// The visual model's download: a 512 MiB file from a loopback host through the installer (fetch,
// SHA-256 as it arrives, flush, journal, marker and manifest, install by one move), fresh and
// resumed from half (the half read back and hashed while the rest arrives), next to
// `curl -s [-C -] -o f URL && sync f` of the same file from the same host. The four are
// interleaved round by round, five rounds; the counters are the medians in milliseconds and their
// ratios.
// Last measured (a shared, busy machine, one run): fresh 1180 ms against curl's 1317 (0.90x),
// resumed 641 against 820 (0.78x); with the half hashed before the request (an earlier run),
// resumed 715 against 656 (1.09x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "Intelligence/FrameSearch/FrameSearchModelInstaller.h"
#include "ModelDownloadBench.h"
#include "support/ScriptedHttpHost.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;
using murmory::testing::ScriptedHttpHost;

void BM_VisualModelDownload(benchmark::State& state) {
  const auto bytes = bench::randomModelBytes(bench::modelDownloadBytes);
  ScriptedHttpHost host([bytes](const ScriptedHttpHost::Request& request) { return ScriptedHttpHost::serve(bytes, request); });
  const fs::path folder = fs::path(MURMORY_BENCH_DIR) / "bench-model-download";
  fs::remove_all(folder);
  fs::create_directories(folder);

  ai::FrameSearchModelCatalog catalog;
  catalog.version = "bench-v1";
  catalog.baseURLs = {host.base()};
  catalog.files = {{"model.gguf", static_cast<std::int64_t>(bytes->size()), platform::Sha256::hex(*bytes)}};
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
    if (resumed) bench::writeFirstHalf(folder / "root" / ".partial" / "bench-v1" / "model.gguf", *bytes);
    auto running = installer();
    return bench::millisecondsOf([&] { asio::co_spawn(pool, running->download(false, nullptr), asio::use_future).get(); });
  };
  bench::compareWithCurl(state, 5, *bytes, host.url("model.gguf"), folder / "curl.gguf", ours);
  fs::remove_all(folder);
  pool.join();
}

}  // namespace

BENCHMARK(BM_VisualModelDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
