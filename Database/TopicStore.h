#pragma once
// The topic store: the operations are DatabaseManager's, declared in
// Database/Stores/TopicStoreOperations.h. This header brings their records. Also the recovery of a
// recording's topics from the Timeline section of its stored summary, for recordings whose topics
// were never stored.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Database/TopicRecords.h"

namespace murmory::db {

class TopicTimelineParser {
 public:
  TopicTimelineParser() = delete;

  // The topics of the summary's "## Timeline" section, in text order: every bold line
  // "**<start>-<end> · <title>**" up to the next heading or a "Left out: " note. Headings whose
  // times cannot be read, or whose end lies before their start, are skipped.
  static std::vector<DatabaseManager::TopicDraft> parse(std::string_view summary);
  // "Part <ordinal + 1>".
  static std::string fallbackTitle(int ordinal);
};

}  // namespace murmory::db
