#pragma once
// The toolkit both cross-recording context builders share: the passage record, passages rendered as
// context lines within a character budget, passages turned into answer sources, blocks joined into
// one context, and a token budget split among recordings by their relevance. Pure functions; lengths
// are user-perceived characters.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Intelligence/RAG/AnswerSources.h"

namespace murmory::ai {

namespace MultiRecordingContextBuilder {

struct Segment {
  std::int64_t id = 0;
  std::string speaker;
  double startTime = 0;
  std::string text;
  bool operator==(const Segment&) const = default;
};

struct RecordingBlock {
  std::string text;
  std::vector<AnswerSource> passages;
  bool operator==(const RecordingBlock&) const = default;
};

struct Head {
  std::string text;
  long long remainingCharacters = 0;
  bool operator==(const Head&) const = default;
};

struct Built {
  std::string text;
  std::vector<std::vector<AnswerSource>> passages;  // one list per block
  bool operator==(const Built&) const = default;
};

using Timestamp = std::function<std::string(double seconds)>;

// "[speaker] [time] text\n", the line of one passage.
std::string line(const Segment& segment, const Timestamp& timestamp);
// "Key segments:\n" and as many lines, in order, as fit `budgetChars` (the heading not counted; the
// first line that does not fit ends the walk); the empty text for no segments.
std::pair<std::string, std::vector<Segment>> keySegmentLines(const std::vector<Segment>& segments, long long budgetChars,
                                                             const Timestamp& timestamp);
std::vector<AnswerSource> sources(std::int64_t recordingId, const std::string& recordingTitle,
                                  const std::vector<Segment>& included);
// Blocks joined by a blank line.
Built assemble(const std::vector<RecordingBlock>& blocks);
// One token budget per score (best recording first), never more than `tokenBudget` together.
std::vector<long long> budgets(const std::vector<float>& scores, long long tokenBudget, bool periodFloor);

}  // namespace MultiRecordingContextBuilder

}  // namespace murmory::ai
