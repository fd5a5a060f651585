#include "Intelligence/Search/UnifiedSearchQueryParser.h"

#include <algorithm>
#include <set>

#include "Intelligence/FrameSearch/FrameSearchRanking.h"
#include "Intelligence/MeetingRoster/RosterNameNormalizer.h"
#include "Platform/Sqlite.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

namespace {

char32_t firstPoint(std::string_view character) {
  const auto points = unicode::toCodePoints(character);
  return points.empty() ? U'\0' : points.front();
}

bool isLetterOrNumber(std::string_view character) {
  const char32_t c = firstPoint(character);
  return unicode::isLetter(c) || unicode::isNumeric(c);
}

std::vector<std::string> splitAtSpaces(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool hasLetter(std::string_view text) {
  const auto points = unicode::toCodePoints(text);
  return std::any_of(points.begin(), points.end(), [](char32_t c) { return unicode::isLetter(c); });
}

bool isSpeakerLabel(const std::string& folded) {
  static const std::set<std::string> labelWords{"speaker", "spk", "person", "voice"};
  const auto words = splitAtSpaces(folded);
  if (words.empty() || !labelWords.contains(words[0])) return false;
  if (words.size() == 1) return true;
  if (words.size() != 2) return false;
  const auto points = unicode::toCodePoints(words[1]);
  const bool numbers = std::all_of(points.begin(), points.end(), [](char32_t c) { return unicode::isNumeric(c); });
  return numbers || unicode::characterCount(words[1]) == 1;
}

using Candidate = KnownPersonNames::Candidate;

std::vector<Candidate> personCandidates(const std::vector<std::string>& knownNames) {
  static const std::string you = RosterNameNormalizer::foldedKey(RosterNameNormalizer::selfPlaceholder);
  std::vector<Candidate> candidates;
  std::set<std::string> seen;
  for (const auto& name : knownNames) {
    const std::string folded = RosterNameNormalizer::foldedKey(name);
    if (folded.empty() || !hasLetter(folded)) continue;
    if (!seen.insert(name).second) continue;
    if (RosterNameNormalizer::isPlaceholder(name) || folded == you || isSpeakerLabel(folded) ||
        RosterNameNormalizer::isMachineLabel(name)) {
      continue;
    }
    candidates.push_back({name, RosterNameNormalizer::comparable(name), splitAtSpaces(folded)});
  }
  return candidates;
}

bool isHintWord(const std::string& lowered, const UnifiedSearchConfiguration& configuration) {
  return std::any_of(allMomentSources.begin(), allMomentSources.end(),
                     [&](MomentSource source) { return configuration.hintWords(source).contains(lowered); });
}

std::optional<PersonMatch> matchName(const std::string& phrase, int wordCount, const std::vector<Candidate>& candidates,
                                     const UnifiedSearchConfiguration& configuration) {
  const std::string folded = RosterNameNormalizer::foldedKey(phrase);
  if (folded.empty()) return std::nullopt;
  for (const auto& word : splitAtSpaces(phrase)) {
    const std::string lowered = unicode::lowercased(word);
    if (static_cast<std::int64_t>(unicode::characterCount(lowered)) < configuration.minimumNameLength) return std::nullopt;
    if (configuration.fillerWords.contains(lowered)) return std::nullopt;
    const bool ordinaryWord = configuration.commonWordNames.contains(lowered) ||
                              FrameSearchRanking::stopwords().contains(lowered) || isHintWord(lowered, configuration);
    if (ordinaryWord && !unicode::isUppercaseLetter(firstPoint(word))) return std::nullopt;
  }
  std::vector<std::string> exact, byWord, similar;
  const auto& roster = MeetingRosterConfiguration::standard;
  const auto comparable = RosterNameNormalizer::comparable(phrase);
  for (const auto& candidate : candidates) {
    if (candidate.comparable.key == folded) {
      exact.push_back(candidate.name);
    } else if (wordCount == 2) {
      if (RosterNameNormalizer::isSamePerson(comparable, candidate.comparable, roster)) similar.push_back(candidate.name);
    } else if (std::find(candidate.words.begin(), candidate.words.end(), folded) != candidate.words.end()) {
      byWord.push_back(candidate.name);
    } else if (candidate.words.size() == 1 && RosterNameNormalizer::isSamePerson(comparable, candidate.comparable, roster)) {
      similar.push_back(candidate.name);
    }
  }
  if (exact.empty() && byWord.empty() && similar.empty()) return std::nullopt;
  PersonMatch match{phrase, {}};
  for (auto* list : {&exact, &byWord, &similar}) {
    std::sort(list->begin(), list->end());
    match.matchedNames.insert(match.matchedNames.end(), list->begin(), list->end());
  }
  return match;
}

}  // namespace

KnownPersonNames::KnownPersonNames(const std::vector<std::string>& names)
    : names_(names), candidates_(personCandidates(names)) {}

std::vector<std::string> UnifiedSearchQueryParser::tokenize(std::string_view text) {
  std::string replaced;
  replaced.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "\xE2\x80\x99") == 0) {  // U+2019
      replaced += '\'';
      i += 2;
    } else {
      replaced += text[i];
    }
  }
  std::vector<std::string> words;
  std::vector<std::string> piece;
  auto finishPiece = [&] {
    while (!piece.empty() && !isLetterOrNumber(piece.back()) && piece.back() != "'") piece.pop_back();
    const std::size_t n = piece.size();
    if (n >= 2 && piece[n - 2] == "'" && (piece[n - 1] == "s" || piece[n - 1] == "S")) {
      piece.resize(n - 2);
    } else if (n >= 1 && piece[n - 1] == "'") {
      piece.resize(n - 1);
    }
    std::string run;
    for (const auto& character : piece) {
      if (isLetterOrNumber(character)) {
        run += character;
      } else if (!run.empty()) {
        words.push_back(std::move(run));
        run.clear();
      }
    }
    if (!run.empty()) words.push_back(std::move(run));
    piece.clear();
  };
  for (auto& character : unicode::characters(replaced)) {
    if (unicode::isWhitespace(firstPoint(character))) {
      finishPiece();
    } else {
      piece.push_back(std::move(character));
    }
  }
  finishPiece();
  return words;
}

UnifiedSearchQuery UnifiedSearchQueryParser::parse(std::string_view query, const std::vector<std::string>& knownNames,
                                                   const UnifiedSearchConfiguration& configuration) {
  return parse(query, KnownPersonNames(knownNames), configuration);
}

UnifiedSearchQuery UnifiedSearchQueryParser::parse(std::string_view query, const KnownPersonNames& knownNames,
                                                   const UnifiedSearchConfiguration& configuration) {
  const std::string read = unicode::sanitizeUtf8(unicode::prefixBytes(query, FrameSearchRanking::maxQueryBytes));
  const std::string bounded = FrameSearchRanking::boundedQuery(read);
  UnifiedSearchQuery result;
  result.raw = unicode::trim(bounded);
  const auto words = tokenize(result.raw);
  const bool cut = bounded.size() < read.size() && !unicode::trim(read.substr(bounded.size())).empty();
  result.pasted = cut || words.size() > configuration.longestTypedQuery;
  const auto& candidates = knownNames.candidates();
  std::vector<bool> taken(words.size(), false);
  for (std::size_t i = 0; i < words.size() && !result.person; ++i) {
    if (i + 1 < words.size()) {
      if (auto match = matchName(words[i] + " " + words[i + 1], 2, candidates, configuration)) {
        result.person = std::move(match);
        taken[i] = taken[i + 1] = true;
        break;
      }
    }
    if (auto match = matchName(words[i], 1, candidates, configuration)) {
      result.person = std::move(match);
      taken[i] = true;
    }
  }
  if (result.person) {
    std::set<std::string> personWords{RosterNameNormalizer::foldedKey(result.person->queryName)};
    for (const auto& name : result.person->matchedNames) {
      for (auto& word : splitAtSpaces(RosterNameNormalizer::foldedKey(name))) personWords.insert(std::move(word));
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (!taken[i] && personWords.contains(RosterNameNormalizer::foldedKey(words[i]))) taken[i] = true;
    }
  }
  std::vector<std::string> visual;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (taken[i]) continue;
    const std::string lowered = unicode::lowercased(words[i]);
    bool hint = false;
    for (auto source : allMomentSources) {
      if (configuration.hintWords(source).contains(lowered)) {
        result.hints.insert(source);
        hint = true;
      }
    }
    if (configuration.fillerWords.contains(lowered)) continue;
    visual.push_back(words[i]);
    const bool longEnough = static_cast<std::int64_t>(unicode::characterCount(lowered)) >= configuration.minimumTermLength;
    if (!hint && longEnough && !FrameSearchRanking::stopwords().contains(lowered) &&
        std::find(result.contentTerms.begin(), result.contentTerms.end(), lowered) == result.contentTerms.end()) {
      result.contentTerms.push_back(lowered);
    }
  }
  for (const auto& word : visual) {
    if (!result.visualText.empty()) result.visualText += ' ';
    result.visualText += word;
  }
  return result;
}

std::vector<std::string> UnifiedSearchFTS::keptTerms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& term : terms) {
    if (term.empty()) continue;
    if (kept.size() == FrameSearchRanking::maxMatchTerms) break;
    kept.push_back(term);
  }
  return kept;
}

std::optional<std::string> UnifiedSearchFTS::expression(const std::vector<std::string>& terms, Mode mode,
                                                        std::optional<std::int64_t> prefixFrom,
                                                        const std::set<std::string>& whole) {
  std::string expression;
  for (const auto& term : keptTerms(terms)) {
    if (!expression.empty()) expression += mode == Mode::all ? " AND " : " OR ";
    expression += platform::sqlite::quoteFtsToken(term);
    const auto length = static_cast<std::int64_t>(unicode::characterCount(term));
    if (prefixFrom && length >= *prefixFrom && !whole.contains(term)) expression += '*';
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

}  // namespace murmory::ai
