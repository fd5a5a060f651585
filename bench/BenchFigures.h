#pragma once
// Small helpers the benchmarks that compare with a command or repeat their rounds share.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace murmory::bench {

// The median of the figures of several rounds (0 for none).
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The rounds a benchmark runs: MURMORY_BENCH_ROUNDS when set (at least 1), else `standard`.
inline int rounds(int standard) {
  const char* value = std::getenv("MURMORY_BENCH_ROUNDS");
  return value ? std::max(1, std::atoi(value)) : standard;
}

// Threads of this process now.
inline int processThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A program of this build: beside the running benchmark, in bin/.
inline std::filesystem::path besideThisProgram(const char* name) {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / name;
}

// Seconds a shell command takes; throws when it fails.
inline double commandSeconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A memory figure of this process from /proc/self/status ("VmRSS", "VmHWM"), in MB; 0 when absent.
inline double processStatusMB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string key = field + ":";
  while (std::getline(status, line))
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(key.size())) / 1024.0;
  return 0;
}

}  // namespace murmory::bench
