#include "Intelligence/Search/UnifiedSearchConfiguration.h"

#include <cmath>

namespace murmory::ai {

std::string_view rawValue(MomentSource source) {
  switch (source) {
    case MomentSource::transcript: return "transcript";
    case MomentSource::slide: return "slide";
    case MomentSource::frame: return "frame";
    case MomentSource::screen: return "screen";
  }
  return "transcript";
}

std::optional<MomentSource> momentSourceFromRawValue(std::string_view raw) {
  for (auto source : allMomentSources) {
    if (rawValue(source) == raw) return source;
  }
  return std::nullopt;
}

int sortPosition(MomentSource source) {
  switch (source) {
    case MomentSource::transcript: return 0;
    case MomentSource::slide: return 1;
    case MomentSource::screen: return 2;
    case MomentSource::frame: return 3;
  }
  return 0;
}

namespace {

UnifiedSearchConfiguration makeStandard() {
  UnifiedSearchConfiguration c;
  c.commonWordNames = {"april", "art", "bill", "chase", "dawn", "drew", "faith", "frank", "grace", "hope",
                       "ivy", "jack", "joy", "june", "mark", "max", "may", "miles", "penny", "pat",
                       "ray", "rich", "rob", "rose", "sandy", "summer", "sue", "will", "win"};
  c.fillerWords = {"when", "where", "what", "who", "which", "how", "why", "did", "does",
                   "moment", "moments", "time", "times", "part", "bit", "point", "find", "recording",
                   "recordings", "meeting", "meetings", "call", "calls", "talked", "talk", "talking", "discussed"};
  c.slideHintWords = {"slide", "slides", "deck", "presentation", "presented", "presenting"};
  c.frameHintWords = {"screen", "screens", "video", "onscreen", "shared", "sharing", "demo"};
  c.transcriptHintWords = {"said", "say", "says", "saying", "mention", "mentioned", "mentions", "spoke", "speaking",
                           "asked"};
  return c;
}

}  // namespace

const UnifiedSearchConfiguration UnifiedSearchConfiguration::standard = makeStandard();

const std::set<std::string>& UnifiedSearchConfiguration::hintWords(MomentSource source) const {
  switch (source) {
    case MomentSource::transcript: return transcriptHintWords;
    case MomentSource::slide: return slideHintWords;
    case MomentSource::frame:
    case MomentSource::screen: return frameHintWords;
  }
  return transcriptHintWords;
}

MomentHit::MomentHit(std::string id, std::int64_t recordingId, MomentSource source, double audioTime,
                     double audioEndTime, FrameTextSnippet snippet, std::optional<std::string> speaker,
                     std::optional<std::int64_t> slideOrdinal, double score, std::optional<std::string> personLabel,
                     std::vector<ClosedRange> showings)
    : id(std::move(id)),
      recordingId(recordingId),
      source(source),
      audioTime(audioTime),
      audioEndTime(std::isnan(audioEndTime) || audioEndTime < audioTime ? audioTime : audioEndTime),
      snippet(std::move(snippet)),
      speaker(std::move(speaker)),
      slideOrdinal(slideOrdinal),
      score(score),
      personLabel(std::move(personLabel)),
      showings(std::move(showings)) {}

std::vector<MomentHit> UnifiedSearchResults::allMoments() const {
  std::vector<MomentHit> moments;
  for (const auto& group : groups) moments.insert(moments.end(), group.moments.begin(), group.moments.end());
  return moments;
}

const UnifiedSearchResults& UnifiedSearchResults::empty() {
  static const UnifiedSearchResults results{};
  return results;
}

const platform::Logger& UnifiedSearchLog::logger() {
  static const platform::Logger logger("UnifiedSearch");
  return logger;
}

}  // namespace murmory::ai
