#pragma once
// What the model download benchmarks share: a file of random bytes for a loopback host to serve,
// half of it kept on disk as an interrupted download leaves it, and `curl -s [-C -] -o f URL && sync
// f` fetching the same file from the same host beside ours, fresh and resumed, round by round.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchFigures.h"

namespace murmory::bench {

// The size of the file the download benchmarks fetch: about a Whisper small model.
constexpr std::size_t modelDownloadBytes = 512u << 20;

// The milliseconds `run` takes.
template <class Run>
double millisecondsOf(Run&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// `size` random bytes.
inline std::shared_ptr<const std::string> randomModelBytes(std::size_t size) {
  auto text = std::make_shared<std::string>(size, '\0');
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(text->data() + i, &v, 8);
  }
  return text;
}

// The first half of `bytes` at `file`, as a download stopped half way leaves it.
inline void writeFirstHalf(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
}

// Runs `ours(resumed)` and curl on `url` into `curlFile` (resumed from its first half), fresh and
// resumed, interleaved for `rounds` rounds; the medians in milliseconds and their ratios become
// the counters. `ours` returns its milliseconds.
inline void compareWithCurl(benchmark::State& state, int rounds, const std::string& bytes, const std::string& url,
                            const std::filesystem::path& curlFile, const std::function<double(bool resumed)>& ours) {
  auto curl = [&](bool resumed) {
    std::filesystem::remove(curlFile);
    if (resumed) writeFirstHalf(curlFile, bytes);
    const std::string command = std::string("curl -s ") + (resumed ? "-C - " : "") + "-o '" + curlFile.string() +
                                "' '" + url + "' && sync '" + curlFile.string() + "'";
    const double ms = millisecondsOf([&] {
      if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
    });
    if (std::filesystem::file_size(curlFile) != bytes.size()) state.SkipWithError("curl wrote another size");
    return ms;
  };
  std::vector<double> oursFresh, curlFresh, oursResumed, curlResumed;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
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
}

}  // namespace murmory::bench
