#include "Database/PendingVideoMux.h"

#include <charconv>
#include <limits>

#include "Database/RecordingFileNames.h"
#include "Platform/FileUtil.h"
#include "Platform/Paths.h"

namespace murmory::db {

namespace fs = std::filesystem;

const std::string PendingVideoMux::attributeName = std::string(platform::kMediaAlignmentAttributeName);
const std::string PendingVideoMux::attemptsAttributeName = std::string(platform::kApplicationId) + ".mux-attempts";
const std::string PendingVideoMux::slowAttemptsAttributeName =
    std::string(platform::kApplicationId) + ".mux-slow-attempts";

fs::path PendingVideoMux::videoURL(const fs::path& recordingFile) { return recordingVideoFile(recordingFile); }

bool PendingVideoMux::isPending(const fs::path& video) { return hasAttribute(attributeName, video); }

std::int64_t PendingVideoMux::failedAttempts(const fs::path& video) { return count(attemptsAttributeName, video); }

std::int64_t PendingVideoMux::slowAttempts(const fs::path& video) { return count(slowAttemptsAttributeName, video); }

std::optional<std::int64_t> PendingVideoMux::recordFailedAttempt(const fs::path& video) {
  return increment(attemptsAttributeName, video);
}

std::optional<std::int64_t> PendingVideoMux::recordSlowAttempt(const fs::path& video) {
  return increment(slowAttemptsAttributeName, video);
}

std::optional<std::int64_t> PendingVideoMux::parseCount(std::string_view text) {
  // from_chars takes a minus sign but not a plus sign; the stored form allows either.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Parse the magnitude unsigned so that the most negative value is accepted too.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > maxPositive + 1) return std::nullopt;
  if (magnitude == maxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

bool PendingVideoMux::hasAttribute(std::string_view name, const fs::path& file) {
  if (file.empty()) return false;
  try {
    return platform::findExtendedAttribute(file, name).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::int64_t PendingVideoMux::count(std::string_view name, const fs::path& file) {
  if (file.empty()) return 0;
  std::optional<std::string> value;
  try {
    value = platform::findExtendedAttribute(file, name);
  } catch (const std::exception&) {
    return 0;
  }
  if (!value || value->empty() || value->size() > maxCounterBytes) return 0;
  return parseCount(*value).value_or(0);
}

std::optional<std::int64_t> PendingVideoMux::increment(std::string_view name, const fs::path& file) {
  if (file.empty()) return std::nullopt;
  const std::int64_t current = count(name, file);
  // No caller comes near this; a counter that cannot grow is reported as not stored.
  if (current == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  const std::int64_t next = current + 1;
  try {
    platform::setExtendedAttribute(file, name, std::to_string(next));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return next;
}

}  // namespace murmory::db
