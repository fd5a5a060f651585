#include "Platform/MemoryPressure.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace murmory::platform {

namespace {

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !(value >= 0)) return std::nullopt;
  return value;
}

// "some avg10=1.23 avg60=... total=..." → the avg10 of the line that starts with `kind`.
std::optional<double> avg10(const std::string& content, std::string_view kind) {
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with(kind)) continue;
    const auto at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    const auto start = at + 6;
    const auto end = line.find(' ', start);
    return number(std::string_view(line).substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return std::nullopt;
}

std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

MemoryReading readMemory(const std::filesystem::path& root) {
  MemoryReading reading;
  const auto pressure = read(root / "pressure" / "memory");
  reading.someAvg10 = avg10(pressure, "some ");
  reading.fullAvg10 = avg10(pressure, "full ");
  std::istringstream info(read(root / "meminfo"));
  std::string key;
  std::optional<double> total, available;
  double value = 0;
  std::string unit;
  while (info >> key >> value) {
    std::getline(info, unit);
    if (key == "MemTotal:") total = value;
    if (key == "MemAvailable:") available = value;
  }
  if (total && available && *total > 0) reading.availableShare = std::clamp(*available / *total, 0.0, 1.0);
  return reading;
}

MemoryPressureLevel MemoryPressureGauge::update(const MemoryReading& r) {
  const double some = r.someAvg10.value_or(0), full = r.fullAvg10.value_or(0), available = r.availableShare.value_or(1);
  if (full >= 5 || available < 0.05) {
    level_ = MemoryPressureLevel::critical;
  } else if (some >= 10 || available < 0.10) {
    level_ = MemoryPressureLevel::warning;
  } else if (some < 5 && full < 2.5 && available >= 0.20) {
    level_ = MemoryPressureLevel::normal;
  } else if (level_ == MemoryPressureLevel::critical) {
    level_ = MemoryPressureLevel::warning;
  }
  return level_;
}

}  // namespace murmory::platform
