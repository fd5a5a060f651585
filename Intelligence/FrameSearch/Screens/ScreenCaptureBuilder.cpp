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
using Lines = std::vector<RecognizedTextLine>;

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

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double w = std::min((a.x + a.width), (b.x + b.width)) - std::max(a.x, b.x);
  const double h = std::min((a.y + a.height), (b.y + b.height)) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return 0;
  const double intersection = w * h;
  const double all = a.width * a.height + b.width * b.height - intersection;
  return all > 0 ? intersection / all : 0;
}

// The words of one build as numbers, so that the candidates-by-drafts comparisons work on sorted
// integer sets instead of string sets. Every rule below reads them through this table.
using IdSet = std::vector<std::uint32_t>;

class WordTable {
 public:
  std::uint32_t id(const std::string& word) {
    const auto [it, added] = ids_.try_emplace(word, static_cast<std::uint32_t>(words_.size()));
    if (added) {
      words_.push_back(word);
      lettered_.push_back(hasLetter(word));
      numeric_.push_back(onlyNumbers(word));
    }
    return it->second;
  }
  IdSet of(const Words& words) {
    IdSet set;
    set.reserve(words.size());
    for (const auto& w : words) set.push_back(id(w));
    std::sort(set.begin(), set.end());
    return set;
  }
  Words words(const IdSet& set) const {
    Words out;
    for (auto i : set) out.insert(words_[i]);
    return out;
  }
  bool lettered(std::uint32_t i) const { return lettered_[i]; }
  bool numeric(std::uint32_t i) const { return numeric_[i]; }
  std::size_t size() const { return words_.size(); }

 private:
  std::unordered_map<std::string, std::uint32_t> ids_;
  std::vector<std::string> words_;
  std::vector<bool> lettered_, numeric_;
};

std::size_t commonCount(const IdSet& a, const IdSet& b) {
  // A small set against a much larger one: look each up.
  if (a.size() * 8 < b.size() || b.size() * 8 < a.size()) {
    const auto& small = a.size() < b.size() ? a : b;
    const auto& large = a.size() < b.size() ? b : a;
    std::size_t count = 0;
    for (auto x : small) count += std::binary_search(large.begin(), large.end(), x);
    return count;
  }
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

void addAll(IdSet& into, const IdSet& from) {
  IdSet merged;
  merged.reserve(into.size() + from.size());
  std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(merged));
  into.swap(merged);
}

bool anyLettered(const IdSet& words, const WordTable& table) {
  return std::any_of(words.begin(), words.end(), [&](std::uint32_t w) { return table.lettered(w); });
}

// Words in at least 2 of the sets and in at least `share` of them.
IdSet frequentWords(const std::vector<const IdSet*>& sets, double share, std::size_t tableSize) {
  std::vector<std::uint32_t> counts(tableSize, 0);
  for (const auto* set : sets) {
    for (auto w : *set) ++counts[w];
  }
  IdSet frequent;
  const double needed = share * static_cast<double>(sets.size());
  for (std::uint32_t w = 0; w < counts.size(); ++w) {
    if (counts[w] >= 2 && static_cast<double>(counts[w]) >= needed) frequent.push_back(w);
  }
  return frequent;
}

// One build's reading of its candidates: the words of every line, once.
struct Reading {
  WordTable table;
  std::vector<std::vector<IdSet>> lineWords;  // by candidate, by line
  std::vector<IdSet> stateWords;              // union over a candidate's lines

  Reading(const std::vector<ScreenCaptureCandidate>& candidates, std::int64_t minimumLength) {
    lineWords.resize(candidates.size());
    stateWords.resize(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      for (const auto& line : candidates[i].lines) {
        lineWords[i].push_back(table.of(ScreenWords::tokens(line.text, minimumLength)));
        addAll(stateWords[i], lineWords[i].back());
      }
    }
  }
};

// The indices of the lines with a lettered word of which fewer than `share` are known.
std::vector<std::size_t> newLineIndices(const std::vector<const IdSet*>& lines, const IdSet& known,
                                        const WordTable& table, double share) {
  std::vector<std::size_t> fresh;
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const IdSet& words = *lines[k];
    if (!anyLettered(words, table)) continue;
    const double knownShare = static_cast<double>(commonCount(words, known)) / static_cast<double>(words.size());
    if (knownShare < share) fresh.push_back(k);
  }
  return fresh;
}

bool trivialChange(const std::vector<const IdSet*>& lineWords, const std::vector<const std::string*>& texts,
                   const IdSet& seen, const WordTable& table, const ScreenCaptureConfiguration& c) {
  if (lineWords.empty()) return true;
  IdSet added;
  for (const auto* words : lineWords) addAll(added, *words);
  std::int64_t newWords = 0;
  for (auto w : added) {
    if (!table.numeric(w) && !std::binary_search(seen.begin(), seen.end(), w)) ++newWords;
  }
  if (newWords < c.minimumNewWords) return true;
  if (static_cast<std::int64_t>(lineWords.size()) > c.trivialChangeMaximumLines) return false;
  return std::all_of(texts.begin(), texts.end(), [&](const std::string* text) {
    return static_cast<std::int64_t>(SlideWords::words(*text, 1).size()) <= c.trivialLineMaximumWords;
  });
}

std::vector<IdSet> chromeWords(const std::vector<ScreenCaptureCandidate>& candidates, Reading& reading,
                               const ScreenCaptureConfiguration& c) {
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
  IdSet base;
  if (static_cast<std::int64_t>(candidates.size()) >= c.chromeMinimumStates) {
    std::vector<const IdSet*> all;
    for (const auto& words : reading.stateWords) all.push_back(&words);
    base = frequentWords(all, c.chromeCallShare, reading.table.size());
  }
  addAll(base, reading.table.of(c.meetingControlWords));
  std::vector<IdSet> chrome(candidates.size(), base);
  for (const auto& place : places) {
    if (static_cast<std::int64_t>(place.size()) < c.chromeMinimumStates) continue;
    std::vector<const IdSet*> members;
    for (auto i : place) members.push_back(&reading.stateWords[i]);
    const IdSet placeWide = frequentWords(members, c.chromeLineShare, reading.table.size());
    for (auto i : place) addAll(chrome[i], placeWide);
  }
  return chrome;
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

std::vector<const IdSet*> pointers(const std::vector<IdSet>& sets) {
  std::vector<const IdSet*> out;
  for (const auto& s : sets) out.push_back(&s);
  return out;
}

}  // namespace

std::string ScreenCaptureDraft::ocrText() const { return keytext::joined(lines, "\n"); }
std::string ScreenCaptureDraft::newText() const { return keytext::joined(newLines, "\n"); }

Words ScreenCaptureBuilder::wordsOf(std::string_view text) const {
  return ScreenWords::tokens(text, configuration_.minimumWordLength);
}

bool ScreenCaptureBuilder::readsBefore(const RecognizedTextLine& a, const RecognizedTextLine& b) {
  const double tolerance = std::min(a.boundingBox.height, b.boundingBox.height) / 2;
  const double topA = a.boundingBox.y, topB = b.boundingBox.y;
  if (std::abs(topA - topB) > tolerance) return topA < topB;
  return a.boundingBox.x < b.boundingBox.x;
}

std::vector<RecognizedTextLine> ScreenCaptureBuilder::inReadingOrder(std::vector<RecognizedTextLine> lines) {
  // Each line moves before the lines it reads before, and no further: stable, and defined for a
  // comparison that is not transitive.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t j = i;
    while (j > 0 && readsBefore(lines[i], lines[j - 1])) --j;
    if (j < i)
      std::rotate(lines.begin() + static_cast<std::ptrdiff_t>(j), lines.begin() + static_cast<std::ptrdiff_t>(i),
                  lines.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  return lines;
}

std::vector<Words> ScreenCaptureBuilder::chromeLines(const std::vector<ScreenCaptureCandidate>& candidates) const {
  Reading reading(candidates, configuration_.minimumWordLength);
  std::vector<Words> out;
  for (const auto& set : chromeWords(candidates, reading, configuration_)) out.push_back(reading.table.words(set));
  return out;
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
  return std::any_of(configuration_.meetingScreenPhrases.begin(), configuration_.meetingScreenPhrases.end(),
                     [&](const std::string& phrase) { return joined.find(key(phrase)) != std::string::npos; });
}

std::vector<RecognizedTextLine> ScreenCaptureBuilder::newLinesOf(const std::vector<RecognizedTextLine>& lines,
                                                                 const Words& known) const {
  WordTable table;
  std::vector<IdSet> words;
  for (const auto& line : lines) words.push_back(table.of(wordsOf(line.text)));
  std::vector<RecognizedTextLine> fresh;
  for (auto k : newLineIndices(pointers(words), table.of(known), table, configuration_.lineKnownWordShare))
    fresh.push_back(lines[k]);
  return fresh;
}

bool ScreenCaptureBuilder::isTrivial(const std::vector<RecognizedTextLine>& newLines, const Words& seen) const {
  WordTable table;
  std::vector<IdSet> words;
  std::vector<const std::string*> texts;
  for (const auto& line : newLines) {
    words.push_back(table.of(wordsOf(line.text)));
    texts.push_back(&line.text);
  }
  return trivialChange(pointers(words), texts, table.of(seen), table, configuration_);
}

std::optional<std::size_t> ScreenCaptureBuilder::referenceCapture(const Words& words,
                                                                  std::optional<std::size_t> previous,
                                                                  const std::vector<Words>& drafts) const {
  return referenceAmong(
      drafts.size(), [&](std::size_t d) { return drafts[d].size(); },
      [&](std::size_t d) {
        return static_cast<std::size_t>(
            std::count_if(drafts[d].begin(), drafts[d].end(), [&](const std::string& w) { return words.count(w) > 0; }));
      },
      configuration_.sameDocumentKeptWordShare, previous);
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
    if (line.boundingBox.y <= c.webAddressTopShare && ScreenTextTokens::isWebAddress(line.text))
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

  Reading reading(candidates, c.minimumWordLength);
  const WordTable& table = reading.table;
  const std::vector<IdSet> chrome = chromeWords(candidates, reading, c);

  // Kept lines (as indices into the candidate's lines) and kept words of every candidate.
  std::vector<std::vector<std::size_t>> kept(count);
  std::vector<IdSet> keptWords(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t k = 0; k < candidates[i].lines.size(); ++k) {
      const IdSet& words = reading.lineWords[i][k];
      if (!anyLettered(words, table)) continue;
      const auto& box = candidates[i].lines[k].boundingBox;
      const bool inBand = (box.y + box.height) <= c.chromeEdgeBand.top || box.y >= 1 - c.chromeEdgeBand.bottom ||
                          (box.x + box.width) <= c.chromeEdgeBand.side || box.x >= 1 - c.chromeEdgeBand.side;
      if (inBand && !chrome[i].empty()) {
        const double share = static_cast<double>(commonCount(words, chrome[i])) / static_cast<double>(words.size());
        if (share >= c.lineKnownWordShare) continue;
      }
      kept[i].push_back(k);
      addAll(keptWords[i], words);
    }
  }

  IdSet commonWords;
  if (static_cast<std::int64_t>(count) >= c.chromeMinimumStates) {
    commonWords = frequentWords(pointers(reading.stateWords), c.titleCommonWordShare, table.size());
  }

  std::vector<std::string> phraseKeys;
  for (const auto& phrase : c.meetingScreenPhrases) phraseKeys.push_back(key(phrase));
  auto meetingScreen = [&](const ScreenCaptureCandidate& cand) {
    std::string joined;
    for (std::size_t k = 0; k < cand.lines.size(); ++k) {
      if (k > 0) joined += " | ";
      joined += key(cand.lines[k].text);
    }
    return std::any_of(phraseKeys.begin(), phraseKeys.end(),
                       [&](const std::string& phrase) { return joined.find(phrase) != std::string::npos; });
  };
  // The kept lines of candidate `i` that are new against `known`, as line indices.
  auto freshLines = [&](std::size_t i, const IdSet& known) {
    std::vector<const IdSet*> words;
    for (auto k : kept[i]) words.push_back(&reading.lineWords[i][k]);
    std::vector<std::size_t> fresh;
    for (auto j : newLineIndices(words, known, table, c.lineKnownWordShare)) fresh.push_back(kept[i][j]);
    return fresh;
  };
  auto trivial = [&](std::size_t i, const std::vector<std::size_t>& lines, const IdSet& seen) {
    std::vector<const IdSet*> words;
    std::vector<const std::string*> texts;
    for (auto k : lines) {
      words.push_back(&reading.lineWords[i][k]);
      texts.push_back(&candidates[i].lines[k].text);
    }
    return trivialChange(words, texts, seen, table, c);
  };

  std::vector<ScreenCaptureDraft> drafts;
  std::vector<IdSet> merged;  // merged words of each draft
  // The drafts whose merged words hold each word, so that one candidate's common counts with
  // every draft come from one walk over its words.
  std::vector<std::vector<std::uint32_t>> draftsWith(table.size());
  std::vector<std::size_t> shared;  // words the current candidate shares with each draft
  std::map<std::int64_t, std::size_t> currentDraft;
  std::map<std::int64_t, IdSet> runWords;

  auto addShowing = [&](std::size_t ci, std::size_t d) {
    const auto& cand = candidates[ci];
    auto& draft = drafts[d];
    draft.candidates.push_back(ci);
    for (auto w : keptWords[ci]) {
      if (!std::binary_search(merged[d].begin(), merged[d].end(), w)) draftsWith[w].push_back(static_cast<std::uint32_t>(d));
    }
    addAll(merged[d], keptWords[ci]);
    addAll(runWords[cand.run], keptWords[ci]);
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
    const IdSet& words = keptWords[ci];
    if (static_cast<std::int64_t>(words.size()) < c.minimumCaptureWords || meetingScreen(cand)) continue;
    shared.assign(drafts.size(), 0);
    for (auto w : words) {
      for (auto d : draftsWith[w]) ++shared[d];
    }
    auto similarity = [&](std::size_t d) {
      const std::size_t all = words.size() + merged[d].size() - shared[d];
      return all == 0 ? 1.0 : static_cast<double>(shared[d]) / static_cast<double>(all);
    };

    std::optional<std::size_t> previous;
    bool sameRunFailed = false;
    if (auto current = currentDraft.find(cand.run); current != currentDraft.end()) {
      const std::size_t d = current->second;
      const std::size_t p = drafts[d].candidates.back();
      if (std::popcount(cand.hash ^ candidates[p].hash) <= c.mergeMaximumHashDistance &&
          similarity(d) >= c.mergeMinimumWordJaccard && trivial(ci, freshLines(ci, merged[d]), merged[d])) {
        addShowing(ci, d);
        continue;
      }
      sameRunFailed = true;
      previous = d;
    }

    const std::optional<std::size_t> reference = referenceAmong(
        drafts.size(), [&](std::size_t d) { return merged[d].size(); }, [&](std::size_t d) { return shared[d]; },
        c.sameDocumentKeptWordShare, previous);
    std::vector<std::size_t> fresh = kept[ci];
    if (reference) {
      fresh = freshLines(ci, merged[*reference]);
      if (trivial(ci, fresh, merged[*reference])) {
        addShowing(ci, *reference);
        continue;
      }
    }

    std::optional<std::size_t> revisit;
    double revisitSimilarity = 0;
    for (std::size_t d = 0; d < drafts.size(); ++d) {
      const double value = similarity(d);
      if (value < c.revisitMinimumWordJaccard) continue;
      if (!revisit || value > revisitSimilarity) revisit = d, revisitSimilarity = value;
    }
    if (revisit && trivial(ci, freshLines(ci, merged[*revisit]), merged[*revisit])) {
      addShowing(ci, *revisit);
      continue;
    }

    if (sameRunFailed && cand.scrolling) {
      const IdSet& seen = runWords[cand.run];
      const auto unseen = static_cast<std::int64_t>(words.size() - commonCount(words, seen));
      if (unseen < c.scrollStopMinimumNewWords) {
        addShowing(ci, *previous);
        continue;
      }
    }

    if (static_cast<std::int64_t>(drafts.size()) >= c.maximumCaptures) break;
    Lines titleLines, keptLines, freshTexts;
    for (auto k : kept[ci]) {
      const IdSet& lineWords = reading.lineWords[ci][k];
      keptLines.push_back(cand.lines[k]);
      if (!commonWords.empty() && static_cast<double>(commonCount(lineWords, commonWords)) >=
                                 c.lineKnownWordShare * static_cast<double>(lineWords.size()))
        continue;
      titleLines.push_back(cand.lines[k]);
    }
    for (auto k : fresh) freshTexts.push_back(cand.lines[k]);
    ScreenCaptureDraft draft;
    draft.candidate = ci;
    draft.title = title(titleLines);
    for (const auto& line : inReadingOrder(cand.lines)) draft.lines.push_back(line.text);
    for (const auto& line : inReadingOrder(std::move(freshTexts))) draft.newLines.push_back(line.text);
    draft.kind = kind(cand, keptLines);
    draft.words = table.words(words);
    drafts.push_back(std::move(draft));
    merged.emplace_back();
    addShowing(ci, drafts.size() - 1);
  }

  std::stable_sort(drafts.begin(), drafts.end(),
                   [](const ScreenCaptureDraft& a, const ScreenCaptureDraft& b) { return a.firstTimeMs() < b.firstTimeMs(); });
  return drafts;
}

}  // namespace murmory::ai
