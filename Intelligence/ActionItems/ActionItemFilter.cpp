#include "Intelligence/ActionItems/ActionItemFilter.h"

#include <algorithm>
#include <memory>
#include <numeric>

#include "Intelligence/ActionItems/ActionItemQuality.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;
using platform::IcuRegex;

const std::set<std::string>& alwaysValidOwners() {
  static const std::set<std::string> words = {"you", "me",       "myself",    "i",          "we",  "us",
                                              "team", "everyone", "everybody", "unassigned", "all", "both"};
  return words;
}

const std::vector<std::unique_ptr<IcuRegex>>& dueCues() {
  static const auto cues = [] {
    std::vector<std::unique_ptr<IcuRegex>> out;
    for (const char* pattern : {
             R"(\b(mon|tues?|wed(nes)?|thu(rs)?|fri|sat(ur)?|sun)(day)?\b)",
             R"(\b(jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\b)",
             R"(\b(today|tonight|tomorrow|yesterday|asap|eod|eow|eom|cob|end of|next|this|last|coming|morning|afternoon|evening|noon|midnight)\b)",
             R"(\b(week|weeks|month|months|day|days|hour|hours|minute|minutes|year|quarter|q[1-4]|sprint|release|weekend)\b)",
             R"(\d{1,2}\s*[/.\-]\s*\d{1,2})",
             R"(\b\d{1,2}(st|nd|rd|th)\b)",
             R"(\b\d{1,2}\s*(am|pm)\b)",
             R"(\b\d{1,2}:\d{2}\b)",
             R"(\b20\d{2}\b)",
         })
      out.push_back(std::make_unique<IcuRegex>(pattern));
    return out;
  }();
  return cues;
}

const IcuRegex& followUpCue() {
  static const IcuRegex re(
      R"((?i)\b(next (round|stage|step|steps|interview)|send (you|me|us|over)|share (\w+ ){0,2}(resume|cv|portfolio|references?|availability)|(your|my) (resume|cv|portfolio|references?|availability)|get back to (you|me|us)|follow[- ]?up (email|call|interview|round)|notice period|(schedule|set up|book|arrange) (the |a |an )?(next|second|final|technical|hr|follow[- ]?up) (round|interview|call|discussion))\b)");
  return re;
}

const IcuRegex& commitmentCue() {
  static const IcuRegex re(
      R"((?i)\b(i['’]?ll|i will|we will|will send|can you|could you|please|need to|needs to|have to|by (monday|tuesday|wednesday|thursday|friday|tomorrow|next|end)|follow up|remind)\b)");
  return re;
}

std::vector<std::string> splitAt(std::string_view text, std::string_view separators) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

bool isAllDigits(const std::string& token) {
  if (token.empty()) return false;
  for (char32_t c : unicode::toCodePoints(token))
    if (!unicode::isDigit(c)) return false;
  return true;
}

bool hasOwner(const ParsedActionItem& item) { return item.owner && !item.owner->empty(); }

}  // namespace

bool ActionItemFilter::isValidDue(std::string_view due) {
  const std::string text = unicode::lowercased(unicode::trim(due));
  if (text.empty() || unicode::characterCount(text) > 40 || splitAt(text, " ").size() > 6) return false;
  for (const auto& cue : dueCues())
    if (cue->search(text)) return true;
  return false;
}

std::string ActionItemFilter::stem(const std::string& word) {
  const std::size_t length = unicode::characterCount(word);
  for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
    if (length > suffix.size() + 3 && word.ends_with(suffix)) return word.substr(0, word.size() - suffix.size());
  }
  return word;
}

std::set<std::string> ActionItemFilter::stems(std::string_view task) {
  std::set<std::string> out;
  for (const auto& token : ActionItemParser::taskTokens(task)) out.insert(stem(token));
  return out;
}

bool ActionItemFilter::isNearDuplicate(std::string_view a, std::string_view b) {
  const auto first = stems(a);
  const auto second = stems(b);
  if (first.empty() || second.empty()) return false;
  std::set<std::string> firstNumbers;
  std::set<std::string> secondNumbers;
  for (const auto& s : first)
    if (isAllDigits(s)) firstNumbers.insert(s);
  for (const auto& s : second)
    if (isAllDigits(s)) secondNumbers.insert(s);
  if (firstNumbers != secondNumbers) return false;
  std::size_t shared = 0;
  for (const auto& s : first) shared += second.count(s);
  const std::size_t smaller = std::min(first.size(), second.size());
  if (smaller >= 3 && static_cast<double>(shared) / static_cast<double>(smaller) >= 0.75) return true;
  const std::size_t either = first.size() + second.size() - shared;
  return static_cast<double>(shared) / static_cast<double>(either) >= 0.6;
}

bool ActionItemFilter::isKnownOwner(std::string_view owner, const Context& context) {
  std::vector<std::string> ownerWords;
  for (const auto& piece : splitAt(owner, " ,&/+")) {
    std::string folded = ActionItemParser::fold(piece);
    if (!folded.empty() && folded != "and") ownerWords.push_back(std::move(folded));
  }
  if (ownerWords.empty()) return false;
  std::set<std::string> known;
  for (const auto& name : context.people)
    for (auto& word : splitAt(ActionItemParser::fold(name), " ")) known.insert(std::move(word));
  const std::string searched = context.transcriptText ? " " + ActionItemParser::fold(*context.transcriptText) + " " : "";
  for (const auto& word : ownerWords) {
    if (alwaysValidOwners().count(word) || known.count(word)) continue;
    if (unicode::characterCount(word) >= 3 && searched.find(" " + word + " ") != std::string::npos) continue;
    return false;
  }
  return true;
}

std::vector<ParsedActionItem> ActionItemFilter::filter(const std::vector<ParsedActionItem>& items,
                                                       const Context& context) {
  const bool testsOwners = !context.people.empty() || context.transcriptText.has_value();
  const bool interview = context.kind == ActionItemMeetingKind::interview;
  std::vector<ParsedActionItem> kept;
  for (const auto& original : items) {
    ParsedActionItem item = original;
    if (item.due && !isValidDue(*item.due)) item.due.reset();
    if (item.owner && testsOwners && !isKnownOwner(*item.owner, context)) item.owner.reset();
    item.matchKey = ActionItemParser::matchKey(item.owner, item.text);
    if (ActionItemQuality::rejection(item)) continue;
    if (context.transcriptText && ActionItemQuality::copiesTranscript(item.text, *context.transcriptText)) continue;
    if (interview && !item.due && !followUpCue().search(item.text)) continue;
    bool duplicate = false;
    for (const auto& earlier : kept) {
      if (earlier.owner && item.owner &&
          ActionItemParser::matchKey(earlier.owner, "") != ActionItemParser::matchKey(item.owner, ""))
        continue;
      if (isNearDuplicate(earlier.text, item.text)) {
        duplicate = true;
        break;
      }
    }
    if (!duplicate) kept.push_back(std::move(item));
  }

  const std::size_t cap = interview ? maxInterviewItems : maxItems;
  if (kept.size() <= cap) return kept;
  std::vector<int> scores;
  for (const auto& item : kept) {
    int score = 0;
    if (item.due && isValidDue(*item.due)) score += 2;
    if (hasOwner(item)) score += 1;
    if (commitmentCue().search(item.text)) score += 2;
    scores.push_back(score);
  }
  std::vector<std::size_t> order(kept.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  order.resize(cap);
  std::sort(order.begin(), order.end());
  std::vector<ParsedActionItem> capped;
  for (auto index : order) capped.push_back(std::move(kept[index]));
  return capped;
}

std::optional<std::string> ActionItemFilter::filter(std::string_view answer, const Context& context) {
  const auto kept = filter(ActionItemParser::parse(answer), context);
  if (kept.empty()) return std::nullopt;
  std::string text;
  for (const auto& item : kept) {
    if (!text.empty()) text += '\n';
    if (item.owner) {
      text += ActionItemParser::canonicalLine(item.text, item.owner, item.due);
    } else {
      text += "- " + item.text;
      if (item.due) text += " (Due: " + *item.due + ")";
    }
  }
  return text;
}

}  // namespace murmory::ai
