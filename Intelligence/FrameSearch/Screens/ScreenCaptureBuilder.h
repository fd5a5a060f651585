#pragma once
// Turns the read shared-screen states that are not slides into a short list of key-screen drafts:
// chrome and the meeting app's own screens removed, repeated showings merged, each titled and given
// a kind. A pure value over its configuration; any thread may use it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/FrameSearch/RecognizedTextLine.h"
#include "Intelligence/FrameSearch/Screens/ScreenCapture.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"

namespace murmory::ai {

// One read state of a shared-screen run.
struct ScreenCaptureCandidate {
  std::int64_t run = 0;  // states of one shared window or document share it
  cv::Rect2d area;  // content rectangle within the frame
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::int64_t sampleMs = 0;  // time of the representative picture
  std::vector<RecognizedTextLine> lines;  // boxes relative to `area`
  std::uint64_t hash = 0;
  bool scrolling = false;
  std::int64_t durationMs() const { return endMs > startMs ? endMs - startMs : 0; }
  bool operator==(const ScreenCaptureCandidate&) const = default;
};

struct ScreenCaptureDraft {
  struct Appearance {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const Appearance&) const = default;
  };
  std::size_t candidate = 0;            // the opening candidate, whose picture stands for the capture
  std::vector<std::size_t> candidates;  // every candidate merged in, opening one first
  std::vector<Appearance> appearances;  // ascending by start
  std::optional<std::string> title;
  std::vector<std::string> lines;     // all lines of the opening candidate, in reading order
  std::vector<std::string> newLines;  // lines new when the draft opened, in reading order
  ScreenCaptureKind kind = ScreenCaptureKind::window;
  std::set<std::string> words;  // words of the opening candidate's kept lines

  std::int64_t firstTimeMs() const { return appearances.empty() ? 0 : appearances.front().startMs; }
  std::string ocrText() const;
  std::string newText() const;
  bool operator==(const ScreenCaptureDraft&) const = default;
};

class ScreenCaptureBuilder {
 public:
  using Words = std::set<std::string>;

  explicit ScreenCaptureBuilder(ScreenCaptureConfiguration configuration) : configuration_(std::move(configuration)) {}
  const ScreenCaptureConfiguration& configuration() const { return configuration_; }

  // Drafts ordered by first showing; at most `maximumCaptures` of them.
  std::vector<ScreenCaptureDraft> captures(const std::vector<ScreenCaptureCandidate>& candidates) const;

  // The chrome words of each candidate: call-wide, place-wide and meeting-control words.
  std::vector<Words> chromeLines(const std::vector<ScreenCaptureCandidate>& candidates) const;
  // The state shows the meeting app itself (share picker, lobby, participants).
  bool isMeetingScreen(const std::vector<RecognizedTextLine>& lines) const;
  // Lower-cased runs of letters and numbers joined with single spaces.
  static std::string key(std::string_view text);
  // The lines with a lettered word of which fewer than `lineKnownWordShare` are in `known`.
  std::vector<RecognizedTextLine> newLinesOf(const std::vector<RecognizedTextLine>& lines, const Words& known) const;
  bool isTrivial(const std::vector<RecognizedTextLine>& newLines, const Words& seen) const;
  // The draft the candidate builds on: the one keeping most of its words, else `previous`.
  std::optional<std::size_t> referenceCapture(const Words& words, std::optional<std::size_t> previous,
                                              const std::vector<Words>& drafts) const;
  ScreenCaptureKind kind(const ScreenCaptureCandidate& candidate, const std::vector<RecognizedTextLine>& lines) const;
  // The breadcrumb, heading, title-bar line or first wordy line; none when no line reads as a title.
  std::optional<std::string> title(const std::vector<RecognizedTextLine>& lines) const;
  bool isTitleText(const RecognizedTextLine& line) const;

  // Reading order: higher rows first, then left to right within a row (tops within half the smaller
  // height). Not transitive on staggered rows, so sorting uses a stable insertion that asks only
  // this question.
  static bool readsBefore(const RecognizedTextLine& a, const RecognizedTextLine& b);
  static std::vector<RecognizedTextLine> inReadingOrder(std::vector<RecognizedTextLine> lines);

 private:
  Words wordsOf(std::string_view text) const;

  ScreenCaptureConfiguration configuration_;
};

}  // namespace murmory::ai
