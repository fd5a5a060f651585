#include "Intelligence/FrameSearch/Screens/ScreenCaptureRanker.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>

#include "Intelligence/FrameSearch/Screens/KeyText.h"
#include "Intelligence/FrameSearch/Screens/ScreenTextTokens.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"

namespace murmory::ai {

namespace {

using Words = std::set<std::string>;

bool onlyNumbers(std::string_view word) {
  for (auto c : keytext::characters(word)) {
    if (!keytext::isNumeric(keytext::firstCodePoint(c))) return false;
  }
  return true;
}

std::size_t commonCount(const Words& a, const Words& b) {
  const auto& small = a.size() <= b.size() ? a : b;
  const auto& large = a.size() <= b.size() ? b : a;
  std::size_t count = 0;
  for (const auto& word : small) count += large.count(word);
  return count;
}

double containment(const Words& a, const Words& b) {
  if (a.empty() || b.empty()) return 0;
  return static_cast<double>(commonCount(a, b)) / static_cast<double>(std::min(a.size(), b.size()));
}

}  // namespace

const std::set<std::string>& ScreenCaptureRanker::stopWords() {
  static const std::set<std::string> words = {
      "this",  "that",  "with",  "from",   "have",  "your",  "will",  "what",  "when",  "where", "which", "there",
      "their", "about", "would", "could",  "should", "into", "more",  "some",  "then",  "than",  "them",  "they",
      "here",  "just",  "only",  "also",   "like",  "were",  "been",  "being", "does",  "done",  "make",  "made",
      "very",  "much",  "each",  "other",  "these", "those", "over",  "after", "before", "need", "want"};
  return words;
}

std::string ScreenCaptureRanker::stem(std::string_view word) {
  const std::size_t length = keytext::length(word);
  if (length <= 4 || onlyNumbers(word)) return std::string(word);
  for (std::string_view suffix : {"ing", "es", "ed", "s"}) {
    if (!keytext::endsWith(word, suffix)) continue;
    if (length - suffix.size() <= 3) continue;
    if (suffix == "es" && !keytext::endsWith(word, "xes") && !keytext::endsWith(word, "ses") &&
        !keytext::endsWith(word, "ches") && !keytext::endsWith(word, "shes"))
      continue;
    return std::string(word.substr(0, word.size() - suffix.size()));
  }
  return std::string(word);
}

std::set<std::string> ScreenCaptureRanker::spokenWords(std::string_view text) {
  const std::string lowered = keytext::lower(keytext::valid(text));
  std::vector<std::string> words;
  std::string current;
  for (auto c : keytext::characters(lowered)) {
    const char32_t cp = keytext::firstCodePoint(c);
    if (keytext::isLetter(cp) || keytext::isNumeric(cp)) {
      current += c;
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  std::set<std::string> stems;
  for (std::size_t i = 0; i < words.size(); ++i) {
    stems.insert(stem(words[i]));
    if (i + 1 < words.size()) stems.insert(stem(words[i] + words[i + 1]));
  }
  return stems;
}

std::vector<ScreenCaptureRanker::Ranking> ScreenCaptureRanker::rank(const std::vector<Item>& items,
                                                                    const std::vector<TranscriptLine>& transcript,
                                                                    std::optional<double> audioLeadTime,
                                                                    std::int64_t durationMs) const {
  const auto& c = configuration_;
  const std::size_t n = items.size();
  if (n == 0) return {};
  const double lead = audioLeadTime && std::isfinite(*audioLeadTime) ? *audioLeadTime : 0.0;
  const double logN = std::log(static_cast<double>(n));

  std::vector<Words> ocrTokens(n), newTokens(n), ocrWords(n), newWords(n);
  std::unordered_map<std::string, std::size_t> tokenFrequency, wordFrequency;
  for (std::size_t i = 0; i < n; ++i) {
    ocrTokens[i] = ScreenWords::tokens(items[i].ocrText, c.minimumWordLength);
    newTokens[i] = ScreenWords::tokens(items[i].newText, c.minimumWordLength);
    ocrWords[i] = SlideWords::words(items[i].ocrText, c.minimumWordLength);
    newWords[i] = SlideWords::words(items[i].newText, c.minimumWordLength);
    for (const auto& token : ocrTokens[i]) ++tokenFrequency[token];
    for (const auto& word : ocrWords[i]) ++wordFrequency[word];
  }
  auto frequencyOf = [](const std::unordered_map<std::string, std::size_t>& table, const std::string& key) {
    const auto found = table.find(key);
    return std::max<std::size_t>(found == table.end() ? 0 : found->second, 1);
  };

  // Spoken stems as numbers: each line's stems once, and how many lines hold each stem.
  std::unordered_map<std::string, std::uint32_t> stemIds;
  std::vector<std::vector<std::uint32_t>> spoken;
  spoken.reserve(transcript.size());
  std::vector<std::size_t> spokenFrequency;
  for (const auto& line : transcript) {
    std::vector<std::uint32_t> ids;
    for (const auto& s : spokenWords(line.text)) {
      const auto [it, added] = stemIds.try_emplace(s, static_cast<std::uint32_t>(spokenFrequency.size()));
      if (added) spokenFrequency.push_back(0);
      ++spokenFrequency[it->second];
      ids.push_back(it->second);
    }
    spoken.push_back(std::move(ids));
  }
  std::vector<std::uint32_t> windowCount(spokenFrequency.size(), 0);

  std::vector<std::size_t> byTime(n);
  for (std::size_t i = 0; i < n; ++i) byTime[i] = i;
  std::stable_sort(byTime.begin(), byTime.end(),
                   [&](std::size_t a, std::size_t b) { return items[a].firstTimeMs < items[b].firstTimeMs; });

  std::vector<Ranking> rankings(n);
  std::vector<double> seconds(n, 0);
  Words seenTokens;
  std::set<ScreenTextTokens::Token> seenHighValue;
  for (std::size_t i : byTime) {
    const Item& item = items[i];
    Ranking& ranking = rankings[i];

    double weights = 0;
    std::size_t unseen = 0;
    for (const auto& token : newTokens[i]) {
      if (seenTokens.count(token)) continue;
      ++unseen;
      if (n == 1) {
        weights += 1;
      } else {
        const double f = static_cast<double>(frequencyOf(tokenFrequency, token));
        weights += std::max(0.0, 1 - std::log(f) / logN);
      }
    }
    ranking.novelty = newTokens[i].empty() ? 0 : static_cast<double>(unseen) / static_cast<double>(newTokens[i].size());
    const double novelty = std::min(weights / static_cast<double>(std::max<std::int64_t>(c.noveltySaturationWords, 1)), 1.0);
    seenTokens.insert(ocrTokens[i].begin(), ocrTokens[i].end());

    for (const auto& [start, end] : item.appearances) seconds[i] += static_cast<double>(std::max<std::int64_t>(0, end - start));
    seconds[i] /= 1000.0;
    ranking.dwell = std::min(std::log(seconds[i] + 1) / std::log(std::max(c.dwellSaturation, 1.0) + 1), 1.0);

    if (!transcript.empty()) {
      const auto [startMs, endMs] =
          item.appearances.empty() ? std::pair{item.firstTimeMs, item.firstTimeMs} : item.appearances.front();
      const double windowStart = lead + static_cast<double>(startMs) / 1000 - c.talkedAboutWindow;
      const double windowEnd = lead + static_cast<double>(endMs) / 1000 + c.talkedAboutWindow;
      std::vector<std::size_t> window;
      for (std::size_t l = 0; l < transcript.size(); ++l) {
        if (windowStart <= transcript[l].end && transcript[l].start <= windowEnd) window.push_back(l);
      }
      for (auto l : window) {
        for (auto id : spoken[l]) ++windowCount[id];
      }
      std::vector<std::pair<std::string, double>> talked;
      double sum = 0;
      for (const auto& word : newWords[i]) {
        if (static_cast<std::int64_t>(keytext::length(word)) < c.distinctiveMinimumLength || onlyNumbers(word) ||
            stopWords().count(word))
          continue;
        const auto found = stemIds.find(stem(word));
        if (found == stemIds.end() || windowCount[found->second] == 0) continue;
        const auto inWindow = static_cast<double>(windowCount[found->second]);
        const double weight = std::log(static_cast<double>(n) / static_cast<double>(frequencyOf(wordFrequency, word)) + 1);
        talked.emplace_back(word, weight);
        const double share = inWindow / static_cast<double>(std::max<std::size_t>(spokenFrequency[found->second], 1));
        sum += weight * std::min(share / std::max(c.talkedAboutConcentration, 0.01), 1.0);
      }
      for (auto l : window) {
        for (auto id : spoken[l]) windowCount[id] = 0;
      }
      // Equal weights fall back to the word itself, so that equal inputs give equal rankings.
      std::sort(talked.begin(), talked.end(),
                [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
      for (auto& [word, weight] : talked) ranking.talkedAboutWords.push_back(word);
      ranking.talkedAbout = std::min(sum / std::max(c.talkedAboutSaturation, 0.01), 1.0);
    }

    double points = 0, addressPoints = 0;
    for (const auto& token : ScreenTextTokens::highValueTokens(item.newText, c.errorPhrases)) {
      if (seenHighValue.count(token)) continue;
      using Kind = ScreenTextTokens::Token::Kind;
      switch (token.kind) {
        case Kind::guid:
        case Kind::command:
        case Kind::error: points += 1; break;
        case Kind::email:
        case Kind::url: addressPoints += c.addressTokenWeight; break;
        case Kind::domain: addressPoints += c.domainTokenWeight; break;
      }
    }
    for (const auto& token : ScreenTextTokens::highValueTokens(item.ocrText, {})) {
      if (token.kind != ScreenTextTokens::Token::Kind::error) seenHighValue.insert(token);
    }
    ranking.highValue =
        std::min((points + std::min(addressPoints, c.addressTokenCap)) / std::max(c.highValueSaturation, 0.01), 1.0);

    double sum = c.noveltyWeight * novelty + c.dwellWeight * ranking.dwell + c.highValueWeight * ranking.highValue;
    double total = c.noveltyWeight + c.dwellWeight + c.highValueWeight;
    if (ranking.talkedAbout) {
      sum += c.talkedAboutWeight * *ranking.talkedAbout;
      total += c.talkedAboutWeight;
    }
    ranking.score = total > 0 ? std::clamp(sum / total, 0.0, 1.0) : 0.0;
  }

  Words common;
  const double commonNeeded = c.featuredCommonWordShare * static_cast<double>(n);
  for (const auto& [token, frequency] : tokenFrequency) {
    if (static_cast<std::int64_t>(frequency) >= c.featuredCommonWordMinimumCaptures &&
        static_cast<double>(frequency) >= commonNeeded)
      common.insert(token);
  }
  std::vector<Words> distinct(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::set_difference(ocrTokens[i].begin(), ocrTokens[i].end(), common.begin(), common.end(),
                        std::inserter(distinct[i], distinct[i].end()));
  }

  const std::int64_t featuredCount = c.featuredCount(durationMs);
  const std::int64_t featuredLimit = c.featuredLimit(durationMs);
  std::vector<std::size_t> candidates(n);
  for (std::size_t i = 0; i < n; ++i) candidates[i] = i;
  std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
    if (rankings[a].score != rankings[b].score) return rankings[a].score > rankings[b].score;
    return items[a].firstTimeMs < items[b].firstTimeMs;
  });

  std::vector<std::size_t> picked;
  for (std::size_t i : candidates) {
    if (static_cast<std::int64_t>(picked.size()) >= featuredLimit) break;
    const double needed = static_cast<std::int64_t>(picked.size()) < featuredCount ? c.minimumFeaturedScore
                                                                                    : c.extraFeaturedMinimumScore;
    if (rankings[i].score < needed) break;
    auto gap = [&](std::size_t p) {
      return std::abs(static_cast<double>(items[i].firstTimeMs - items[p].firstTimeMs)) / 1000.0;
    };
    bool passed = false;
    for (std::size_t p : picked) {
      const double similarity = SlideWords::jaccard(distinct[i], distinct[p]);
      if (similarity >= c.featuredSamePageSimilarity) {
        rankings[i].notFeaturedBecause = SamePage{p, similarity};
        passed = true;
        break;
      }
    }
    if (passed) continue;
    for (std::size_t p : picked) {
      const double similarity = SlideWords::jaccard(distinct[i], distinct[p]);
      if (gap(p) < c.featuredMinimumGap && similarity >= c.featuredNearbyMaximumSimilarity) {
        if (rankings[i].novelty >= c.featuredSpreadNoveltyOverride) break;
        rankings[i].notFeaturedBecause = TooClose{p, similarity};
        passed = true;
        break;
      }
    }
    if (passed) continue;
    for (std::size_t p : picked) {
      const double contained = containment(distinct[i], distinct[p]);
      if (gap(p) < c.featuredSameWindowGap && contained >= c.featuredSameWindowContainment) {
        rankings[i].notFeaturedBecause = SameWindow{p, contained};
        passed = true;
        break;
      }
    }
    if (passed) continue;
    picked.push_back(i);
    rankings[i].featured = true;
  }

  featureKeyReveals(items, rankings, picked, seconds);
  return rankings;
}

}  // namespace murmory::ai
