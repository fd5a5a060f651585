#pragma once
// The user's name, nicknames and role, as the user entered them: prompts say who the user is
// ("You" in transcripts), and labels coming back from models are recognised as the user. Read
// afresh from the settings wherever it is needed; a plain value.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform {
class UserDefaults;
}

namespace murmory::ai {

struct UserIdentity {
  std::string name;                    // at most 60 characters; never empty in a loaded identity
  std::vector<std::string> nicknames;  // at most 5, each at most 30 characters, no two equal ignoring case
  std::string role;                    // at most 80 characters; may be empty

  static constexpr const char* nameKey = "userIdentity.name";
  static constexpr const char* nicknamesKey = "userIdentity.nicknames";
  static constexpr const char* roleKey = "userIdentity.role";

  UserIdentity() = default;
  // Cleans all three fields: white space runs become one space, then the limits in user-perceived
  // characters; empty and case-insensitively repeated nicknames are dropped.
  UserIdentity(std::string_view name, const std::vector<std::string>& nicknames, std::string_view role);
  // The same, with the nicknames as one text split at every ",".
  static UserIdentity withNicknamesText(std::string_view name, std::string_view nicknamesText, std::string_view role);

  // The stored identity; none when no name is stored.
  static std::optional<UserIdentity> load(const platform::UserDefaults& defaults);
  void save(platform::UserDefaults& defaults) const;
  // The account's full name from the password database, cleaned to 60 characters.
  static std::string suggestedName();

  // The full name, its first word, then the nicknames, without repeats ignoring case.
  std::vector<std::string> allNames() const;
  // True when `label` denotes the user ("you" or one of allNames, ignoring case).
  bool matches(std::string_view label) const;
  // One sentence about the user for prompts.
  std::string promptLine() const;

  bool operator==(const UserIdentity&) const = default;
};

}  // namespace murmory::ai
