#include "Intelligence/RAG/ChatPeriodPlan.h"

#include <set>

#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace unicode = platform::unicode;

std::vector<std::string> ChatPeriodPlan::contextLines(long long read, const platform::Calendar& calendar) const {
  if (const auto* within = std::get_if<Within>(&value)) {
    std::vector<std::string> lines{"The question is about " + within->range.label(calendar) + "."};
    if (auto coverage = ChatDateContext::coverageLine(read, within->recordingCount)) lines.push_back(*coverage);
    return lines;
  }
  if (const auto* empty = std::get_if<Empty>(&value)) {
    return {"No recordings were found for " + empty->range.label(calendar) +
            ". The passages below are the closest matches from other dates."};
  }
  return {};
}

namespace ChatRetrievalQuery {

namespace {

const std::set<std::string>& stopWords() {
  static const std::set<std::string> words{
      "a", "about", "all", "am", "an", "and", "any", "anything", "are", "as", "at", "be", "been", "but", "by", "call",
      "calls", "can", "could", "did", "do", "does", "everything", "find", "for", "from", "had", "has", "have", "he",
      "her", "here", "him", "his", "how", "i", "if", "in", "into", "is", "it", "its", "me", "meeting", "meetings",
      "my", "of", "on", "or", "our", "over", "please", "recording", "recordings", "she", "should", "show", "so",
      "some", "something", "tell", "that", "the", "their", "them", "there", "they", "this", "to", "up", "us", "was",
      "we", "were", "what", "when", "where", "which", "who", "why", "will", "with", "would", "you", "your", "can't",
      "didn't", "don't", "doesn't", "i'm", "i've", "isn't", "we're", "we've", "won't", "you're"};
  return words;
}

bool isWordCharacter(char32_t c) {
  return unicode::isAlphanumeric(c) || unicode::isNumeric(c) || c == U'\'' || c == U'\u2019';
}

}  // namespace

std::string tidied(std::string_view text) {
  std::string joined;
  std::string piece;
  for (char32_t c : unicode::toCodePoints(text)) {
    if (unicode::isWhitespace(c)) {
      if (!piece.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
      }
      continue;
    }
    piece += unicode::fromCodePoints(std::u32string_view(&c, 1));
  }
  if (!piece.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  static const platform::IcuRegex beforeMark(R"(\s+([?.!,;:]))");
  return beforeMark.replaceAll(joined, "$1");
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string run;
  auto finish = [&] {
    if (run.size() >= 2 && (run.ends_with(U"'s") || run.ends_with(U"\u2019s"))) run.resize(run.size() - 2);
    if (!run.empty()) out.push_back(unicode::fromCodePoints(run));
    run.clear();
  };
  for (char32_t c : unicode::toCodePoints(unicode::lowercased(unicode::normalizeNFC(text)))) {
    if (isWordCharacter(c)) {
      run += c;
    } else {
      finish();
    }
  }
  finish();
  return out;
}

bool hasContent(std::string_view text) {
  for (const auto& word : words(text))
    if (unicode::characterCount(word) >= 2 && !stopWords().count(word)) return true;
  return false;
}

std::string retrievalQuery(std::string_view question, const std::optional<ChatDateRange::Match>& match) {
  if (!match || match->phrase.begin > match->phrase.end || match->phrase.end > question.size()) return std::string(question);
  std::string rest(question.substr(0, match->phrase.begin));
  rest += question.substr(match->phrase.end);
  auto tidy = tidied(rest);
  if (hasContent(tidy)) return tidy;
  return std::string(question);
}

}  // namespace ChatRetrievalQuery

}  // namespace murmory::ai
