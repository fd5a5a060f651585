#pragma once
// The least of the transcription engine's line types that naming by voice reads and writes. The
// transcription subsystem owns them; when its own land, these go and the includes point there.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murmory::ai {

struct TranscriptionEngine {
  struct Speaker {
    enum class Kind { remote, custom, user, unknown };
    Kind kind = Kind::unknown;
    std::int64_t index = 0;  // remote
    std::string name;        // custom
    static Speaker remote(std::int64_t n) { return {Kind::remote, n, {}}; }
    static Speaker custom(std::string name) { return {Kind::custom, 0, std::move(name)}; }
    static Speaker user() { return {Kind::user, 0, {}}; }
    static Speaker unknown() { return {Kind::unknown, 0, {}}; }
    bool operator==(const Speaker&) const = default;
  };
  enum class NameSource { roster, user, voice, llm };
  struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
    Speaker speaker;
    float confidence = 0;
    std::optional<NameSource> nameSource;
    std::optional<std::int64_t> voiceProfileId;
    std::optional<std::int64_t> voiceCluster;
    std::optional<std::int64_t> roomCluster;
    std::optional<std::int64_t> diarizationCluster;
    bool operator==(const Segment&) const = default;
  };
};

}  // namespace murmory::ai
