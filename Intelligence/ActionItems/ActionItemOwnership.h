#pragma once
// The group an action item is shown in: the user's own, other people's, or nobody's. Decided from
// the owner text the model wrote, the user's identity, the name the meeting's participant list
// showed for the user, and the user's own choice for the item, which wins over the text. Pure.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/ActionItems/ActionItem.h"
#include "Intelligence/RAG/UserIdentity.h"

namespace murmory::ai {

enum class ActionItemOwnership { mine, others, unassigned };

std::string_view rawValue(ActionItemOwnership ownership);
std::optional<ActionItemOwnership> actionItemOwnership(std::string_view text);

struct ActionItemOwnerMatcher {
  static ActionItemOwnership classify(const std::optional<std::string>& owner, const std::optional<UserIdentity>& identity,
                                      const std::optional<std::string>& rosterSelfName, std::optional<bool> mineOverride);
  static ActionItemOwnership classify(const ActionItem& item, const std::optional<UserIdentity>& identity,
                                      const std::optional<std::string>& rosterSelfName);
  // True when one of the owner's names is a word for the user ("me", "I", "you" ...); no identity.
  static bool isSelfWord(const std::optional<std::string>& owner);
  static std::string_view title(ActionItemOwnership ownership);

  static const std::set<std::string>& selfWords();
  static const std::set<std::string>& groupWords();
  // The names an owner text lists, split at " and ", ",", "&", "/" and "+".
  static std::vector<std::string> names(std::string_view owner);
  static bool isUser(std::string_view name, const std::optional<UserIdentity>& identity,
                     const std::optional<std::string>& rosterSelfName);
  static ActionItemOwnership naturalOwnership(const std::optional<std::string>& owner,
                                              const std::optional<UserIdentity>& identity,
                                              const std::optional<std::string>& rosterSelfName);
};

}  // namespace murmory::ai
