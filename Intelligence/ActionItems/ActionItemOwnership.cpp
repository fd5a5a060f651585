#include "Intelligence/ActionItems/ActionItemOwnership.h"

#include "Intelligence/ActionItems/ActionItemParser.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Platform/IcuRegex.h"
#include "Platform/Unicode.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;

bool isSamePerson(std::string_view a, std::string_view b) {
  return RosterNameNormalizer::isSamePerson(a, b, MeetingRosterConfiguration::standard);
}

std::string firstWord(const std::string& folded) { return folded.substr(0, folded.find(' ')); }

}  // namespace

std::string_view rawValue(ActionItemOwnership ownership) {
  switch (ownership) {
    case ActionItemOwnership::mine: return "mine";
    case ActionItemOwnership::others: return "others";
    case ActionItemOwnership::unassigned: return "unassigned";
  }
  return "unassigned";
}

std::optional<ActionItemOwnership> actionItemOwnership(std::string_view text) {
  for (auto o : {ActionItemOwnership::mine, ActionItemOwnership::others, ActionItemOwnership::unassigned})
    if (rawValue(o) == text) return o;
  return std::nullopt;
}

std::string_view ActionItemOwnerMatcher::title(ActionItemOwnership ownership) {
  switch (ownership) {
    case ActionItemOwnership::mine: return "For you";
    case ActionItemOwnership::others: return "For others";
    case ActionItemOwnership::unassigned: return "Unassigned";
  }
  return "Unassigned";
}

const std::set<std::string>& ActionItemOwnerMatcher::selfWords() {
  static const std::set<std::string> words = {"you", "me", "myself", "yourself", "i"};
  return words;
}

const std::set<std::string>& ActionItemOwnerMatcher::groupWords() {
  static const std::set<std::string> words = {"unassigned", "speaker", "listener", "team",   "the team", "we",    "us",
                                              "everyone",   "everybody", "all",    "all of us", "anyone", "someone",
                                              "nobody",     "none",      "group",  "both",   "tbd",      "unknown"};
  return words;
}

std::vector<std::string> ActionItemOwnerMatcher::names(std::string_view owner) {
  static const platform::IcuRegex separator(R"((?i)\s+(?:and)\s+|[,&/+])");
  const std::string marked = separator.replaceAll(owner, "\x1F");
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= marked.size()) {
    const auto end = std::min(marked.find('\x1F', start), marked.size());
    std::string name = unicode::trim(std::string_view(marked).substr(start, end - start));
    if (!name.empty()) out.push_back(std::move(name));
    start = end + 1;
  }
  return out;
}

bool ActionItemOwnerMatcher::isUser(std::string_view name, const std::optional<UserIdentity>& identity,
                                    const std::optional<std::string>& rosterSelfName) {
  const std::string folded = ActionItemParser::fold(name);
  if (selfWords().count(folded)) return true;
  if (identity) {
    if (identity->matches(name)) return true;
    for (const auto& known : identity->allNames())
      if (isSamePerson(known, name)) return true;
  }
  if (!rosterSelfName || rosterSelfName->empty()) return false;
  if (isSamePerson(*rosterSelfName, name)) return true;
  if (folded.find(' ') != std::string::npos) return false;
  const std::string selfFirst = firstWord(ActionItemParser::fold(*rosterSelfName));
  return folded == selfFirst && unicode::characterCount(selfFirst) >= 2;
}

ActionItemOwnership ActionItemOwnerMatcher::naturalOwnership(const std::optional<std::string>& owner,
                                                             const std::optional<UserIdentity>& identity,
                                                             const std::optional<std::string>& rosterSelfName) {
  if (!owner) return ActionItemOwnership::unassigned;
  const std::string trimmed = unicode::trim(*owner);
  if (trimmed.empty()) return ActionItemOwnership::unassigned;
  const auto listed = names(trimmed);
  for (const auto& name : listed)
    if (isUser(name, identity, rosterSelfName)) return ActionItemOwnership::mine;
  for (const auto& name : listed)
    if (!groupWords().count(ActionItemParser::fold(name))) return ActionItemOwnership::others;
  return ActionItemOwnership::unassigned;
}

ActionItemOwnership ActionItemOwnerMatcher::classify(const std::optional<std::string>& owner,
                                                     const std::optional<UserIdentity>& identity,
                                                     const std::optional<std::string>& rosterSelfName,
                                                     std::optional<bool> mineOverride) {
  const auto natural = naturalOwnership(owner, identity, rosterSelfName);
  if (!mineOverride) return natural;
  if (*mineOverride) return ActionItemOwnership::mine;
  return natural == ActionItemOwnership::mine ? ActionItemOwnership::unassigned : natural;
}

ActionItemOwnership ActionItemOwnerMatcher::classify(const ActionItem& item, const std::optional<UserIdentity>& identity,
                                                     const std::optional<std::string>& rosterSelfName) {
  return classify(item.owner, identity, rosterSelfName, item.mineOverride);
}

bool ActionItemOwnerMatcher::isSelfWord(const std::optional<std::string>& owner) {
  if (!owner) return false;
  for (const auto& name : names(*owner))
    if (selfWords().count(ActionItemParser::fold(name))) return true;
  return false;
}

}  // namespace murmory::ai
