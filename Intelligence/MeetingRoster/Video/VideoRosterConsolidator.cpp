#include "Intelligence/MeetingRoster/Video/VideoRosterConsolidator.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "Intelligence/FrameSearch/Screens/CommandTokens.h"
#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"
#include "Platform/Unicode.h"

namespace murmory::ai {
namespace {

namespace kt = keytext;
namespace uni = platform::unicode;
using Source = VideoNameSighting::Source;

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (auto w : kt::splitSpaces(text))
    if (!w.empty()) out.emplace_back(w);
  return out;
}

std::string joinWords(const std::vector<std::string>& ws, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += ws[i];
  }
  return out;
}

std::size_t length(std::string_view text) { return kt::length(text); }

std::string key(std::string_view name) { return RosterNameNormalizer::foldedKey(name); }

std::string trimmed(std::string_view text) { return std::string(kt::trimWhitespaceAndNewlines(text)); }

// The normalized name, or the text when normalizing rejects it.
std::string normalizedOrSelf(std::string_view text) {
  const auto normalized = RosterNameNormalizer::normalize(text, false);
  return normalized ? normalized->name : std::string(text);
}

struct Group {
  std::vector<std::pair<std::string, int>> display;  // spelling -> count, in first-seen order
  std::vector<VideoNameSighting> sightings;
  bool selfMarked = false;
  const std::string& firstSpelling() const { return display.front().first; }
};

struct Person {
  std::string key;
  std::string name;
  double seconds = 0;
  bool selfMarked = false;
};

}  // namespace

const VideoRosterConsolidator::Tuning VideoRosterConsolidator::Tuning::standard{};

std::string_view rawValue(VideoNameSighting::Source source) {
  switch (source) {
    case Source::panel:
      return "panel";
    case Source::label:
      return "label";
    case Source::stage:
      return "stage";
    case Source::outlined:
      return "outlined";
    case Source::lone:
      break;
  }
  return "lone";
}

// ---- spelling comparison ----

std::size_t VideoRosterConsolidator::editDistance(std::string_view a, std::string_view b) {
  return CommandTokens::editDistance(uni::normalizeNFC(a), uni::normalizeNFC(b),
                                     std::numeric_limits<std::size_t>::max());
}

std::string VideoRosterConsolidator::withoutLeadingMarkKey(std::string_view k) {
  const auto ws = words(k);
  if (ws.size() >= 3 && length(ws[0]) <= 2) return joinWords(ws, 1, ws.size());
  return std::string(k);
}

bool VideoRosterConsolidator::differsInOneLongWord(std::string_view a, std::string_view b) {
  const auto wa = words(a), wb = words(b);
  if (wa.size() != wb.size() || wa.size() < 3) return false;
  int differing = -1;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    if (wa[i] == wb[i]) continue;
    if (differing >= 0) return false;
    differing = static_cast<int>(i);
  }
  if (differing < 0) return false;
  const auto& x = wa[differing];
  const auto& y = wb[differing];
  return length(x) >= 6 && length(y) >= 6 && editDistance(x, y) < 2;
}

bool VideoRosterConsolidator::closeReadings(std::string_view a, std::string_view b) {
  const auto wa = words(a), wb = words(b);
  const auto& shorter = wb.size() < wa.size() ? wb : wa;
  const auto& longer = wb.size() < wa.size() ? wa : wb;
  if (shorter.size() < 2) return false;
  std::size_t joinedLength = 0;
  for (const auto& w : shorter) joinedLength += length(w);
  if (joinedLength < 10) return false;
  std::size_t total = 0;
  for (std::size_t i = 0; i < shorter.size(); ++i) {
    const auto x = kt::characters(shorter[i]);
    const auto y = kt::characters(longer[i]);
    const std::size_t n = std::min(x.size(), y.size());
    const bool prefixMode = i + 1 == shorter.size() && x.size() != y.size();
    std::string cx = shorter[i], cy = longer[i];
    if (prefixMode) {
      cx = kt::prefix(shorter[i], n);
      cy = kt::prefix(longer[i], n);
    }
    const std::size_t d = editDistance(cx, cy);
    if (d > 0) {
      const bool allowed = prefixMode ? (n >= 4 && d <= 1) : (n >= 7 && d <= 2);
      const bool sameStart = !x.empty() && !y.empty() && uni::normalizeNFC(x[0]) == uni::normalizeNFC(y[0]);
      if (!allowed || !sameStart) return false;
    }
    total += d;
  }
  return total < 4;
}

bool VideoRosterConsolidator::looselyTheName(std::string_view user, std::string_view read) const {
  const auto wa = words(key(user)), wb = words(key(read));
  if (wa.size() != wb.size() || wa.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < wa.size(); ++i)
    if (wa[i] != wb[i]) return false;
  const auto& la = wa.back();
  const auto& lb = wb.back();
  const std::size_t na = length(la), nb = length(lb);
  if (na < 4) return false;
  const std::size_t d = editDistance(la, lb);
  if (d < 2) return true;
  if (nb < 3 || kt::prefix(la, 2) != kt::prefix(lb, 2)) return false;
  const long allowance = std::max<long>(2, static_cast<long>(na) - static_cast<long>(nb) + 1);
  return static_cast<long>(d) <= allowance;
}

bool VideoRosterConsolidator::sameSpelling(std::string_view a, std::string_view b) const {
  if (RosterNameNormalizer::isSamePerson(a, b, configuration_)) return true;
  const std::string fa = key(a), fb = key(b);
  const std::string ka = withoutLeadingMarkKey(fa), kb = withoutLeadingMarkKey(fb);
  if ((ka != fa || kb != fb) && ka == kb) return true;
  if (differsInOneLongWord(ka, kb) || closeReadings(ka, kb)) return true;
  const bool bShorter = length(kb) < length(ka);
  const std::string& shortKey = bShorter ? kb : ka;
  const std::string& longKey = bShorter ? ka : kb;
  int letters = 0;
  for (auto c : kt::characters(shortKey))
    if (kt::isLetter(kt::firstCodePoint(c))) ++letters;
  return letters >= tuning_.minPrefixLetters && shortKey.find(' ') != std::string::npos &&
         longKey.starts_with(shortKey);
}

bool VideoRosterConsolidator::isSelfName(std::string_view name, const std::optional<std::string>& hint) const {
  if (!hint) return false;
  const std::string h = trimmed(*hint);
  if (h.empty()) return false;
  return sameSpelling(h, name) || looselyTheName(h, name);
}

std::optional<std::string> VideoRosterConsolidator::listedName(std::string_view name,
                                                               const std::vector<std::string>& list) const {
  const std::string reading = normalizedOrSelf(name);
  std::vector<std::string> listed;
  listed.reserve(list.size());
  for (const auto& l : list) listed.push_back(normalizedOrSelf(l));
  for (const auto& l : listed)
    if (sameSpelling(l, reading)) return l;
  if (listed.empty()) return std::nullopt;
  const std::string readingKey = key(reading);
  std::vector<std::pair<std::size_t, std::size_t>> scores;  // distance, index
  for (std::size_t i = 0; i < listed.size(); ++i) scores.emplace_back(editDistance(key(listed[i]), readingKey), i);
  std::stable_sort(scores.begin(), scores.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  const auto& best = scores.front();
  if (static_cast<double>(best.first) > length(key(listed[best.second])) / 4.0) return std::nullopt;
  if (scores.size() > 1 && !(best.first < scores[1].first)) return std::nullopt;
  return listed[best.second];
}

// ---- consolidation ----

double VideoRosterConsolidator::longestTrack(std::vector<VideoNameSighting> sightings) const {
  struct Track {
    double first, last;
    cv::Rect2d box;
  };
  std::stable_sort(sightings.begin(), sightings.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  std::vector<Track> tracks;
  for (const auto& s : sightings) {
    bool joined = false;
    for (auto& t : tracks) {
      if (s.time - t.last <= tuning_.maxGap && std::fabs(t.box.x - s.box.x) <= tuning_.maxShiftX &&
          std::fabs(t.box.y - s.box.y) <= tuning_.maxShiftY) {
        t.last = std::max(t.last, s.time);
        t.box = s.box;
        joined = true;
        break;
      }
    }
    if (!joined) tracks.push_back({s.time, s.time, s.box});
  }
  double longest = 0;
  for (const auto& t : tracks) longest = std::max(longest, t.last - t.first);
  return longest;
}

VideoRosterConsolidator::Result VideoRosterConsolidator::consolidate(const std::vector<VideoNameSighting>& sightings,
                                                                     const std::optional<std::string>& selfHint) const {
  Result result;
  if (sightings.empty()) return result;
  double earliest = sightings.front().time, latest = sightings.front().time;
  for (const auto& s : sightings) {
    earliest = std::min(earliest, s.time);
    latest = std::max(latest, s.time);
  }
  const double span = latest - earliest;
  const double threshold = std::min(tuning_.minStableSeconds, std::max(0.0, tuning_.maxStableShareOfSpan * span));

  std::vector<std::string> order;
  std::map<std::string, Group> groups;
  for (const auto& s : sightings) {
    const auto normalized = RosterNameNormalizer::normalize(s.raw, false);
    if (!normalized) continue;
    const std::string k = key(normalized->name);
    if (k.empty()) continue;
    auto [it, fresh] = groups.try_emplace(k);
    if (fresh) order.push_back(k);
    Group& g = it->second;
    auto spelling = std::find_if(g.display.begin(), g.display.end(),
                                 [&](const auto& d) { return d.first == normalized->name; });
    if (spelling == g.display.end()) {
      g.display.emplace_back(normalized->name, 1);
    } else {
      spelling->second = spelling->second == std::numeric_limits<int>::max() ? spelling->second : spelling->second + 1;
    }
    g.sightings.push_back(s);
    g.selfMarked = g.selfMarked || normalized->isSelf;
  }

  const bool anyNotLone =
      std::any_of(sightings.begin(), sightings.end(), [](const auto& s) { return s.source != Source::lone; });
  const auto allOf = [](const Group& g, auto pred) { return std::all_of(g.sightings.begin(), g.sightings.end(), pred); };

  std::optional<std::string> selfLikeKey;
  const bool anyMarked = std::any_of(groups.begin(), groups.end(), [](const auto& g) { return g.second.selfMarked; });
  const bool hintMatches =
      !trimmed(selfHint.value_or("")).empty() &&
      std::any_of(groups.begin(), groups.end(),
                  [&](const auto& g) { return isSelfName(g.second.firstSpelling(), selfHint); });
  if (!anyMarked && !hintMatches && span > 0) {
    std::vector<std::string> selfLike;
    for (const auto& k : order) {
      const Group& g = groups.at(k);
      if (allOf(g, [](const auto& s) { return s.source == Source::lone; }) &&
          longestTrack(g.sightings) >= tuning_.selfLikeShareOfSpan * span)
        selfLike.push_back(k);
    }
    if (selfLike.size() == 1) selfLikeKey = selfLike.front();
  }

  std::vector<Person> people;
  for (const auto& k : order) {
    const Group& g = groups.at(k);
    const double t = longestTrack(g.sightings);
    if (!(t >= threshold && (t > 0 || threshold == 0))) continue;
    const bool hintSays = isSelfName(g.firstSpelling(), selfHint);
    if (words(k).size() == 1 &&
        allOf(g, [](const auto& s) { return s.source == Source::label || s.source == Source::lone; }) && !hintSays)
      continue;
    if (anyNotLone && allOf(g, [](const auto& s) { return s.source == Source::lone; }) && !g.selfMarked &&
        selfLikeKey != k && !hintSays)
      continue;
    const std::pair<std::string, int>* best = nullptr;
    std::string bestNfc;
    for (const auto& d : g.display) {
      std::string nfc = uni::normalizeNFC(d.first);
      if (!best || d.second > best->second || (d.second == best->second && nfc < bestNfc)) {
        best = &d;
        bestNfc = std::move(nfc);
      }
    }
    people.push_back({k, best->first, t, g.selfMarked});
  }

  // Two people's tile labels read as one line.
  std::vector<std::string> allNames;
  for (const auto& p : people) allNames.push_back(p.name);
  std::set<std::string> nameKeys;
  for (const auto& n : allNames) nameKeys.insert(key(n));
  std::erase_if(people, [&](const Person& p) {
    const auto ws = words(p.name);
    if (ws.size() < 4) return false;
    for (std::size_t k = 2; k + 2 <= ws.size(); ++k) {
      if (nameKeys.contains(key(joinWords(ws, 0, k))) && nameKeys.contains(key(joinWords(ws, k, ws.size()))))
        return true;
    }
    return false;
  });

  std::stable_sort(people.begin(), people.end(), [](const Person& a, const Person& b) {
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    const auto la = length(a.name), lb = length(b.name);
    if (la != lb) return la > lb;
    return a.key < b.key;
  });
  struct Kept {
    std::string key, name;
  };
  std::vector<Kept> kept;
  std::set<std::string> flagged;
  for (const auto& p : people) {
    auto found = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return sameSpelling(p.name, k.name); });
    if (found == kept.end()) {
      kept.push_back({p.key, p.name});
      result.nameByKey[p.key] = p.name;
      result.secondsByName[p.name] = p.seconds;
      if (p.selfMarked) flagged.insert(p.key);
      continue;
    }
    if (words(p.name).size() > words(found->name).size() && withoutLeadingMarkKey(key(p.name)) != key(found->name)) {
      const std::string old = found->name;
      for (auto& [k, v] : result.nameByKey)
        if (v == old) v = p.name;
      const auto oldSeconds = result.secondsByName.find(old);
      const double seconds = oldSeconds == result.secondsByName.end() ? 0 : oldSeconds->second;
      if (oldSeconds != result.secondsByName.end()) result.secondsByName.erase(oldSeconds);
      result.secondsByName[p.name] = seconds;
      found->name = p.name;
    }
    result.nameByKey[p.key] = found->name;
    if (p.selfMarked) flagged.insert(found->key);
  }

  std::string h;
  for (const auto& k : kept) {
    if (flagged.contains(k.key)) {
      h = k.name;
      break;
    }
  }
  if (h.empty()) h = trimmed(selfHint.value_or(""));
  if (h.empty()) return result;
  std::vector<const Kept*> matching;
  for (const auto& k : kept)
    if (sameSpelling(h, k.name) || looselyTheName(h, k.name)) matching.push_back(&k);
  if (matching.empty()) return result;
  std::string self = h;
  const std::string hKey = key(h);
  for (const auto* m : matching) {
    if (key(m->name) == hKey) {
      self = m->name;
      break;
    }
  }
  std::set<std::string> matchingNames;
  double total = 0;
  for (const auto* m : matching) {
    matchingNames.insert(m->name);
    const auto it = result.secondsByName.find(m->name);
    total += it == result.secondsByName.end() ? 0 : it->second;
  }
  for (auto& [k, v] : result.nameByKey)
    if (matchingNames.contains(v)) v = self;
  for (const auto& n : matchingNames)
    if (n != self) result.secondsByName.erase(n);
  result.secondsByName[self] = total;
  result.selfName = self;
  return result;
}

}  // namespace murmory::ai
