#pragma once
// The random benchmark models, written once into the build tree by make_tiny_models --bench.
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace murmory::bench {

inline std::filesystem::path benchModel(const char* name) {
  const std::filesystem::path folder = MURMORY_BENCH_MODELS_DIR;
  const auto file = folder / name;
#ifdef MURMORY_MAKE_TINY_MODELS
  if (!std::filesystem::exists(file)) {
    const auto command = std::string("'") + MURMORY_MAKE_TINY_MODELS + "' '" + folder.string() + "' --bench";
    if (std::system(command.c_str()) != 0) return {};
  }
#endif
  return std::filesystem::exists(file) ? file : std::filesystem::path();
}

// The tiny test models (tiny-llama.gguf and its kin), written once into the build tree; empty when
// they cannot be made.
inline std::filesystem::path tinyModelsFolder() {
  const std::filesystem::path folder = std::filesystem::path(MURMORY_BENCH_MODELS_DIR) / "tiny";
#ifdef MURMORY_MAKE_TINY_MODELS
  if (!std::filesystem::exists(folder / "tiny-llama.gguf")) {
    const auto command = std::string("'") + MURMORY_MAKE_TINY_MODELS + "' '" + folder.string() + "'";
    if (std::system(command.c_str()) != 0) return {};
  }
#endif
  return std::filesystem::exists(folder / "tiny-llama.gguf") ? folder : std::filesystem::path();
}

// Runs a command and returns its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

// Threads for the runtimes on both sides of a comparison: one per core this process may run on (a
// benchmark pinned with `taskset -c 26-31` runs six), at most 8.
inline int benchThreads() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return 8;
  return std::clamp(CPU_COUNT(&cores), 1, 8);
}

}  // namespace murmory::bench
