#pragma once
// How short of memory the machine is, as background work asks for it: the kernel's pressure stall
// information (/proc/pressure/memory) and the share of memory still available (/proc/meminfo),
// turned into a level with hysteresis, so a reading near a threshold does not flap. A file that can't
// be read counts as no pressure.
#include <filesystem>
#include <optional>

namespace murmory::platform {

enum class MemoryPressureLevel { normal, warning, critical };

struct MemoryReading {
  std::optional<double> someAvg10;       // % of the last 10 s some task stalled on memory
  std::optional<double> fullAvg10;       // % of the last 10 s all tasks stalled
  std::optional<double> availableShare;  // MemAvailable / MemTotal, 0 to 1
  bool operator==(const MemoryReading&) const = default;
};

// Reads `root`/pressure/memory and `root`/meminfo. Never fails.
MemoryReading readMemory(const std::filesystem::path& root = "/proc");

// Warning from `some` avg10 ≥ 10 or less than 10 % available; critical from `full` avg10 ≥ 5 or less
// than 5 % available; back to normal only below half of that (some < 5, full < 2.5, 20 % available).
// Not thread-safe: one owner.
class MemoryPressureGauge {
 public:
  MemoryPressureLevel update(const MemoryReading& reading);
  MemoryPressureLevel level() const { return level_; }

 private:
  MemoryPressureLevel level_ = MemoryPressureLevel::normal;
};

}  // namespace murmory::platform
