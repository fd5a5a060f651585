#pragma once
// The string rules that read people out of Teams' labels: a name followed by comma-separated
// status words ("chips": mute state, speaking, role, hints that the element is a video tile),
// sometimes with a badge glued to the name, and the texts of the element's children. Also the
// head count of a section header, and the repair of names stored from such labels. Pure functions
// over the chip lists they are given (selector data); safe from any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::ai {

struct TeamsParticipantNames {
  TeamsParticipantNames() = delete;
  using List = std::vector<std::string>;

  // The longest text that is the whole label or its first comma item; without one, none when the
  // label is required, else the first text, else the label's first comma item.
  static std::optional<std::string> participantName(std::string_view label, const List& texts, bool requireLabel);
  // The comma items after the name (at the label's start, or as a whole item further on).
  static List chips(std::string_view text, std::string_view name);
  // A badge glued to the end of the first item ("Ana Lima (Guest)") becomes an item of its own.
  static std::string separatingBadges(std::string_view label, const List& badges);
  // The word is one of the label's comma items.
  static bool labelStartsWith(std::string_view text, std::string_view word);
  // One to five words, each starting with a letter; lower-case starts only for name particles.
  static bool isTitleCaseName(std::string_view text);
  // The label without its trailing chips; none when nothing is left.
  static std::optional<std::string> strippingChips(std::string_view label, const List& chips);
  // The first one or two title-case items ("Lima, Ana" keeps both); else the label without chips.
  static std::optional<std::string> nameFromLabel(std::string_view label, const List& chips);
  // nameFromLabel, only when one of the texts shows exactly that name.
  static std::optional<std::string> innerName(std::string_view label, const List& texts, const List& chips);
  // A count in parentheses, else one followed by "total"; ASCII digits within 64 bits only.
  static std::optional<std::int64_t> headCount(std::string_view text);
  // A stored name without the chips and descriptive phrases it was read with; empty when it was
  // nothing but status text; unchanged whenever a removed item could be part of a name.
  static std::string cleanedStoredName(std::string_view name, const List& chips);
};

}  // namespace murmory::ai
