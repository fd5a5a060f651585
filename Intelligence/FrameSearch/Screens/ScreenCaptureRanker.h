#pragma once
// What the key-screen ranking reads of a recording's speech.
#include <string>

namespace murmory::ai {

struct ScreenCaptureRanker {
  // One transcript line, seconds on the recording's audio clock.
  struct TranscriptLine {
    double start = 0;
    double end = 0;
    std::string text;
    bool operator==(const TranscriptLine&) const = default;
  };
};

}  // namespace murmory::ai
