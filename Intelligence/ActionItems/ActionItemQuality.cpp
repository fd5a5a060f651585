#include "Intelligence/ActionItems/ActionItemQuality.h"

#include <array>
#include <set>

#include "Platform/IcuRegex.h"

namespace murmory::ai {

namespace {

using platform::IcuRegex;

const std::set<std::string>& acknowledgements() {
  static const std::set<std::string> phrases = {
      "understood", "okay",       "ok",           "sure",       "got it",    "thanks",      "thank you",
      "yes",        "no",         "right",        "alright",    "all right", "noted",       "cool",
      "great",      "fine",       "perfect",      "absolutely", "definitely", "exactly",    "correct",
      "agreed",     "makes sense", "sounds good", "will do",    "yeah",      "yep",         "uh huh",
      "hmm",        "mm hmm",     "i see",        "of course",  "no problem", "welcome",    "hello",
      "hi",         "bye",        "goodbye",      "good",       "nice",      "awesome",     "wonderful",
      "excellent",  "understood thanks", "okay thanks", "okay great", "okay sure", "sure thing", "indeed"};
  return phrases;
}

const IcuRegex& fillerCue() {
  static const IcuRegex re(
      R"((?i)\b(uh+|um+|umm+|erm|hmm+|you know|i mean|like i (said|mentioned)|as i (said|mentioned)|so basically|basically)\b)");
  return re;
}

const IcuRegex& habitualCue() {
  static const IcuRegex re(
      R"((?i)\b(used to|we used to|i used to|usually|typically|normally|generally|currently is|currently being|what currently|in my (previous|last|current)|at my (previous|last|current)|each (developer|person|team member) is|i have been|we have been)\b)");
  return re;
}

const IcuRegex& commitmentCue() {
  static const IcuRegex re(
      R"((?i)\b(i['’]?ll|i will|we will|will send|can you|could you|please|by (monday|tuesday|wednesday|thursday|friday|tomorrow|next|end))\b)");
  return re;
}

struct Example {
  std::string_view task, owner, due;
};
constexpr std::array<Example, 2> promptExamples = {
    Example{"send the report", "you", "friday"}, Example{"book the room", "david", "thursday"}};

std::vector<std::string> words(const std::string& folded) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= folded.size()) {
    const auto end = std::min(folded.find(' ', start), folded.size());
    if (end > start) out.push_back(folded.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string_view rawValue(ActionItemQuality::Rejection rejection) {
  switch (rejection) {
    case ActionItemQuality::Rejection::acknowledgement: return "acknowledgement";
    case ActionItemQuality::Rejection::promptExample: return "promptExample";
    case ActionItemQuality::Rejection::habitual: return "habitual";
    case ActionItemQuality::Rejection::spokenFiller: return "spokenFiller";
    case ActionItemQuality::Rejection::transcriptQuote: return "transcriptQuote";
  }
  return "acknowledgement";
}

std::optional<ActionItemQuality::Rejection> actionItemRejection(std::string_view text) {
  using R = ActionItemQuality::Rejection;
  for (auto r : {R::acknowledgement, R::promptExample, R::habitual, R::spokenFiller, R::transcriptQuote})
    if (rawValue(r) == text) return r;
  return std::nullopt;
}

bool ActionItemQuality::isAcknowledgement(std::string_view text) {
  const std::string folded = ActionItemParser::fold(text);
  return folded.empty() || acknowledgements().count(folded) != 0;
}

bool ActionItemQuality::isPromptExample(const ParsedActionItem& item) {
  if (!item.owner || !item.due) return false;
  const std::string task = ActionItemParser::fold(item.text);
  const std::string owner = ActionItemParser::fold(*item.owner);
  const std::string due = ActionItemParser::fold(*item.due);
  for (const auto& example : promptExamples)
    if (task == example.task && owner == example.owner && due == example.due) return true;
  return false;
}

std::optional<ActionItemQuality::Rejection> ActionItemQuality::rejection(const ParsedActionItem& item) {
  if (isAcknowledgement(item.text)) return Rejection::acknowledgement;
  if (isPromptExample(item)) return Rejection::promptExample;
  if (fillerCue().search(item.text)) return Rejection::spokenFiller;
  if (habitualCue().search(item.text) && !commitmentCue().search(item.text)) return Rejection::habitual;
  return std::nullopt;
}

std::optional<ActionItemQuality::Rejection> ActionItemQuality::rejection(const ParsedActionItem& item,
                                                                         const std::optional<std::string>& transcriptText) {
  if (auto reason = rejection(item)) return reason;
  if (transcriptText && copiesTranscript(item.text, *transcriptText)) return Rejection::transcriptQuote;
  return std::nullopt;
}

bool ActionItemQuality::copiesTranscript(std::string_view text, std::string_view transcript) {
  if (commitmentCue().search(text)) return false;
  const auto textWords = words(ActionItemParser::fold(text));
  constexpr std::size_t window = quoteWordLimit + 1;
  if (textWords.size() < window) return false;
  const std::string searched = " " + ActionItemParser::fold(transcript) + " ";
  for (std::size_t start = 0; start + window <= textWords.size(); ++start) {
    std::string run = " ";
    for (std::size_t k = start; k < start + window; ++k) run += textWords[k] + " ";
    if (searched.find(run) != std::string::npos) return true;
  }
  return false;
}

bool ActionItemQuality::isHidden(const ActionItem& item) {
  if (item.status != ActionItem::Status::open) return false;
  return rejection(ParsedActionItem(item.text, item.owner, item.due)).has_value();
}

std::vector<ActionItem> ActionItemQuality::visible(const std::vector<ActionItem>& items) {
  std::vector<ActionItem> out;
  for (const auto& item : items)
    if (!isHidden(item)) out.push_back(item);
  return out;
}

}  // namespace murmory::ai
