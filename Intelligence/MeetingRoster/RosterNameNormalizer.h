#pragma once
// The one set of rules with which the system reads the labels meeting apps show for people: role
// chips and tags, pronouns, the user's own markers, invisible direction marks, names cut short,
// telephone numbers, panel headings and buttons that look like rows, placeholders, note-taking
// bots and identifiers that are no names; and whether two written forms of a name are one person.
// Pure functions over read-only tables built once; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"

namespace murmory::ai {

struct RosterNameNormalizer {
  RosterNameNormalizer() = delete;

  struct Normalized {
    std::string name;
    std::optional<MeetingRosterTimeline::Role> role;
    bool isSelf = false;
    bool isPhone = false;
    bool operator==(const Normalized&) const = default;
  };

  static constexpr std::string_view unnamedParticipant = "Unknown participant";
  static constexpr std::string_view selfPlaceholder = "You";

  // A person's name with role, self and phone flags read from the label, or none when the label
  // is no person's name. With `keepingPlaceholders`, an anonymous label comes back as
  // "Unknown participant" instead of being rejected.
  static std::optional<Normalized> normalize(std::string_view rawLabel, bool keepingPlaceholders);
  // Invisible characters dropped, white space collapsed, a trailing "..." written as "…".
  static std::string clean(std::string_view text);
  // Case and diacritics folded; everything but letters, marks and numbers becomes a space.
  static std::string fold(std::string_view text);
  // clean, fold, single-spaced: the form under which names are compared. Empty for no name.
  static std::string foldedKey(std::string_view text);
  // The folded key of the normalized name (of the label itself when it is rejected); none when
  // the key is empty.
  static std::optional<std::string> nameKey(std::string_view name);
  static bool isSamePerson(std::string_view a, std::string_view b, const MeetingRosterConfiguration& configuration);

  // A name read once for many comparisons: two of these compare as their texts do under
  // isSamePerson, without folding either again.
  struct ComparableName {
    std::string key;                         // foldedKey
    bool keyHasLetter = false;
    std::vector<std::string> wordSkeletons;  // sorted
    std::vector<std::string> skeleton;       // its characters
    bool truncated = false;                  // cut short with an ellipsis, long enough to match by its start
  };
  static ComparableName comparable(std::string_view name);
  static bool isSamePerson(const ComparableName& a, const ComparableName& b,
                           const MeetingRosterConfiguration& configuration);
  static bool isPlaceholder(std::string_view name);
  static bool isMachineLabel(std::string_view name);
  static bool looksLikePhoneNumber(std::string_view text);
  // A panel heading with a head count ("participants (12)") or an overflow line ("+ 3 more"),
  // tested on lower-cased text.
  static bool isCountedHeading(std::string_view lowered);
};

}  // namespace murmory::ai
