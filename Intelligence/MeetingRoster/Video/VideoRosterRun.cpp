#include "Intelligence/MeetingRoster/Video/VideoRosterRun.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/FrameSearch/Screens/KeyText.h"

namespace murmory::ai {
namespace {

using namespace unitrect;
using Kind = MeetingRosterTimeline::Event::Kind;

bool sameLabel(const VideoTileLabel& a, const VideoTileLabel& b) {
  return a.rawName == b.rawName && a.boundingBox == b.boundingBox;
}

Kind eventKind(VideoRosterToast::Kind kind) { return kind == VideoRosterToast::Kind::join ? Kind::join : Kind::leave; }

}  // namespace

VideoRosterRun::VideoRosterRun(const VideoLayoutProfile& profile_, MeetingRosterConfiguration configuration_,
                               VideoRosterTuning tuning_, double audioLeadTime_, std::optional<std::string> selfHint_)
    : profile(&profile_),
      configuration(configuration_),
      tuning(tuning_),
      audioLeadTime(audioLeadTime_),
      differ(profile_.platform, MeetingRosterTimeline::Source::video, configuration_),
      selfHint(std::move(selfHint_)) {}

VideoRosterConsolidator VideoRosterRun::consolidator() const {
  return VideoRosterConsolidator(VideoRosterConsolidator::Tuning::standard, configuration);
}

bool VideoRosterRun::hasRowMate(const VideoTileLabel& label, const MeetingVideoFrameView& frameView) const {
  const auto& l = label.boundingBox;
  for (const auto& other : frameView.labels) {
    if (sameLabel(other, label)) continue;
    const auto& m = other.boundingBox;
    if (std::fabs(maxY(m) - maxY(l)) > tuning.rowMateMaxBaselineShift) continue;
    if (std::fabs(minX(m) - minX(l)) < tuning.rowMateMinSeparation) continue;
    if (std::max(minX(m) - maxX(l), minX(l) - maxX(m)) >= tuning.rowMateMinGap) return true;
  }
  return false;
}

void VideoRosterRun::recordSightings(const MeetingVideoFrameView& v, double time) {
  using Source = VideoNameSighting::Source;
  if (!profile->consolidatesNames) return;
  if (v.foundPanel) {
    for (std::size_t i = 0; i < v.entries.size(); ++i)
      sightings.push_back({v.entries[i].rawName, time, i < v.panelRows.size() ? v.panelRows[i] : cv::Rect2d(), Source::panel});
  }
  std::optional<double> stripBottom;
  for (const auto& label : v.labels) {
    if (hasRowMate(label, v) && maxY(label.boundingBox) < tuning.stripMaxBottom)
      stripBottom = std::max(stripBottom.value_or(maxY(label.boundingBox)), maxY(label.boundingBox));
  }
  if (stripBottom) strip = Strip{*stripBottom, time};
  const bool stripKnown = strip && !(time - strip->at > tuning.stripMemory);
  const double stripInForce = stripKnown ? strip->bottom : 0;
  const auto cons = consolidator();
  for (const auto& label : v.labels) {
    const auto& l = label.boundingBox;
    if (v.wholeList && !cons.listedName(label.rawName, *v.wholeList)) continue;
    if (maxY(l) < tuning.stripMaxBottom) {
      const bool titled = std::any_of(v.labels.begin(), v.labels.end(), [&](const VideoTileLabel& m) {
        if (sameLabel(m, label)) return false;
        const auto& mb = m.boundingBox;
        return minY(mb) > maxY(l) - 0.005 && minY(mb) - maxY(l) < tuning.tileTitleMaxGap &&
               std::fabs(midX(mb) - midX(l)) < tuning.tileTitleMaxCentreShift;
      });
      if (titled) continue;
    }
    if (hasRowMate(label, v)) {
      sightings.push_back({label.rawName, time, l, Source::label});
      continue;
    }
    const auto words = keytext::splitSpaces(RosterNameNormalizer::foldedKey(label.rawName));
    if (words.size() >= 2 && (!stripKnown || minY(l) <= stripInForce + tuning.belowStripMargin))
      sightings.push_back({label.rawName, time, l, Source::lone});
  }
  if (v.stage && (!v.wholeList || cons.listedName(v.stage->rawName, *v.wholeList)))
    sightings.push_back({v.stage->rawName, time, v.stage->boundingBox, Source::stage});
}

std::vector<RosterSnapshot::Entry> VideoRosterRun::recordToasts(const std::vector<VideoRosterToast>& toasts,
                                                                double time) {
  std::vector<RosterSnapshot::Entry> joined;
  for (const auto& toast : toasts) {
    const Kind kind = eventKind(toast.kind);
    const bool repeat = std::any_of(toastEvents.begin(), toastEvents.end(), [&](const auto& e) {
      return e.kind == kind && time - e.time <= tuning.toastRepeatWindow &&
             RosterNameNormalizer::isSamePerson(e.name, toast.rawName, configuration);
    });
    if (repeat) continue;
    toastEvents.push_back({time, kind, toast.rawName});
    VideoRosterCounts::bump(counts.toasts);
    if (kind == Kind::join) {
      RosterSnapshot::Entry entry;
      entry.rawName = toast.rawName;
      joined.push_back(std::move(entry));
    }
  }
  return joined;
}

void VideoRosterRun::add(const RosterSnapshot& snapshot) {
  if (profile->consolidatesNames) {
    buffered.push_back(snapshot);
  } else {
    differ.add(snapshot);
  }
  if (snapshot.rosterVisible) VideoRosterCounts::bump(counts.rosterFrames);
  if (view && view->foundPanel) VideoRosterCounts::bump(counts.panelFrames);
  if (snapshot.speakingVisible) VideoRosterCounts::bump(counts.speakingVisibleFrames);
  if (snapshot.rosterVisible || !snapshot.speakingRawNames.empty() || !snapshot.entries.empty()) usable = true;
}

std::pair<RosterDiffer, bool> VideoRosterRun::replayConsolidated() const {
  const auto result = consolidator().consolidate(sightings, selfHint);
  const std::optional<std::string> selfKey =
      result.selfName ? std::optional(RosterNameNormalizer::foldedKey(*result.selfName)) : std::nullopt;
  RosterDiffer replay = differ;
  bool replayUsable = false;
  // The name a reading takes in the replay: the user's or the person's consolidated spelling,
  // with the reading's parenthesised tail kept; none for a reading that is no person.
  const auto candidate = [&](const std::string& raw) -> std::optional<std::string> {
    if (raw == videoRosterSelfMarker) return result.selfName;
    if (!RosterNameNormalizer::normalize(raw, false)) return std::nullopt;
    const auto key = RosterNameNormalizer::nameKey(raw);
    if (!key) return std::nullopt;
    const auto display = result.nameByKey.find(*key);
    if (display == result.nameByKey.end()) return std::nullopt;
    const auto open = raw.find('(');
    return open == std::string::npos ? display->second : display->second + " " + raw.substr(open);
  };
  for (const auto& s : buffered) {
    RosterSnapshot out;
    out.time = s.time;
    out.rosterVisible = s.rosterVisible;
    out.speakingVisible = s.speakingVisible;
    std::vector<std::optional<std::string>> keys;
    for (const auto& e : s.entries) {
      const auto name = candidate(e.rawName);
      if (!name) continue;
      const auto key = RosterNameNormalizer::nameKey(*name);
      // An absent key matches nothing.
      if (key && std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
      RosterSnapshot::Entry entry = e;
      entry.rawName = *name;
      if (selfKey && key == *selfKey) entry.isSelf = true;
      keys.push_back(key);
      out.entries.push_back(std::move(entry));
    }
    for (const auto& raw : s.speakingRawNames) {
      const auto name = candidate(raw);
      if (!name) continue;
      if (std::find(out.speakingRawNames.begin(), out.speakingRawNames.end(), *name) != out.speakingRawNames.end())
        continue;
      out.speakingRawNames.push_back(*name);
    }
    if (s.rosterVisible || !out.entries.empty() || !out.speakingRawNames.empty()) replayUsable = true;
    replay.add(out);
  }
  return {std::move(replay), replayUsable};
}

std::optional<MeetingRosterTimeline> VideoRosterRun::finish(double end) const {
  if (!sawCallEvidence) return std::nullopt;
  auto [finalDiffer, finalUsable] =
      profile->consolidatesNames ? replayConsolidated() : std::pair<RosterDiffer, bool>{differ, usable};
  if (!finalUsable && toastEvents.empty()) return std::nullopt;
  MeetingRosterTimeline timeline = finalDiffer.finish(end);
  const double window = configuration.leaveAfterMissing + configuration.videoRosterOCRInterval;
  for (const auto& e : toastEvents) {
    const auto normalized = RosterNameNormalizer::normalize(e.name, false);
    const std::string name = normalized ? normalized->name : e.name;
    const bool merged = std::any_of(timeline.events.begin(), timeline.events.end(), [&](const auto& x) {
      return x.kind == e.kind && std::fabs(x.time - e.time) <= window &&
             RosterNameNormalizer::isSamePerson(x.name, name, configuration);
    });
    if (merged) continue;
    timeline.events.push_back({e.time, e.kind, name});
    auto person = std::find_if(timeline.participants.begin(), timeline.participants.end(), [&](const auto& p) {
      return RosterNameNormalizer::isSamePerson(p.name, name, configuration);
    });
    if (person == timeline.participants.end()) {
      MeetingRosterTimeline::Participant p;
      p.name = name;
      p.firstSeen = p.lastSeen = e.time;
      timeline.participants.push_back(std::move(p));
    } else if (e.kind == Kind::join) {
      person->firstSeen = std::min(person->firstSeen, e.time);
    } else {
      person->lastSeen = std::max(person->lastSeen, e.time);
    }
  }
  std::stable_sort(timeline.events.begin(), timeline.events.end(),
                   [](const auto& a, const auto& b) { return a.time < b.time; });
  const double lag = configuration.videoSpeakingCueLag;
  std::vector<MeetingRosterTimeline::SpeakingInterval> intervals;
  for (auto interval : timeline.speakingIntervals) {
    interval.start = std::max(0.0, interval.start - lag);
    interval.end = std::max(0.0, interval.end - lag);
    if (interval.start < interval.end) intervals.push_back(std::move(interval));
  }
  timeline.speakingIntervals = std::move(intervals);
  return timeline;
}

}  // namespace murmory::ai
