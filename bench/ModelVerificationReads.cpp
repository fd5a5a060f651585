// What a launch reads to know its models are intact. A model folder holds one file the size of the
// text-embedding model (334 MB, random bytes) and its manifest; a fresh process verifies it by its
// digest as a launch does, then a second fresh process does the same. Printed per process: the bytes
// it read through the kernel (rchar of /proc/self/io, page cache included, so a warm cache hides
// nothing) and its CPU time. Target: the second process reads under 1 MB. The first process's
// figures are the anchor (what every launch paid while digests were kept only in memory).
//   bench_ModelVerificationReads
// Last measured (quiet machine): first process 334.0 MB read, 0.36 CPU-s; second 646 bytes (the
// manifest and the digest record), 0.08 CPU-s (most of it the process's own start).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Platform/Runtime/ModelFolderVerification.h"
#include "Platform/Runtime/Sha256.h"
#include "support/Process.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory;

constexpr const char* childVariable = "MURMORY_BENCH_VERIFY_FOLDER";
constexpr std::uint64_t modelBytes = 334'000'000;

std::uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A verifying process: checks the folder, writes what it read to stdout, exits before main runs.
const bool childRan = [] {
  const char* folder = std::getenv(childVariable);
  if (folder == nullptr) return false;
  const auto before = bytesReadSoFar();
  const bool intact = platform::isIntactModelFolder(folder, [](const std::string&) { return std::nullopt; }, true);
  const auto read = bytesReadSoFar() - before;
  std::printf("%llu\n", static_cast<unsigned long long>(read));
  std::fflush(stdout);
  std::_Exit(intact ? 0 : 4);
}();

fs::path makeFolder() {
  const auto folder = fs::temp_directory_path() / ("murmory-bench-verify-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::vector<char> chunk(1 << 20);
  std::mt19937_64 random(7);
  platform::Sha256 digest;
  {
    std::ofstream out(folder / "model.gguf", std::ios::binary);
    for (std::uint64_t written = 0; written < modelBytes; written += chunk.size()) {
      const auto size = std::min<std::uint64_t>(chunk.size(), modelBytes - written);
      for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const auto word = random();
        std::memcpy(chunk.data() + i, &word, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(size));
      digest.update(std::string_view(chunk.data(), size));
    }
  }
  platform::ModelManifest manifest{"bench/model", "main", std::string(40, 'a'),
                                   {{"model.gguf", modelBytes, digest.finishHex(), std::nullopt}}};
  platform::writeModelManifest(folder, manifest);
  return folder;
}

struct Process {
  double megabytesRead = -1;
  double cpuSeconds = 0;
  bool intact = false;
};

Process verifyInFreshProcess(const fs::path& folder) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = testing::spawnProcess(
      {"/proc/self/exe"}, {.environment = {std::string(childVariable) + "=" + folder.string()}, .descriptors = {{pipe[1], STDOUT_FILENO}}});
  ::close(pipe[1]);
  std::string out;
  char buffer[64];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe[0]);
  Process process;
  if (pid <= 0) return process;
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  process.intact = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  process.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  if (!out.empty()) process.megabytesRead = std::strtod(out.c_str(), nullptr) / 1e6;
  return process;
}

void BM_SecondProcessVerifiesWithoutReading(benchmark::State& state) {
  const auto folder = makeFolder();
  Process first, second;
  for (auto _ : state) {
    first = verifyInFreshProcess(folder);
    second = verifyInFreshProcess(folder);
  }
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!first.intact || !second.intact) return state.SkipWithError("the folder did not verify");
  state.counters["first_MB_read"] = first.megabytesRead;
  state.counters["first_cpu_s"] = first.cpuSeconds;
  state.counters["second_MB_read"] = second.megabytesRead;
  state.counters["second_cpu_s"] = second.cpuSeconds;
}
BENCHMARK(BM_SecondProcessVerifiesWithoutReading)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
