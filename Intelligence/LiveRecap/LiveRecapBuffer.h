#pragma once
// The live recap's transcript: the two tracks, one line of it, the rolling buffer of the last
// minutes and the test for a microphone line that only echoes the remote side. Plain values; the
// session serializes access.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"

namespace murmory::ai {

enum class LiveRecapTrack { you, remote };

std::string_view rawValue(LiveRecapTrack track);  // "you", "remote"
std::optional<LiveRecapTrack> liveRecapTrack(std::string_view rawValue);
std::string_view label(LiveRecapTrack track);  // "You", "Remote"

struct LiveRecapLine {
  LiveRecapTrack track = LiveRecapTrack::you;
  double start = 0;  // seconds on the live timeline
  std::string text;

  // "Remote: hello".
  std::string labelled() const;
  bool operator==(const LiveRecapLine&) const = default;
};

class LiveRecapBuffer {
 public:
  explicit LiveRecapBuffer(const LiveRecapConfiguration& configuration);

  // In append order, which need not be start order.
  const std::vector<LiveRecapLine>& lines() const { return lines_; }

  // Trims white space, keeps the text's last maxLineCharacters characters, appends and trims at the
  // line's start. False (and nothing changed) for a text of white space only.
  bool append(const LiveRecapLine& line);
  // Drops lines that start before now − retention.
  void trim(double now);
  // Lines starting at or after reference − seconds, the reference being `now` or the newest start.
  std::vector<LiveRecapLine> lines(double inLast, std::optional<double> now = std::nullopt) const;
  std::optional<double> newestStart() const;
  std::vector<LiveRecapLine> lastLines(std::int64_t count) const;
  std::string text(double inLast, std::optional<double> now = std::nullopt) const;
  // Characters of the lines that start strictly after `after`.
  std::int64_t characters(double after) const;
  struct Counts {
    std::int64_t lines = 0;
    std::int64_t characters = 0;
  };
  Counts counts() const;
  void removeLines(const std::function<bool(const LiveRecapLine&)>& predicate);
  void removeAll() { lines_.clear(); }

  bool operator==(const LiveRecapBuffer&) const = default;

 private:
  std::vector<LiveRecapLine> lines_;
  double retention_;
  std::int64_t maxLineCharacters_;
};

namespace LiveRecapEchoFilter {
// Whether a `you` line is the remote side heard again through the microphone.
bool isEcho(const LiveRecapLine& line, const std::vector<LiveRecapLine>& recent, const LiveRecapConfiguration& configuration);
// Lower case, runs of anything but letters and numbers as one space, no space at either end.
std::string normalized(std::string_view text);
// How much of `a` is found in `b`, from 0 to 1, by character trigrams.
double similarity(std::string_view a, std::string_view b);
}  // namespace LiveRecapEchoFilter

}  // namespace murmory::ai
