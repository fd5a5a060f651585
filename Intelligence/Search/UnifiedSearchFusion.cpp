#include "Intelligence/Search/UnifiedSearchFusion.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/Unicode.h"

namespace murmory::ai {

using Fusion = UnifiedSearchFusion;

double RecordingClock::normalizedLead(std::optional<double> lead) {
  return lead && std::isfinite(*lead) && *lead > 0 ? *lead : 0.0;
}

double RecordingClock::audioTime(double videoSeconds, std::optional<double> lead) {
  return (std::isfinite(videoSeconds) && videoSeconds >= 0 ? videoSeconds : 0.0) + normalizedLead(lead);
}

double RecordingClock::audioTimeFromVideoMs(std::int64_t videoMs, std::optional<double> lead) {
  const double seconds = static_cast<double>(std::max<std::int64_t>(videoMs, 0)) / 1000.0;
  return (std::isfinite(seconds) ? seconds : 0.0) + normalizedLead(lead);
}

double SpeakerOverlap::overlapSeconds(double start, double end, const std::vector<std::pair<double, double>>& spans) {
  if (!std::isfinite(start) || !std::isfinite(end) || !(start < end)) return 0;
  std::vector<std::pair<double, double>> clipped;
  for (const auto& [spanStart, spanEnd] : spans) {
    if (!std::isfinite(spanStart) || !std::isfinite(spanEnd) || !(spanStart < spanEnd)) continue;
    const double from = std::max(spanStart, start), to = std::min(spanEnd, end);
    if (from < to) clipped.emplace_back(from, to);
  }
  if (clipped.empty()) return 0;
  std::sort(clipped.begin(), clipped.end());
  double total = 0;
  auto [runStart, runEnd] = clipped.front();
  for (std::size_t i = 1; i < clipped.size(); ++i) {
    if (clipped[i].first <= runEnd) {
      runEnd = std::max(runEnd, clipped[i].second);
    } else {
      total += runEnd - runStart;
      runStart = clipped[i].first;
      runEnd = clipped[i].second;
    }
  }
  return total + (runEnd - runStart);
}

namespace {

std::vector<std::pair<double, double>> spansOf(const std::vector<db::SpeechSpan>& spans) {
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(spans.size());
  for (const auto& span : spans) pairs.emplace_back(span.start, span.end);
  return pairs;
}

const std::vector<db::SpeechSpan>* spansFor(const Fusion::PersonContext* person, std::int64_t recordingId) {
  if (person == nullptr) return nullptr;
  const auto found = person->spansByRecording.find(recordingId);
  return found == person->spansByRecording.end() || found->second.empty() ? nullptr : &found->second;
}

const ClosedRange& bestShowing(const std::vector<ClosedRange>& showings, std::int64_t recordingId,
                               const Fusion::PersonContext* person) {
  const auto* spans = spansFor(person, recordingId);
  if (spans == nullptr) return showings.front();
  const auto pairs = spansOf(*spans);
  const ClosedRange* best = &showings.front();
  double bestOverlap = 0;
  for (const auto& showing : showings) {
    const double overlap = SpeakerOverlap::overlapSeconds(showing.lower, showing.upper, pairs);
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = &showing;
    }
  }
  return *best;
}

bool isSpeaking(const Fusion::Resolved& moment, const Fusion::PersonContext& person,
                const UnifiedSearchConfiguration& configuration) {
  const auto& names = person.match.matchedNames;
  if (moment.speaker && std::find(names.begin(), names.end(), *moment.speaker) != names.end()) return true;
  const auto* spans = spansFor(&person, moment.recordingId);
  if (spans == nullptr || !std::isfinite(moment.start) || !std::isfinite(moment.end)) return false;
  if (moment.start < moment.end) {
    const double overlap = SpeakerOverlap::overlapSeconds(moment.start, moment.end, spansOf(*spans));
    return overlap > 0 && (overlap >= configuration.personMinimumOverlap ||
                           overlap / (moment.end - moment.start) >= configuration.personMinimumOverlapFraction);
  }
  return std::any_of(spans->begin(), spans->end(), [&](const db::SpeechSpan& span) {
    return std::isfinite(span.start) && std::isfinite(span.end) && span.start <= moment.start && moment.start <= span.end;
  });
}

double weightOf(MomentSource source, const UnifiedSearchConfiguration& c) {
  switch (source) {
    case MomentSource::transcript: return c.transcriptWeight;
    case MomentSource::slide: return c.slideWeight;
    case MomentSource::frame: return c.frameWeight;
    case MomentSource::screen: return c.screenWeight;
  }
  return 1.0;
}

// How many of the query's terms a moment was found by: each word its snippet marks counts for the
// term it shares the longest start with (a term is marked whole, or as a word it begins or that
// begins it, or as another form of its stem), case folded. Of two moments found when any word
// sufficed, the one that holds more of the query's terms comes first: "budgets budgeting" holds one.
// Without terms, the different words marked.
std::size_t wordsMarked(const std::string& markedSnippet, const std::vector<std::u32string>& terms) {
  const std::string_view text = markedSnippet;
  std::vector<std::u32string> words;
  std::vector<bool> matched(terms.size(), false);
  for (std::size_t at = text.find(FrameTextSnippet::matchStart); at != std::string_view::npos;) {
    const std::size_t from = at + FrameTextSnippet::matchStart.size();
    const std::size_t to = text.find(FrameTextSnippet::matchEnd, from);
    if (to == std::string_view::npos) break;
    const std::u32string word = platform::unicode::toCodePoints(platform::unicode::foldCase(text.substr(from, to - from)));
    at = text.find(FrameTextSnippet::matchStart, to);
    if (terms.empty()) {
      if (std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
      continue;
    }
    std::size_t best = 0, bestShared = 0;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto [a, b] = std::mismatch(word.begin(), word.end(), terms[t].begin(), terms[t].end());
      const auto shared = static_cast<std::size_t>(a - word.begin());
      if (shared > bestShared) best = t, bestShared = shared;
    }
    if (bestShared > 0) matched[best] = true;
  }
  return terms.empty() ? words.size() : static_cast<std::size_t>(std::count(matched.begin(), matched.end(), true));
}

template <class... F>
struct Visit : F... {
  using F::operator()...;
};
template <class... F>
Visit(F...) -> Visit<F...>;

}  // namespace

Fusion::Resolved Fusion::resolve(const RetrievedMoment& moment, std::optional<double> lead, const PersonContext* person) {
  Resolved resolved;
  resolved.source = moment.source;
  resolved.recordingId = moment.recordingId;
  resolved.key = moment.key;
  resolved.markedSnippet = moment.markedSnippet;
  resolved.speaker = moment.speaker;
  resolved.slideOrdinal = moment.slideOrdinal;
  resolved.holdsEveryTerm = moment.holdsEveryTerm;
  std::visit(Visit{
                 [&](const RetrievedMoment::Audio& t) {
                   resolved.start = std::isfinite(t.start) && t.start >= 0 ? t.start : 0.0;
                   resolved.end = std::isfinite(t.end) && t.end >= resolved.start ? t.end : resolved.start;
                 },
                 [&](const RetrievedMoment::VideoMs& t) {
                   resolved.start = RecordingClock::audioTimeFromVideoMs(t.start, lead);
                   resolved.end = std::max(resolved.start, RecordingClock::audioTimeFromVideoMs(t.end, lead));
                 },
                 [&](const RetrievedMoment::Slide& t) {
                   for (const auto& appearance : t.appearances) {
                     const double from = RecordingClock::audioTimeFromVideoMs(appearance.startMs, lead);
                     resolved.showings.push_back({from, std::max(from, RecordingClock::audioTimeFromVideoMs(appearance.endMs, lead))});
                   }
                   if (resolved.showings.empty()) {
                     const double first = RecordingClock::audioTimeFromVideoMs(t.firstMs, lead);
                     resolved.showings.push_back({first, first});
                   }
                   const auto& best = bestShowing(resolved.showings, moment.recordingId, person);
                   resolved.start = best.lower;
                   resolved.end = best.upper;
                 },
             },
             moment.time);
  return resolved;
}

std::vector<Fusion::Resolved> Fusion::collapse(const std::vector<Resolved>& list, double window) {
  if (!(window > 0)) return list;
  std::vector<Resolved> kept;
  std::map<std::int64_t, std::vector<double>> startsByRecording;
  for (const auto& moment : list) {
    auto& starts = startsByRecording[moment.recordingId];
    const bool near = std::any_of(starts.begin(), starts.end(),
                                  [&](double start) { return std::fabs(start - moment.start) < window; });
    if (near) continue;
    starts.push_back(moment.start);
    kept.push_back(moment);
  }
  return kept;
}

bool Fusion::momentPrecedes(const MomentHit& a, const MomentHit& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.audioTime != b.audioTime) return a.audioTime < b.audioTime;
  if (a.source != b.source) return sortPosition(a.source) < sortPosition(b.source);
  return a.id < b.id;
}

bool Fusion::recordingPrecedes(const RecordingMoments& a, const RecordingMoments& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.recordingId > b.recordingId;
}

std::vector<RecordingMoments> Fusion::fuse(const MomentsBySource& moments,
                                           const std::map<std::int64_t, std::optional<double>>& leads,
                                           const MomentSources& hints, const std::optional<PersonContext>& person,
                                           const UnifiedSearchConfiguration& configuration,
                                           const std::vector<std::string>& terms) {
  const PersonContext* context = person ? &*person : nullptr;
  std::vector<std::u32string> foldedTerms;
  for (const auto& term : terms) foldedTerms.push_back(platform::unicode::toCodePoints(platform::unicode::foldCase(term)));
  std::map<MomentSource, std::vector<Resolved>> resolved;
  for (auto source : allMomentSources) {
    std::vector<Resolved> list;
    if (const auto found = moments.find(source); found != moments.end()) {
      for (const auto& moment : found->second) {
        const auto lead = leads.find(moment.recordingId);
        if (lead == leads.end()) continue;
        list.push_back(resolve(moment, lead->second, context));
      }
    }
    const double window = source == MomentSource::transcript ? configuration.transcriptCollapseWindow
                          : source == MomentSource::frame    ? configuration.frameCollapseWindow
                                                             : 0.0;
    resolved[source] = collapse(list, window);
  }

  // A frame that shows a matched slide or screen adds nothing to it.
  std::map<std::int64_t, std::vector<ClosedRange>> shown;
  for (auto source : {MomentSource::slide, MomentSource::screen}) {
    for (const auto& moment : resolved[source]) {
      auto& ranges = shown[moment.recordingId];
      ranges.insert(ranges.end(), moment.showings.begin(), moment.showings.end());
    }
  }
  if (!shown.empty()) {
    auto& frames = resolved[MomentSource::frame];
    std::erase_if(frames, [&](const Resolved& frame) {
      const auto found = shown.find(frame.recordingId);
      if (found == shown.end()) return false;
      return std::any_of(found->second.begin(), found->second.end(), [&](const ClosedRange& range) {
        return range.lower <= frame.start && frame.start <= range.upper;
      });
    });
  }

  // Snippets are read only for the moments kept: most of a search's candidates are cut below.
  struct Candidate {
    MomentHit hit;
    const std::string* markedSnippet;
    bool holdsEveryTerm;
    std::size_t words;  // of the query's, for one found when any sufficed
    bool before(const Candidate& other) const {
      if (holdsEveryTerm != other.holdsEveryTerm) return holdsEveryTerm;
      if (!holdsEveryTerm && words != other.words) return words > other.words;
      return false;
    }
  };
  struct Group {
    std::int64_t recordingId;
    std::vector<Candidate> candidates;
    double score;
  };
  std::map<std::int64_t, std::vector<Candidate>> byRecording;
  std::vector<std::int64_t> order;
  for (auto source : allMomentSources) {
    const double weight = weightOf(source, configuration) * (hints.contains(source) ? configuration.hintMultiplier : 1.0);
    const auto& list = resolved[source];
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto& moment = list[i];
      double score = weight / (configuration.rrfK + static_cast<double>(i + 1));
      std::optional<std::string> personLabel;
      if (context) {
        if (isSpeaking(moment, *context, configuration)) {
          score *= configuration.personBoost;
          personLabel = context->match.displayName();
        } else if (!context->recordingIds.contains(moment.recordingId)) {
          score *= configuration.personAbsentPenalty;
        }
      }
      std::string id = std::string(rawValue(source)) + "-" + std::to_string(moment.recordingId) + "-" + moment.key;
      auto [entry, added] = byRecording.try_emplace(moment.recordingId);
      if (added) order.push_back(moment.recordingId);
      entry->second.push_back({MomentHit(std::move(id), moment.recordingId, source, moment.start, moment.end, {},
                                         moment.speaker, moment.slideOrdinal, score, std::move(personLabel),
                                         moment.showings),
                               &moment.markedSnippet, moment.holdsEveryTerm,
                               moment.holdsEveryTerm ? 0 : wordsMarked(moment.markedSnippet, foldedTerms)});
    }
  }

  std::vector<Group> kept;
  const auto perRecording = static_cast<std::size_t>(std::max<std::int64_t>(configuration.momentsPerRecording, 0));
  for (auto recordingId : order) {
    auto& candidates = byRecording[recordingId];
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      if (a.before(b) || b.before(a)) return a.before(b);
      return momentPrecedes(a.hit, b.hit);
    });
    if (candidates.size() > perRecording) candidates.resize(perRecording);
    const double score = candidates.empty() ? 0.0 : candidates.front().hit.score;
    kept.push_back({recordingId, std::move(candidates), score});
  }
  // A recording by its best moment.
  std::stable_sort(kept.begin(), kept.end(), [](const Group& a, const Group& b) {
    if (!a.candidates.empty() && !b.candidates.empty()) {
      const auto& x = a.candidates.front();
      const auto& y = b.candidates.front();
      if (x.before(y) || y.before(x)) return x.before(y);
    }
    return recordingPrecedes({a.recordingId, {}, a.score}, {b.recordingId, {}, b.score});
  });
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(configuration.recordingLimit, 0));
  if (kept.size() > limit) kept.resize(limit);

  std::vector<RecordingMoments> groups;
  groups.reserve(kept.size());
  for (auto& group : kept) {
    std::vector<MomentHit> hits;
    hits.reserve(group.candidates.size());
    for (auto& candidate : group.candidates) {
      candidate.hit.snippet = FrameTextSnippet::parse(*candidate.markedSnippet);
      hits.push_back(std::move(candidate.hit));
    }
    groups.push_back({group.recordingId, std::move(hits), group.score});
  }
  return groups;
}

}  // namespace murmory::ai
