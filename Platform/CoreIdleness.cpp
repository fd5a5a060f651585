#include "Platform/CoreIdleness.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

namespace murmory::platform {

namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::uint64_t> number(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc()) return std::nullopt;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  return value;
}

std::optional<std::map<int, CoreTimes>> readCoreTimes(const std::vector<int>& usable) {
  std::ifstream file("/proc/stat");
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  auto times = parseCoreTimes(text, usable);
  if (times.empty()) return std::nullopt;
  return times;
}

}  // namespace

std::map<int, CoreTimes> parseCoreTimes(std::string_view procStat, const std::optional<std::vector<int>>& usable) {
  std::map<int, CoreTimes> cores;
  while (!procStat.empty()) {
    const auto end = procStat.find('\n');
    std::string_view line = procStat.substr(0, end);
    procStat.remove_prefix(end == std::string_view::npos ? procStat.size() : end + 1);
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int core = 0;
    const auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), core);
    if (error != std::errc()) continue;
    line.remove_prefix(static_cast<std::size_t>(after - line.data()));
    if (usable && std::find(usable->begin(), usable->end(), core) == usable->end()) continue;
    // user nice system idle iowait irq softirq steal (guest time is within user already)
    CoreTimes times;
    for (int field = 0; field < 8; ++field) {
      const auto value = number(line);
      if (!value) break;
      times.total += *value;
      if (field == 3 || field == 4) times.idle += *value;
    }
    cores[core] = times;
  }
  return cores;
}

std::optional<double> idleCoresBetween(const std::map<int, CoreTimes>& earlier, const std::map<int, CoreTimes>& later) {
  double idle = 0;
  bool counted = false;
  for (const auto& [core, now] : later) {
    const auto before = earlier.find(core);
    if (before == earlier.end() || now.total <= before->second.total || now.idle < before->second.idle) continue;
    const double ticks = static_cast<double>(now.total - before->second.total);
    idle += std::min(1.0, static_cast<double>(now.idle - before->second.idle) / ticks);
    counted = true;
  }
  if (!counted) return std::nullopt;
  return idle;
}

std::vector<int> usableCoreNumbers() {
  std::vector<int> numbers;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) != 0) return numbers;
  for (int core = 0; core < CPU_SETSIZE; ++core)
    if (CPU_ISSET(core, &cores)) numbers.push_back(core);
  return numbers;
}

std::optional<double> idleCoresNow(std::chrono::milliseconds shortest) {
  static std::mutex mutex;
  static std::optional<std::pair<Clock::time_point, std::map<int, CoreTimes>>> previous;
  const auto usable = usableCoreNumbers();
  std::optional<std::pair<Clock::time_point, std::map<int, CoreTimes>>> earlier;
  {
    std::lock_guard lock(mutex);
    // An old reading would tell how idle the cores were then, not as the computation starts.
    const auto age = previous ? Clock::now() - previous->first : Clock::duration::max();
    if (age >= shortest && age <= 20 * shortest) earlier = previous;
  }
  if (!earlier) {
    auto first = readCoreTimes(usable);
    if (!first) return std::nullopt;
    earlier.emplace(Clock::now(), std::move(*first));
    std::this_thread::sleep_for(shortest);
  }
  auto later = readCoreTimes(usable);
  if (!later) return std::nullopt;
  const auto idle = idleCoresBetween(earlier->second, *later);
  std::lock_guard lock(mutex);
  previous.emplace(Clock::now(), std::move(*later));
  return idle;
}

}  // namespace murmory::platform
