#pragma once
// Where a long mono recording is cut into chunks for the maker's cloud: no chunk longer than the
// maximum, each cut at the quietest short stretch of a search window aimed so that what is left
// divides evenly, and an overlap with the next chunk when that stretch is no real pause. Pure.
#include <cstdint>
#include <functional>
#include <vector>

namespace murmory::ai {

struct CloudChunkingConfiguration {
  double maxChunkDuration = 300;
  double cutSearchWindow = 30;
  double fallbackOverlap = 5;
  double pauseDuration = 0.3;
  double minimumChunkDuration = 60;
  double requestTimeout = 300;  // idle limit of one upload
  int maxConcurrentUploads = 2;

  static const CloudChunkingConfiguration standard;
};

struct CloudChunkPlan {
  std::int64_t startFrame = 0;
  std::int64_t endFrame = 0;  // exclusive
  bool overlapsPrevious = false;
  bool operator==(const CloudChunkPlan&) const = default;
};

struct CloudChunkPlanner {
  struct Cut {
    std::int64_t frame = 0;
    bool isPause = false;
    bool operator==(const Cut&) const = default;
  };

  // Reads the samples of frames [first, last) of the file; may throw, which ends the planning.
  using SampleReader = std::function<std::vector<float>(std::int64_t first, std::int64_t last)>;

  // Plans covering frames 0..frameCount without gaps, in time order; empty for no frames or a
  // sample rate that is not above 0. Reads only the search windows.
  static std::vector<CloudChunkPlan> plan(std::int64_t frameCount, double sampleRate,
                                          const CloudChunkingConfiguration& configuration,
                                          const SampleReader& readSamples);
  // The middle of the quietest `pauseDuration` stretch of `samples`, which begin at frame `offset`.
  static Cut findCut(const std::vector<float>& samples, std::int64_t offset, double sampleRate, double pauseDuration);
};

}  // namespace murmory::ai
