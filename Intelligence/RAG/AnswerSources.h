#pragma once
// The passages an answer cites: one passage (AnswerSource), the rule that picks a short, varied list
// of them from what the answer's context carried (AnswerSourceSelection), and the locked holder the
// list travels in from the chat pipeline back to whoever asked (AnswerSources).
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace murmory::ai {

struct AnswerSource {
  std::int64_t recordingId = 0;
  std::string recordingTitle;
  std::int64_t segmentId = 0;
  std::string speaker;
  double startTime = 0;  // seconds from the start of the recording
  std::string text;
  bool operator==(const AnswerSource&) const = default;
};

// Safe for concurrent use: each read and each replacement is atomic against the others.
class AnswerSources {
 public:
  AnswerSources() = default;
  AnswerSources(const AnswerSources&) = delete;
  AnswerSources& operator=(const AnswerSources&) = delete;

  std::vector<AnswerSource> all() const;
  // Replacing with an empty list clears the holder.
  void replace(std::vector<AnswerSource> sources);

 private:
  mutable std::mutex lock_;
  std::vector<AnswerSource> stored_;  // REQUIRES: lock_
};

namespace AnswerSourceSelection {

inline constexpr int maximumCount = 5;
inline constexpr double mergeWindow = 30.0;  // seconds within which two passages are one moment

// At most `maximum` sources from one list per recording (in the context's order): passages of one
// list within `mergeWindow` of one kept earlier are dropped; then every list gives its first passage
// before any gives its second; the result is ordered by list, then by start time.
std::vector<AnswerSource> select(const std::vector<std::vector<AnswerSource>>& lists, int maximum = maximumCount,
                                 double window = mergeWindow);

}  // namespace AnswerSourceSelection

}  // namespace murmory::ai
