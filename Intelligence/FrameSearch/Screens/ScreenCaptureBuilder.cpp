#include "Intelligence/FrameSearch/Screens/ScreenCaptureBuilder.h"

#include <algorithm>
#include <bit>
#include <map>
#include <unordered_map>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"

namespace murmory::ai {

namespace {

using Words = ScreenCaptureBuilder::Words;

bool hasLetter(std::string_view word) {
  for (auto c : keytext::characters(word)) {
    if (keytext::isLetter(keytext::firstCodePoint(c))) return true;
  }
  return false;
}

bool onlyNumbers(std::string_view word) {
  for (auto c : keytext::characters(word)) {
    if (!keytext::isNumeric(keytext::firstCodePoint(c))) return false;
  }
  return true;
}

double overlap(const UnitRect& a, const UnitRect& b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  if (w <= 0 || h <= 0) return 0;
  const double intersection = w * h;
  const double all = a.width * a.height + b.width * b.height - intersection;
  return all > 0 ? intersection / all : 0;
}

// Words that occur in at least 2 of the sets and in at least `share` of them.
Words frequentWords(const std::vector<const Words*>& sets, double share) {
  std::map<std::string, std::size_t> counts;
  for (const auto* set : sets) {
    for (const auto& word : *set) ++counts[word];
  }
  Words frequent;
  const double needed = share * static_cast<double>(sets.size());
  for (const auto& [word, count] : counts) {
    if (count >= 2 && static_cast<double>(count) >= needed) frequent.insert(word);
  }
  return frequent;
}

std::size_t knownCount(const Words& words, const Words& known) {
  std::size_t count = 0;
  for (const auto& word : words) count += known.count(word);
  return count;
}

// Word sets of one build as sorted ids, so that the candidates-by-drafts comparisons intersect
// integers instead of strings.
using IdSet = std::vector<std::uint32_t>;

std::size_t commonCount(const IdSet& a, const IdSet& b) {
  std::size_t count = 0;
  auto i = a.begin(), j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++count, ++i, ++j;
    }
  }
  return count;
}

double jaccard(const IdSet& a, const IdSet& b) {
  const std::size_t common = commonCount(a, b);
  const std::size_t all = a.size() + b.size() - common;
  return all == 0 ? 1.0 : static_cast<double>(common) / static_cast<double>(all);
}

void addAll(IdSet& into, const IdSet& from) {
  IdSet merged;
  merged.reserve(into.size() + from.size());
  std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(merged));
  into.swap(merged);
}

// The draft with the most words in common among those of which the candidate keeps at least
// `share` (the later one on a tie), else `previous`.
template <class SizeOf, class CommonOf>
std::optional<std::size_t> referenceAmong(std::size_t drafts, SizeOf sizeOf, CommonOf commonOf, double share,
                                          std::optional<std::size_t> previous) {
  std::optional<std::size_t> best;
  std::size_t bestCount = 0;
  for (std::size_t d = 0; d < drafts; ++d) {
    const std::size_t size = sizeOf(d);
    if (size == 0) continue;
    const std::size_t common = commonOf(d);
    if (static_cast<double>(common) / static_cast<double>(size) < share) continue;
    if (!best || common >= bestCount) best = d, bestCount = common;
  }
  return best ? best : previous;
}

}  // namespace

std::string ScreenCaptureDraft::ocrText() const { return keytext::joined(lines, "\n"); }
std::string ScreenCaptureDraft::newText() const { return keytext::joined(newLines, "\n"); }

Words ScreenCaptureBuilder::wordsOf(std::string_view text) const {
  return ScreenWords::tokens(text, configuration_.minimumWordLength);
}

bool ScreenCaptureBuilder::readsBefore(const RecognizedTextLine& a, const RecognizedTextLine& b) {
  const double tolerance = std::min(a.boundingBox.height, b.boundingBox.height) / 2;
  const double topA = a.boundingBox.minY(), topB = b.boundingBox.minY();
  if (std::abs(topA - topB) > tolerance) return topA < topB;
  return a.boundingBox.minX() < b.boundingBox.minX();
}

std::vector<RecognizedTextLine> ScreenCaptureBuilder::inReadingOrder(std::vector<RecognizedTextLine> lines) {
  // Each line moves before the lines it reads before, and no further: stable, and defined for a
  // comparison that is not transitive.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && readsBefore(lines[i], lines[j - 1])) --j;
    if (j < i) std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(j), lines.begin() + static_cast<std::ptrdiff_t>(i),
                           lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  return lines;
}

std::vector<Words> ScreenCaptureBuilder::chromeLines(const std::vector<ScreenCaptureCandidate>& candidates) const {
  const auto& c = configuration_;
  std::vector<std::vector<std::size_t>> places;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    bool placed = false;
    for (auto& place : places) {
      if (overlap(candidates[place.front()].area, candidates[i].area) >= c.placeIoU) {
        place.push_back(i);
        placed = true;
        break;
      }
    }
    if (!placed) places.push_back({i});
  }
  std::vector<Words> stateWords(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    for (const auto& line : candidates[i].lines) stateWords[i].merge(wordsOf(line.text));
  }
  Words callWide;
  if (static_cast<std::int64_t>(candidates.size()) >= c.chromeMinimumStates) {
    std::vector<const Words*> all;
    for (const auto& words : stateWords) all.push_back(&words);
    callWide = frequentWords(all, c.chromeCallShare);
  }
  Words base = callWide;
  base.insert(c.meetingControlWords.begin(), c.meetingControlWords.end());
  std::vector<Words> chrome(candidates.size(), base);
  for (const auto& place : places) {
    if (static_cast<std::int64_t>(place.size()) < c.chromeMinimumStates) continue;
    std::vector<const Words*> members;
    for (auto i : place) members.push_back(&stateWords[i]);
    const Words placeWide = frequentWords(members, c.chromeLineShare);
    for (auto i : place) chrome[i].insert(placeWide.begin(), placeWide.end());
  }
  return chrome;
}

std::string ScreenCaptureBuilder::key(std::string_view text) {
  const std::string lowered = keytext::lower(keytext::valid(text));
  std::string out;
  bool inWord = false;
  for (auto ch : keytext::characters(lowered)) {
    const char32_t cp = keytext::firstCodePoint(ch);
    if (keytext::isLetter(cp) || keytext::isNumeric(cp)) {
      if (!inWord && !out.empty()) out += ' ';
      out += ch;
      inWord = true;
    } else {
      inWord = false;
    }
  }
  return out;
}

bool ScreenCaptureBuilder::isMeetingScreen(const std::vector<RecognizedTextLine>& lines) const {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) joined += " | ";
    joined += key(lines[i].text);
  }
  for (const auto& phrase : configuration_.meetingScreenPhrases) {
    const std::string phraseKey = key(phrase);
    if (joined.find(phraseKey) != std::string::npos) return true;
  }
  return false;
}

std::vector<RecognizedTextLine> ScreenCaptureBuilder::newLinesOf(const std::vector<RecognizedTextLine>& lines,
                                                                 const Words& known) const {
  std::vector<RecognizedTextLine> fresh;
  for (const auto& line : lines) {
    const Words words = wordsOf(line.text);
    if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return hasLetter(w); })) continue;
    const double share = static_cast<double>(knownCount(words, known)) / static_cast<double>(words.size());
    if (share < configuration_.lineKnownWordShare) fresh.push_back(line);
  }
  return fresh;
}

bool ScreenCaptureBuilder::isTrivial(const std::vector<RecognizedTextLine>& newLines, const Words& seen) const {
  const auto& c = configuration_;
  if (newLines.empty()) return true;
  Words added;
  for (const auto& line : newLines) added.merge(wordsOf(line.text));
  std::int64_t newWords = 0;
  for (const auto& word : added) {
    if (!seen.count(word) && !onlyNumbers(word)) ++newWords;
  }
  if (newWords < c.minimumNewWords) return true;
  if (static_cast<std::int64_t>(newLines.size()) > c.trivialChangeMaximumLines) return false;
  return std::all_of(newLines.begin(), newLines.end(), [&](const RecognizedTextLine& line) {
    return static_cast<std::int64_t>(SlideWords::words(line.text, 1).size()) <= c.trivialLineMaximumWords;
  });
}

std::optional<std::size_t> ScreenCaptureBuilder::referenceCapture(const Words& words,
                                                                  std::optional<std::size_t> previous,
                                                                  const std::vector<Words>& drafts) const {
  return referenceAmong(
      drafts.size(), [&](std::size_t d) { return drafts[d].size(); },
      [&](std::size_t d) { return knownCount(drafts[d], words); }, configuration_.sameDocumentKeptWordShare, previous);
}

ScreenCaptureKind ScreenCaptureBuilder::kind(const ScreenCaptureCandidate& candidate,
                                             const std::vector<RecognizedTextLine>& lines) const {
  const auto& c = configuration_;
  const auto n = static_cast<double>(lines.size());
  const auto codeLines = std::count_if(lines.begin(), lines.end(), [](const RecognizedTextLine& line) {
    return SlideClassifier::looksLikeCode(line.text) && !ScreenTextTokens::isWebAddress(line.text);
  });
  if (n > 0 && static_cast<double>(codeLines) / n > c.codeLineShare) return ScreenCaptureKind::code;
  for (const auto& line : lines) {
    if (line.boundingBox.minY() <= c.webAddressTopShare && ScreenTextTokens::isWebAddress(line.text))
      return ScreenCaptureKind::web;
  }
  if (candidate.scrolling || static_cast<std::int64_t>(lines.size()) > c.documentMinimumLines)
    return ScreenCaptureKind::document;
  return ScreenCaptureKind::window;
}

std::vector<ScreenCaptureDraft> ScreenCaptureBuilder::captures(const std::vector<ScreenCaptureCandidate>& candidates) const {
  const auto& c = configuration_;
  const std::size_t count = candidates.size();
  std::vector<std::size_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return candidates[a].startMs < candidates[b].startMs; });

  const std::vector<Words> chrome = chromeLines(candidates);

  // Words of every line, kept lines and kept words of every candidate.
  std::vector<std::vector<Words>> lineWords(count);
  std::vector<std::vector<RecognizedTextLine>> kept(count);
  std::vector<Words> keptWords(count);
  std::vector<Words> allWords(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (const auto& line : candidates[i].lines) {
      Words words = wordsOf(line.text);
      allWords[i].insert(words.begin(), words.end());
      if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return hasLetter(w); })) continue;
      const auto& box = line.boundingBox;
      const bool inBand = box.maxY() <= c.chromeEdgeBand.top || box.minY() >= 1 - c.chromeEdgeBand.bottom ||
                          box.maxX() <= c.chromeEdgeBand.side || box.minX() >= 1 - c.chromeEdgeBand.side;
      if (inBand && !chrome[i].empty()) {
        const double share = static_cast<double>(knownCount(words, chrome[i])) / static_cast<double>(words.size());
        if (share >= c.lineKnownWordShare) continue;
      }
      kept[i].push_back(line);
      keptWords[i].insert(words.begin(), words.end());
    }
  }

  Words common;
  if (static_cast<std::int64_t>(count) >= c.chromeMinimumStates) {
    std::vector<const Words*> all;
    for (const auto& words : allWords) all.push_back(&words);
    common = frequentWords(all, c.titleCommonWordShare);
  }

  // Word ids of this build, for the comparisons with every draft.
  std::unordered_map<std::string, std::uint32_t> ids;
  auto idsOf = [&](const Words& words) {
    IdSet set;
    set.reserve(words.size());
    for (const auto& word : words) set.push_back(ids.try_emplace(word, static_cast<std::uint32_t>(ids.size())).first->second);
    std::sort(set.begin(), set.end());
    return set;
  };
  std::vector<IdSet> keptIds(count);
  for (std::size_t i = 0; i < count; ++i) keptIds[i] = idsOf(keptWords[i]);

  std::vector<ScreenCaptureDraft> drafts;
  std::vector<Words> merged;    // merged words of each draft
  std::vector<IdSet> mergedIds;  // the same as ids
  std::map<std::int64_t, std::size_t> currentDraft;
  std::map<std::int64_t, Words> runWords;

  auto addShowing = [&](std::size_t ci, std::size_t d) {
    const auto& cand = candidates[ci];
    auto& draft = drafts[d];
    draft.candidates.push_back(ci);
    merged[d].insert(keptWords[ci].begin(), keptWords[ci].end());
    addAll(mergedIds[d], keptIds[ci]);
    runWords[cand.run].insert(keptWords[ci].begin(), keptWords[ci].end());
    auto& appearances = draft.appearances;
    if (!appearances.empty() && cand.startMs - appearances.back().endMs <= c.appearanceGapMs &&
        cand.startMs >= appearances.back().startMs) {
      appearances.back().endMs = std::max(appearances.back().endMs, cand.endMs);
    } else {
      appearances.push_back({cand.startMs, cand.endMs});
      std::stable_sort(appearances.begin(), appearances.end(),
                       [](const auto& a, const auto& b) { return a.startMs < b.startMs; });
    }
    currentDraft[cand.run] = d;
  };

  for (std::size_t ci : order) {
    const auto& cand = candidates[ci];
    const Words& words = keptWords[ci];
    const IdSet& wordIds = keptIds[ci];
    if (static_cast<std::int64_t>(words.size()) < c.minimumCaptureWords || isMeetingScreen(cand.lines)) continue;

    std::optional<std::size_t> previous;
    bool sameRunFailed = false;
    if (auto current = currentDraft.find(cand.run); current != currentDraft.end()) {
      const std::size_t d = current->second;
      const std::size_t p = drafts[d].candidates.back();
      if (std::popcount(cand.hash ^ candidates[p].hash) <= c.mergeMaximumHashDistance &&
          jaccard(wordIds, mergedIds[d]) >= c.mergeMinimumWordJaccard &&
          isTrivial(newLinesOf(kept[ci], merged[d]), merged[d])) {
        addShowing(ci, d);
        continue;
      }
      sameRunFailed = true;
      previous = d;
    }

    const std::optional<std::size_t> reference = referenceAmong(
        drafts.size(), [&](std::size_t d) { return mergedIds[d].size(); },
        [&](std::size_t d) { return commonCount(mergedIds[d], wordIds); }, c.sameDocumentKeptWordShare, previous);
    std::vector<RecognizedTextLine> fresh = kept[ci];
    if (reference) {
      fresh = newLinesOf(kept[ci], merged[*reference]);
      if (isTrivial(fresh, merged[*reference])) {
        addShowing(ci, *reference);
        continue;
      }
    }

    std::optional<std::size_t> revisit;
    double revisitSimilarity = 0;
    for (std::size_t d = 0; d < drafts.size(); ++d) {
      const double similarity = jaccard(wordIds, mergedIds[d]);
      if (similarity < c.revisitMinimumWordJaccard) continue;
      if (!revisit || similarity > revisitSimilarity) revisit = d, revisitSimilarity = similarity;
    }
    if (revisit && isTrivial(newLinesOf(kept[ci], merged[*revisit]), merged[*revisit])) {
      addShowing(ci, *revisit);
      continue;
    }

    if (sameRunFailed && cand.scrolling) {
      const Words& seen = runWords[cand.run];
      const auto unseen = static_cast<std::int64_t>(words.size() - knownCount(words, seen));
      if (unseen < c.scrollStopMinimumNewWords) {
        addShowing(ci, *previous);
        continue;
      }
    }

    if (static_cast<std::int64_t>(drafts.size()) >= c.maximumCaptures) break;
    std::vector<RecognizedTextLine> titleLines;
    for (const auto& line : kept[ci]) {
      if (!common.empty()) {
        const Words lw = wordsOf(line.text);
        if (static_cast<double>(knownCount(lw, common)) >= c.lineKnownWordShare * static_cast<double>(lw.size()))
          continue;
      }
      titleLines.push_back(line);
    }
    ScreenCaptureDraft draft;
    draft.candidate = ci;
    draft.title = title(titleLines);
    for (const auto& line : inReadingOrder(cand.lines)) draft.lines.push_back(line.text);
    for (const auto& line : inReadingOrder(fresh)) draft.newLines.push_back(line.text);
    draft.kind = kind(cand, kept[ci]);
    draft.words = words;
    drafts.push_back(std::move(draft));
    merged.emplace_back();
    mergedIds.emplace_back();
    addShowing(ci, drafts.size() - 1);
  }

  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const ScreenCaptureDraft& a, const ScreenCaptureDraft& b) { return a.firstTimeMs() < b.firstTimeMs(); });
  return drafts;
}

}  // namespace murmory::ai
