#pragma once
// How idle the cores this process may run on are: the kernel's count of each core's idle time
// (/proc/stat) read twice, the idle share of each core between the readings summed. A computation
// that starts more threads than there are idle cores shares cores with the busy ones, and each of
// its barriers then waits for whichever of its threads the scheduler put aside.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace murmory::platform {

struct CoreTimes {
  std::uint64_t idle = 0;   // ticks idle or waiting for I/O
  std::uint64_t total = 0;  // every tick counted
};

// Each core's times from the text of /proc/stat, by core number; the cores outside `usable`
// (when given) left out.
std::map<int, CoreTimes> parseCoreTimes(std::string_view procStat, const std::optional<std::vector<int>>& usable = {});

// The idle cores between two readings: each core's idle share of the ticks between them, summed
// over the cores both hold. None when no core counted a tick meanwhile.
std::optional<double> idleCoresBetween(const std::map<int, CoreTimes>& earlier, const std::map<int, CoreTimes>& later);

// The cores this process may run on, by number.
std::vector<int> usableCoreNumbers();

// Reads the idle cores now: the share since the previous reading when it was taken between
// `shortest` and twenty times that ago, else over a fresh interval of `shortest`; none where /proc/stat cannot be read.
// Safe for concurrent use.
std::optional<double> idleCoresNow(std::chrono::milliseconds shortest = std::chrono::milliseconds(20));

}  // namespace murmory::platform
