#pragma once
// Turns every name read from a meeting video into people: readings that held still long enough
// and were seen where names belong, misreadings and cut-short spellings of one person grouped
// under one display spelling, two tile labels read as one line removed, and the user found among
// them. Also the spelling comparisons that decide whether two readings are one name. A plain
// value; pure; any thread.
#include <opencv2/core/types.hpp>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"

namespace murmory::ai {

// One reading of a name on one sampled frame, at video time.
struct VideoNameSighting {
  enum class Source { panel, label, stage, outlined, lone };
  std::string raw;  // as read, uncleaned
  double time = 0;
  cv::Rect2d box;  // normalized to the frame
  Source source = Source::panel;
  bool operator==(const VideoNameSighting&) const = default;
};
std::string_view rawValue(VideoNameSighting::Source source);

class VideoRosterConsolidator {
 public:
  struct Tuning {
    double minStableSeconds = 9;
    double maxStableShareOfSpan = 0.4;
    double maxGap = 11;
    double maxShiftX = 0.012;
    double maxShiftY = 0.012;
    int minPrefixLetters = 4;
    double selfLikeShareOfSpan = 0.8;
    static const Tuning standard;
    bool operator==(const Tuning&) const = default;
  };

  struct Result {
    std::map<std::string, std::string> nameByKey;  // folded key of a reading -> the person's display name
    std::optional<std::string> selfName;
    std::map<std::string, double> secondsByName;
    bool operator==(const Result&) const = default;
  };

  VideoRosterConsolidator(Tuning tuning, MeetingRosterConfiguration configuration)
      : tuning_(tuning), configuration_(configuration) {}

  Result consolidate(const std::vector<VideoNameSighting>& sightings, const std::optional<std::string>& selfHint) const;
  // Seconds of the longest run of sightings that stayed in one place without a long pause.
  double longestTrack(std::vector<VideoNameSighting> sightings) const;

  // ---- spelling comparison ----
  // Levenshtein distance over user-perceived characters; canonically equivalent ones are equal.
  static std::size_t editDistance(std::string_view a, std::string_view b);
  // A folded key without a short mark read in front of a name: three words or more, the first of
  // at most two characters. (The label rule of the same purpose works on raw text and differs.)
  static std::string withoutLeadingMarkKey(std::string_view key);
  static bool differsInOneLongWord(std::string_view a, std::string_view b);
  static bool closeReadings(std::string_view a, std::string_view b);
  // `user` is the user's name, `read` a reading: the same name, its last word perhaps misread or cut.
  bool looselyTheName(std::string_view user, std::string_view read) const;
  bool sameSpelling(std::string_view a, std::string_view b) const;
  bool isSelfName(std::string_view name, const std::optional<std::string>& hint) const;
  // The listed name (normalized) that a reading stands for, or none.
  std::optional<std::string> listedName(std::string_view name, const std::vector<std::string>& list) const;

  const Tuning& tuning() const { return tuning_; }

 private:
  Tuning tuning_;
  MeetingRosterConfiguration configuration_;
};

}  // namespace murmory::ai
