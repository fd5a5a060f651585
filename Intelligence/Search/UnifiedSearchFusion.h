#pragma once
// The four retrievers' ranked lists become one answer: every moment placed on its recording's
// audio clock, near moments collapsed, frames that only repeat a matched slide dropped, scores by
// weighted reciprocal rank (hinted sources and the named person's moments raised, recordings
// without that person lowered), grouped by recording, best first, moments that hold every term of
// the query before the rest. Pure; safe on any thread.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Database/SearchRecords.h"
#include "Intelligence/Search/MomentRetrievers.h"
#include "Intelligence/Search/UnifiedSearchConfiguration.h"

namespace murmory::ai {

// Video positions on the transcript's clock: the audio started `lead` seconds before the video.
struct RecordingClock {
  RecordingClock() = delete;
  // The lead when present, finite and above 0; else 0.
  static double normalizedLead(std::optional<double> lead);
  // A negative or non-finite position counts as 0.
  static double audioTime(double videoSeconds, std::optional<double> lead);
  static double audioTimeFromVideoMs(std::int64_t videoMs, std::optional<double> lead);
};

struct SpeakerOverlap {
  SpeakerOverlap() = delete;
  // Seconds of [start, end] covered by the union of the spans; malformed spans count nothing.
  static double overlapSeconds(double start, double end, const std::vector<std::pair<double, double>>& spans);
};

struct UnifiedSearchFusion {
  UnifiedSearchFusion() = delete;

  struct PersonContext {
    PersonMatch match;
    std::map<std::int64_t, std::vector<db::SpeechSpan>> spansByRecording;
    std::set<std::int64_t> recordingIds;  // where one of the matched names occurs at all
  };

  struct Resolved {
    MomentSource source = MomentSource::transcript;
    std::int64_t recordingId = 0;
    std::string key;
    double start = 0;  // audio clock, never negative
    double end = 0;    // never below start
    std::vector<ClosedRange> showings;
    std::string markedSnippet;
    std::optional<std::string> speaker;
    std::optional<std::int64_t> slideOrdinal;
    bool holdsEveryTerm = true;
    bool operator==(const Resolved&) const = default;
  };

  using MomentsBySource = std::map<MomentSource, std::vector<RetrievedMoment>>;

  // `leads` has a key for every recording that still exists; moments of other recordings are dropped.
  // Moments that hold every term of the query come before those found by some of them, and of
  // those, the ones whose snippets mark more of its words first, in each recording and across
  // recordings (a recording by its best moment); within each of these tiers, by score. `terms`:
  // the query's content terms, of which the snippets' marks are counted.
  static std::vector<RecordingMoments> fuse(const MomentsBySource& moments,
                                            const std::map<std::int64_t, std::optional<double>>& leads,
                                            const MomentSources& hints, const std::optional<PersonContext>& person,
                                            const UnifiedSearchConfiguration& configuration,
                                            const std::vector<std::string>& terms = {});
  static Resolved resolve(const RetrievedMoment& moment, std::optional<double> lead, const PersonContext* person);
  // Keeps, in order, each moment no kept moment of its recording starts less than `window` from.
  static std::vector<Resolved> collapse(const std::vector<Resolved>& list, double window);

  // Higher score first, then earlier, then transcript, slide, screen, frame, then id.
  static bool momentPrecedes(const MomentHit& a, const MomentHit& b);
  // Higher score first, then the larger recording id.
  static bool recordingPrecedes(const RecordingMoments& a, const RecordingMoments& b);
};

}  // namespace murmory::ai
