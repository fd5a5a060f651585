#include "Database/TopicTitle.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

namespace murmory::db {
namespace {

// ---- text helpers ------------------------------------------------------------------------

std::u32string toCodePoints(std::string_view text) {
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::u32string out;
  out.reserve(static_cast<std::size_t>(u.length()));
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(u.char32At(i)));
  return out;
}

std::string toUtf8(std::u32string_view cps) {
  icu::UnicodeString u;
  for (char32_t c : cps) u.append(static_cast<UChar32>(c));
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

icu::UnicodeString toUnicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

bool isWhitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }
bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }
bool isPunctuation(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) != 0; }

const std::u32string& edgeNoise() {
  static const std::u32string set = U" \t\n\"'`\\\u201C\u201D\u2018\u2019\u00AB\u00BB*_#~|<>:;,.!-\u2013\u2014\u00B7\u2022=/";
  return set;
}
bool isEdgeNoise(char32_t c) { return edgeNoise().find(c) != std::u32string::npos; }

template <class Pred>
std::u32string trimmed(std::u32string_view s, Pred drop) {
  std::size_t b = 0, e = s.size();
  while (b < e && drop(s[b])) ++b;
  while (e > b && drop(s[e - 1])) --e;
  return std::u32string(s.substr(b, e - b));
}

std::vector<std::u32string> splitWhitespace(std::u32string_view s) {
  std::vector<std::u32string> words;
  std::u32string current;
  for (char32_t c : s) {
    if (isWhitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::u32string collapse(std::u32string_view s) {
  std::u32string out;
  for (const auto& w : splitWhitespace(s)) {
    if (!out.empty()) out.push_back(U' ');
    out += w;
  }
  return out;
}

std::string lowercased(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}
std::u32string lowercased(std::u32string_view s) { return toCodePoints(lowercased(toUtf8(s))); }

// The user-perceived characters of a text, in order.
std::vector<std::u32string> graphemes(std::u32string_view s) {
  std::vector<std::u32string> out;
  if (s.empty()) return out;
  const icu::UnicodeString u = toUnicode(toUtf8(s));
  // Made once per thread: making one costs more than breaking a title.
  thread_local const std::unique_ptr<icu::BreakIterator> made = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> fresh(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) fresh.reset();
    return fresh;
  }();
  icu::BreakIterator* it = made.get();
  if (!it) {
    for (char32_t c : s) out.emplace_back(1, c);
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    icu::UnicodeString piece(u, start, end - start);
    out.push_back(toCodePoints(toUtf8(piece)));
  }
  return out;
}

std::size_t characterCount(std::u32string_view s) { return graphemes(s).size(); }

// ---- regular expressions -----------------------------------------------------------------

const icu::RegexPattern& compiled(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  auto* p = icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status);
  if (U_FAILURE(status) || p == nullptr) throw std::logic_error(fmt::format("bad title pattern: {}", pattern));
  return *p;  // kept for the life of the process
}

const icu::RegexPattern& leadingBullets() {
  static const icu::RegexPattern& p = compiled(R"(^[\s\-*•·#>]+)");
  return p;
}
const icu::RegexPattern& leadingClock() {
  static const icu::RegexPattern& p = compiled(
      R"(^\[?\(?\d{1,2}(?::\d{2}){1,2}(?:\s*[-–—]\s*\d{1,2}(?::\d{2}){1,2})?\)?\]?\s*[-–—:·.)]*(?:\s+|$))");
  return p;
}
const icu::RegexPattern& leadingListNumber() {
  static const icu::RegexPattern& p = compiled(R"(^\d{1,2}[.)]\s+)");
  return p;
}
const icu::RegexPattern& boldLeadIn() {
  static const icu::RegexPattern& p = compiled(R"(^\s*(?:[-*•]\s+)?\*\*([^*\n]+?)\*\*)");
  return p;
}
const icu::RegexPattern& leadingBullet() {
  static const icu::RegexPattern& p = compiled(R"(^\s*(?:[-*•]\s+)?)");
  return p;
}

// Removes the leftmost match of `pattern`, if any.
std::u32string removeFirstMatch(const icu::RegexPattern& pattern, std::u32string_view s) {
  const icu::UnicodeString u = toUnicode(toUtf8(s));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(u, status));
  if (U_FAILURE(status) || !m) return std::u32string(s);
  if (!m->find(status) || U_FAILURE(status)) return std::u32string(s);
  const int32_t start = m->start(status);
  const int32_t end = m->end(status);
  if (U_FAILURE(status)) return std::u32string(s);
  icu::UnicodeString result(u, 0, start);
  result.append(u, end, u.length() - end);
  return toCodePoints(toUtf8(result));
}

// ---- word sets ---------------------------------------------------------------------------

using WordSet = std::set<std::string, std::less<>>;

const WordSet& placeholders() {
  static const WordSet s{"topic title", "topic name", "topic",      "title",   "name",     "topic in a few words",
                         "in a few words", "a few words", "few words", "untitled", "untitled topic", "no title",
                         "new topic", "next topic", "n/a", "na", "none", "null", "nil", "tbd", "unknown", "..."};
  return s;
}
const WordSet& fillers() {
  static const WordSet s{"so",    "um",       "uh",        "umm",   "uhh",    "er",    "hmm",   "mm",   "ah",    "oh",
                         "okay",  "ok",       "yeah",      "yep",   "yes",    "no",    "well",  "and",  "or",    "but",
                         "the",   "a",        "an",        "like",  "right",  "alright", "actually", "basically", "now",
                         "then",  "just",     "also",      "anyway", "sure",  "cool",  "great", "thanks", "thank", "you",
                         "i",     "we",       "it",        "is",    "are",    "was",   "to",    "of",   "in",    "on",
                         "that",  "this",     "hi",        "hello", "hey",    "good",  "fine",  "part", "topic"};
  return s;
}
const WordSet& speakerWords() {
  static const WordSet s{"i",     "i'm",    "i'll",   "i've",  "i'd",    "me",    "my",    "we",   "we're",
                         "we'll", "we've",  "we'd",   "us",    "our",    "you",   "you're", "you'll", "you've",
                         "you'd", "your",   "let's",  "lets",  "gonna",  "wanna", "gotta"};
  return s;
}
const WordSet& spokenOpeners() {
  static const WordSet s{"should", "shall", "could", "would", "can",  "will",  "do",    "does",  "did",   "is",    "are",
                         "was",    "were",  "am",    "have",  "has",  "had",   "don't", "can't", "won't", "isn't", "didn't"};
  return s;
}
const WordSet& danglingEnds() {
  static const WordSet s{"the",  "a",    "an", "to",  "of",  "and", "or", "but",  "for", "with", "on",   "in",  "at", "about",
                         "from", "by",   "that", "this", "just", "so", "if", "as", "into", "is",  "are", "was", "were"};
  return s;
}
const WordSet& leadingFillers() {
  static const WordSet s{"so",   "um",   "uh",  "umm",  "uhh",  "er",    "hmm",     "mm",       "ah",       "oh",
                         "okay", "ok",   "yeah", "yep", "yes",  "no",    "well",    "and",      "but",      "like",
                         "right", "alright", "actually", "basically", "anyway", "sure", "hi", "hello", "hey"};
  return s;
}

bool contains(const WordSet& set, std::u32string_view word) { return set.count(toUtf8(word)) != 0; }

// ---- cleaning steps ----------------------------------------------------------------------

std::u32string stripLeadingMarkers(std::u32string s) {
  s = removeFirstMatch(leadingBullets(), s);
  s = removeFirstMatch(leadingClock(), s);
  s = removeFirstMatch(leadingListNumber(), s);
  return s;
}

struct Wrapper {
  char32_t open;
  char32_t close;
};
constexpr Wrapper kWrappers[] = {{U'<', U'>'},           {U'[', U']'},           {U'(', U')'},           {U'{', U'}'},
                                 {U'"', U'"'},           {U'\'', U'\''},         {U'`', U'`'},           {U'\u201C', U'\u201D'},
                                 {U'\u2018', U'\u2019'}, {U'\u00AB', U'\u00BB'}, {U'*', U'*'},           {U'_', U'_'}};

std::u32string stripWrappers(std::u32string s) {
  while (characterCount(s) > 1) {
    bool stripped = false;
    for (const auto& w : kWrappers) {
      if (s.size() < 2 || s.front() != w.open || s.back() != w.close) continue;
      std::u32string inner = s.substr(1, s.size() - 2);
      const bool strips = w.open == U'*' || w.open == U'_' || inner.find(w.open) == std::u32string::npos;
      if (!strips) continue;
      s = trimmed(inner, isWhitespace);
      stripped = true;
      break;
    }
    if (!stripped) break;
  }
  return s;
}

std::u32string stripUnbalancedBrackets(std::u32string s) {
  constexpr Wrapper kPairs[] = {{U'[', U']'}, {U'(', U')'}, {U'{', U'}'}};
  for (const auto& p : kPairs) {
    const auto opens = std::count(s.begin(), s.end(), p.open);
    const auto closes = std::count(s.begin(), s.end(), p.close);
    if (closes < opens && !s.empty() && s.front() == p.open) {
      s.erase(0, 1);
    } else if (opens < closes && !s.empty() && s.back() == p.close) {
      s.pop_back();
    }
  }
  return s;
}

std::u32string truncated(const std::u32string& s, int limit) {
  if (limit <= 0) return s;
  const auto chars = graphemes(s);
  const auto n = static_cast<std::size_t>(limit);
  if (chars.size() <= n) return s;
  std::size_t keep = n;
  if (chars[n] != U" ") {
    std::optional<std::size_t> lastSpace;
    for (std::size_t i = 0; i < n; ++i)
      if (chars[i] == U" ") lastSpace = i;
    if (lastSpace && *lastSpace >= n / 2) keep = *lastSpace;
  }
  std::u32string out;
  for (std::size_t i = 0; i < keep; ++i) out += chars[i];
  return trimmed(out, isEdgeNoise);
}

std::vector<std::u32string> comparableWords(std::string_view text) {
  std::vector<std::u32string> out;
  for (const auto& w : splitWhitespace(lowercased(toCodePoints(text)))) {
    auto t = trimmed(w, [](char32_t c) { return isEdgeNoise(c) || isPunctuation(c); });
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::u32string normalisedWord(std::u32string_view word) {
  std::u32string w = lowercased(word);
  std::replace(w.begin(), w.end(), U'\u2019', U'\'');
  return w;
}

std::string clockText(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Far beyond any recording; keeps the conversion below defined.
  seconds = std::min(seconds, 1e15);
  const auto total = static_cast<std::int64_t>(std::floor(seconds));
  if (total < 3600) return fmt::format("{}:{:02}", total / 60, total % 60);
  return fmt::format("{}:{:02}:{:02}", total / 3600, (total % 3600) / 60, total % 60);
}

}  // namespace

std::optional<std::string> TopicTitle::clean(std::string_view text, int limit) {
  std::u32string s = toCodePoints(text);
  std::replace(s.begin(), s.end(), U'<', U' ');
  std::replace(s.begin(), s.end(), U'>', U' ');
  s = collapse(s);
  while (true) {
    std::u32string next = stripLeadingMarkers(s);
    next = stripWrappers(std::move(next));
    next = stripUnbalancedBrackets(std::move(next));
    next = trimmed(next, [](char32_t c) { return isEdgeNoise(c) || isWhitespace(c); });
    next = collapse(next);
    if (next == s) break;
    s = std::move(next);
  }
  if (std::none_of(s.begin(), s.end(), [](char32_t c) { return isLetter(c) || isNumber(c); })) return std::nullopt;
  if (placeholders().count(lowercased(toUtf8(s))) != 0) return std::nullopt;
  return toUtf8(truncated(s, limit));
}

std::string TopicTitle::clean(std::string_view text, std::string_view fallback) {
  if (auto cleaned = clean(text, maximumLength)) return *cleaned;
  return std::string(fallback);
}

std::optional<std::string> TopicTitle::meaningful(std::string_view text, int minimumWords, int limit) {
  auto cleaned = clean(text, limit);
  if (cleaned && isMeaningful(*cleaned, minimumWords)) return cleaned;
  return std::nullopt;
}

bool TopicTitle::isMeaningful(std::string_view title, int minimumWords) {
  const std::u32string s = toCodePoints(title);
  const auto words = splitWhitespace(s);
  const auto count = static_cast<int>(words.size());
  if (count < minimumWords || count > 8) return false;
  if (characterCount(s) > 60) return false;
  const bool hasContentWord = std::any_of(words.begin(), words.end(), [](const std::u32string& w) {
    const auto word = trimmed(lowercased(w), isEdgeNoise);
    return !contains(fillers(), word) && std::any_of(word.begin(), word.end(), isLetter);
  });
  if (!hasContentWord) return false;
  return !isSpeech(title);
}

bool TopicTitle::isSpeech(std::string_view title) {
  std::vector<std::u32string> words;
  for (const auto& w : splitWhitespace(toCodePoints(title))) {
    auto t = trimmed(w, isEdgeNoise);
    if (!t.empty()) words.push_back(std::move(t));
  }
  if (words.empty()) return false;
  for (const auto& w : words) {
    const auto norm = normalisedWord(w);
    if (contains(speakerWords(), norm)) {
      if (norm == U"us" && w == U"US") continue;  // the country
      return true;
    }
  }
  if (words.size() == 1) return false;
  if (contains(spokenOpeners(), normalisedWord(words.front()))) return true;
  return contains(danglingEnds(), lowercased(words.back()));
}

bool TopicTitle::isCopied(std::string_view title, const std::vector<std::string>& lines) {
  const auto titleWords = comparableWords(title);
  if (titleWords.size() < 3) return false;
  for (const auto& line : lines) {
    const auto lineWords = comparableWords(line);
    std::size_t i = 0;
    while (i < lineWords.size() && contains(leadingFillers(), lineWords[i])) ++i;
    if (lineWords.size() - i < titleWords.size()) continue;
    if (std::equal(titleWords.begin(), titleWords.end(), lineWords.begin() + static_cast<std::ptrdiff_t>(i)))
      return true;
  }
  return false;
}

std::optional<std::string> TopicTitle::named(const std::optional<std::string>& answer,
                                             const std::vector<std::string>& said) {
  if (!answer) return std::nullopt;
  auto cleaned = clean(*answer, maximumLength);
  if (!cleaned || !isMeaningful(*cleaned, 2) || isCopied(*cleaned, said)) return std::nullopt;
  return cleaned;
}

std::optional<std::string> TopicTitle::fromNotes(const std::vector<std::string>& notes,
                                                 const std::vector<std::string>& said) {
  for (const auto& note : notes) {
    std::size_t begin = 0;
    while (begin <= note.size()) {
      std::size_t end = note.find('\n', begin);
      if (end == std::string::npos) end = note.size();
      const icu::UnicodeString line = toUnicode(std::string_view(note).substr(begin, end - begin));
      begin = end + 1;
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::RegexMatcher> m(boldLeadIn().matcher(line, status));
      if (U_FAILURE(status) || !m || !m->find(status) || U_FAILURE(status)) continue;
      const icu::UnicodeString matched = m->group(status);
      if (U_FAILURE(status)) continue;
      const auto rest = removeFirstMatch(leadingBullet(), toCodePoints(toUtf8(matched)));
      auto cleaned = clean(toUtf8(rest), maximumLength);
      if (cleaned && isMeaningful(*cleaned, 2) && !isCopied(*cleaned, said)) return cleaned;
    }
  }
  return std::nullopt;
}

std::string TopicTitle::cleanHeading(std::string_view heading) {
  constexpr std::string_view separator = " \u00B7 ";
  const auto at = heading.find(separator);
  if (at == std::string_view::npos) return std::string(heading);
  const auto before = heading.substr(0, at);
  const auto beforeCodePoints = toCodePoints(before);
  if (beforeCodePoints.empty() || !isNumber(beforeCodePoints.front())) return std::string(heading);
  const auto cleaned = clean(heading.substr(at + separator.size()), maximumLength);
  if (!cleaned) return std::string(before);
  return fmt::format("{}{}{}", before, separator, *cleaned);
}

std::string TopicTitle::timeRange(double start, double end) {
  return clockText(start) + "-" + clockText(std::max(start, end));
}

}  // namespace murmory::db
