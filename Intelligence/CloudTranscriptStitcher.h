#pragma once
// Joins the maker cloud's chunk transcripts into one: times moved onto the recording's line and,
// where two chunks overlap, the doubled words removed at a split inside the longest run of words
// both transcripts share. Pure; never fails.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace murmory::ai {

struct CloudTimedSegment {
  struct Word {
    std::string text;  // with its own spacing, as the service sent it
    double start = 0;
    double end = 0;
    bool operator==(const Word&) const = default;
  };
  double start = 0;
  double end = 0;
  std::string text;
  std::vector<Word> words;
  bool operator==(const CloudTimedSegment&) const = default;
};

struct CloudChunkTranscript {
  double start = 0;  // on the recording's line
  double end = 0;
  bool overlapsPrevious = false;
  std::vector<CloudTimedSegment> segments;  // relative to `start`
};

struct CloudTranscriptStitcher {
  struct TimedWord {
    std::string text;
    std::string key;
    double start = 0;
    double end = 0;
  };
  struct SharedWord {
    std::size_t segment = 0;
    std::size_t position = 0;
    std::size_t wordCount = 0;
    std::string key;
    double middle = 0;
  };
  struct Match {
    std::size_t previousStart = 0;
    std::size_t nextStart = 0;
    std::size_t length = 0;
    bool operator==(const Match&) const = default;
  };

  static std::vector<CloudTimedSegment> stitch(const std::vector<CloudChunkTranscript>& chunks);

  static void join(std::vector<CloudTimedSegment>& merged, std::vector<CloudTimedSegment> next, double overlapStart,
                   double overlapEnd);
  static std::vector<TimedWord> timedWords(const CloudTimedSegment& segment);
  static std::optional<Match> longestSharedRun(const std::vector<SharedWord>& previous,
                                               const std::vector<SharedWord>& next, double tolerance);
  static std::size_t splitPoint(const Match& run, const std::vector<SharedWord>& previous,
                                const std::vector<SharedWord>& next);
  static std::optional<CloudTimedSegment> rebuild(const CloudTimedSegment& segment, const std::vector<TimedWord>& words,
                                                  const std::set<std::size_t>& dropping);
};

}  // namespace murmory::ai
