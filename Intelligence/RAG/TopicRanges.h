#pragma once
// A meeting's topics as stored records: where the model said topics begin (transcript line numbers
// with proposed names), or the topic windows a long meeting was read in, turned into time spans
// with titles. A title is a given name, else the model's proposed name when it is a real name and
// not words copied from what was said, else the span's clock range.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Database/RecordingRecords.h"
#include "Database/TopicRecords.h"
#include "Intelligence/RAG/TranscriptChunk.h"

namespace murmory::ai {

class TopicRanges {
 public:
  TopicRanges() = delete;

  struct Span {
    std::int64_t begin = 0;  // line indices, half-open
    std::int64_t end = 0;
    std::optional<std::string> name;
    bool operator==(const Span&) const = default;
  };

  // Spans in line order; spans shorter than `minimumLines` are merged into a neighbour.
  static std::vector<Span> spans(const std::map<std::int64_t, std::string>& starts, std::int64_t segmentCount,
                                 std::int64_t minimumLines);
  // One record per span that holds a line other than the user's notes (negative ids), in time
  // order; `names[t]` is the name given for the span at position t.
  static std::vector<db::TopicDraft> drafts(const std::map<std::int64_t, std::string>& starts,
                                            const std::vector<db::TranscriptSegment>& segments,
                                            std::int64_t minimumLines,
                                            const std::vector<std::optional<std::string>>& names);
  // One record per topic group of a long meeting's reading windows; `names[g]` is the name given
  // for group g, and when present it alone decides (a missing name gives the clock range).
  static std::vector<db::TopicDraft> drafts(const std::vector<TranscriptChunk>& windows,
                                            const std::vector<std::optional<std::string>>& names);
};

}  // namespace murmory::ai
