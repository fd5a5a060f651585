// The speech and language models' download from the model hub: a 512 MiB file from a loopback hub
// through the hub client (listing, the file into its .part with SHA-256 as it arrives, fsync,
// digest check, rename, manifest and revision marker), fresh and resumed from half (the half read
// back and hashed while the rest arrives), next to `curl -s [-C -] -o f URL && sync f` of the same
// file from the same host. The four are interleaved round by round, five rounds; the counters are
// the medians in milliseconds and their ratios.
// Last measured (a shared, busy machine, one run): fresh 1398 ms against curl's 1404 (1.00x),
// resumed 696 against 852 (0.82x); with the half hashed before the request (an earlier run),
// resumed 1104 against 735 (1.50x).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>

#include "ModelDownloadBench.h"
#include "Platform/Runtime/HubClient.h"
#include "Platform/Runtime/Sha256.h"
#include "support/ScriptedHttpHost.h"

namespace {

const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";

void BM_ModelHubDownload(benchmark::State& state) {
  namespace fs = std::filesystem;
  using namespace murmory;
  using murmory::testing::ScriptedHttpHost;
  const auto bytes = bench::randomModelBytes(bench::modelDownloadBytes);
  const nlohmann::json file = {{"rfilename", "model.bin"},
                               {"size", 134},
                               {"lfs", {{"sha256", platform::Sha256::hex(*bytes)}, {"size", bytes->size()}}}};
  const std::string listing = nlohmann::json{{"sha", kCommit}, {"siblings", {file}}}.dump();
  ScriptedHttpHost host([bytes, listing](const ScriptedHttpHost::Request& request) {
    if (request.path.starts_with("/api/models/")) return ScriptedHttpHost::answer(200, {}, listing);
    return ScriptedHttpHost::serve(bytes, request);
  });
  const fs::path folder = fs::path(MURMORY_BENCH_DIR) / "bench-hub-download";
  fs::remove_all(folder);
  fs::create_directories(folder);

  platform::HubClientConfiguration configuration;
  configuration.endpoint = host.base();
  platform::HubClient hub(std::make_shared<platform::HttpClient>(), configuration);
  auto ours = [&](bool resumed) {
    fs::remove_all(folder / "model");
    if (resumed) bench::writeFirstHalf(folder / "model" / "model.bin.part", *bytes);
    asio::io_context context;
    return bench::millisecondsOf([&] {
      auto done = asio::co_spawn(context, hub.download("bench/model", kCommit, {}, folder / "model"), asio::use_future);
      context.run();
      done.get();
    });
  };
  bench::compareWithCurl(state, 5, *bytes, host.url("bench/model/resolve/" + kCommit + "/model.bin"),
                         folder / "curl.bin", ours);
  fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_ModelHubDownload)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
