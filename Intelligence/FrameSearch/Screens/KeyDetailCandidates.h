#pragma once
// The rule-based front of key details: a recording's screen captures and slides become sources,
// their recognised lines are read for credentials, IDs, secrets, commands and addresses, readings
// of one value are gathered into clusters, scored, filtered and offered as candidates. Pure work
// on plain values; values can be secrets, so nothing here logs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Database/MediaRecords.h"
#include "Intelligence/FrameSearch/Screens/CommandTokens.h"
#include "Intelligence/FrameSearch/Screens/KeyDetail.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailConfiguration.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureRanker.h"

namespace murmory::ai {

struct KeyDetailCandidates {
  // Recognised lines longer than this are cut before they are read: the pairwise comparisons of
  // the rules grow with line length, and no value worth copying is that long.
  static constexpr std::size_t maximumLineCharacters = 2000;

  struct Source {
    KeyDetail::Source kind = KeyDetail::Source::screen;
    std::int64_t id = 0;
    int ordinal = 0;
    std::string title;
    std::int64_t firstTimeMs = 0;
    std::vector<db::SlideAppearance> appearances;
    std::string ocrText;
    bool operator==(const Source&) const = default;
  };

  struct Candidate {
    KeyDetailKind kind = KeyDetailKind::added;
    std::string label;
    std::string value;
    int sourceIndex = 0;
    std::vector<int> sourceIndexes;
    std::vector<std::string> context;
    std::string said;
    double score = 0;
    bool isTemplate = false;
    bool isFromList = false;
    std::map<std::string, int> readings;
    bool needsCheck = false;
    bool operator==(const Candidate&) const = default;
  };

  struct Reading {
    KeyDetailKind kind = KeyDetailKind::added;
    std::string label;
    std::string value;
    int lineIndex = 0;
    bool isTemplate = false;
    bool inList = false;
    bool operator==(const Reading&) const = default;
  };

  enum class Continuation { explicitMark, trailingOption, openQuote };

  struct Cluster {
    KeyDetailKind kind = KeyDetailKind::added;
    std::string label;
    std::string folded;
    int firstSource = 0;
    int firstLine = 0;
    bool isTemplate = false;
    // Distinct values as read with their counts, in first-reading order (so that nothing depends
    // on hash order).
    std::vector<std::pair<std::string, int>> readings;
    std::vector<int> sourceIndexes;
    bool listOnly = true;
    std::vector<CommandTokens::Tokens> commandWords;

    static Cluster born(const Reading& reading, int sourceIndex);
    void add(const Reading& reading, int sourceIndex);
    void merge(const Cluster& other);
    std::string bestValue() const;
    // At most 8 folded variants; equal counts keep first-reading order.
    std::vector<std::string> foldedReadings() const;
    bool needsCheck() const;
    // Whether `other` (folded) may belong here, judged against the variant `known`.
    bool matches(std::string_view known, std::string_view other, const KeyDetailCandidates& candidates) const;
    // The cluster match rule for a new value of `kind`.
    bool accepts(KeyDetailKind kind, std::string_view value, const KeyDetailCandidates& candidates) const;
    // The same rule for a value prepared once and put to many clusters: its command words
    // (commands) or its folded form (the rest), against this cluster's foldedReadings() `known`.
    bool accepts(KeyDetailKind kind, const CommandTokens::Tokens& words, std::string_view folded,
                 const std::vector<std::string>& known, const KeyDetailCandidates& candidates) const;
  };

  KeyDetailConfiguration configuration;
  ScreenCaptureConfiguration keyConfiguration;

  // ---- sources ----
  static std::vector<Source> sources(const std::vector<db::StoredScreenCapture>& screens,
                                     const std::vector<db::StoredSlide>& slides);
  static std::vector<std::string> lines(std::string_view text);

  // ---- readings ----
  std::vector<Reading> readings(const std::vector<std::string>& lines) const;
  std::optional<std::pair<std::string, int>> command(int start, const std::vector<std::string>& lines) const;
  std::optional<std::string> commandStart(std::string_view line) const;
  std::optional<Continuation> continuation(std::string_view command) const;
  static bool isCredentialLabel(std::string_view label);
  static bool readsAsSentence(std::string_view text);
  static std::string trimmedAddress(std::string_view address);
  static bool hasHost(std::string_view address);
  static bool isWellFormedURL(std::string_view raw, std::string_view trimmed);
  static std::string addressLabel(std::string_view address, std::string_view line);

  // ---- clusters ----
  std::vector<Cluster> mergingSimilar(std::vector<Cluster> clusters) const;
  std::vector<Cluster> absorbingCutCommands(std::vector<Cluster> clusters) const;
  static bool sameURL(std::string_view a, std::string_view b);
  static bool sharesRun(std::string_view a, std::string_view b, std::size_t length);

  // ---- scoring and offering ----
  double score(const Cluster& cluster) const;
  static std::vector<Candidate> worthOffering(const std::vector<Candidate>& candidates);
  static bool isTalkedAbout(const Candidate& candidate);
  static bool looksGarbled(std::string_view text);

  // ---- the run ----
  std::vector<Candidate> candidates(const std::vector<Source>& sources,
                                    const std::vector<ScreenCaptureRanker::TranscriptLine>& transcript,
                                    double audioLeadTime) const;
  // The clusters of the sources after both whole-list passes (the run before candidates are made).
  std::vector<Cluster> clusters(const std::vector<Source>& sources) const;
};

}  // namespace murmory::ai
