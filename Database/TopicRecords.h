#pragma once
// A recording's topics: what a caller hands in and what the store gives back. Defined apart from
// DatabaseManager (which names them under the same names) so that code using only the records need
// not include the manager.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::db {

using Date = platform::Date;

struct TopicDraft {
  std::string title;
  double startTime = 0;  // seconds on the audio clock
  double endTime = 0;
  bool operator==(const TopicDraft&) const = default;
};

struct StoredTopic {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  int ordinal = 0;
  std::string title;
  double startTime = 0;
  double endTime = 0;
  bool operator==(const StoredTopic&) const = default;
};

}  // namespace murmory::db
