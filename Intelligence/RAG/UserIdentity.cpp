#include "Intelligence/RAG/UserIdentity.h"

#include <algorithm>

#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {

namespace {

namespace unicode = platform::unicode;

std::string cleaned(std::string_view text, std::size_t limit) {
  // Runs of white space and line ends become one space, and both ends lose them.
  std::string joined;
  std::string word;
  for (char32_t c : unicode::toCodePoints(text)) {
    if (unicode::isWhitespace(c)) {
      if (!word.empty()) {
        if (!joined.empty()) joined += ' ';
        joined += word;
        word.clear();
      }
    } else {
      word += unicode::fromCodePoints(std::u32string_view(&c, 1));
    }
  }
  if (!word.empty()) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string cut = unicode::prefixCharacters(joined, limit);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
  return cut;
}

std::vector<std::string> cleanedNicknames(const std::vector<std::string>& entries) {
  std::vector<std::string> taken;
  std::vector<std::string> folded;
  for (const auto& entry : entries) {
    if (taken.size() == 5) break;
    std::string nickname = cleaned(entry, 30);
    if (nickname.empty()) continue;
    std::string lower = unicode::lowercased(nickname);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end()) continue;
    folded.push_back(std::move(lower));
    taken.push_back(std::move(nickname));
  }
  return taken;
}

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return parts;
}

}  // namespace

UserIdentity::UserIdentity(std::string_view name, const std::vector<std::string>& nicknames, std::string_view role)
    : name(cleaned(name, 60)), nicknames(cleanedNicknames(nicknames)), role(cleaned(role, 80)) {}

std::optional<UserIdentity> UserIdentity::load(const platform::UserDefaults& defaults) {
  UserIdentity identity(defaults.text(nameKey), splitAtCommas(defaults.text(nicknamesKey)), defaults.text(roleKey));
  if (identity.name.empty()) return std::nullopt;
  return identity;
}

void UserIdentity::save(platform::UserDefaults& defaults) const {
  std::string joined;
  for (std::size_t i = 0; i < nicknames.size(); ++i) joined += (i ? ", " : "") + nicknames[i];
  defaults.setText(nameKey, name);
  defaults.setText(nicknamesKey, joined);
  defaults.setText(roleKey, role);
}

std::vector<std::string> UserIdentity::allNames() const {
  std::vector<std::string> candidates{name};
  const std::size_t firstNonSpace = name.find_first_not_of(' ');
  if (firstNonSpace != std::string::npos) {
    const std::size_t space = name.find(' ', firstNonSpace);
    candidates.push_back(name.substr(firstNonSpace, space == std::string::npos ? std::string::npos : space - firstNonSpace));
  }
  candidates.insert(candidates.end(), nicknames.begin(), nicknames.end());
  std::vector<std::string> names;
  std::vector<std::string> folded;
  for (auto& candidate : candidates) {
    if (candidate.empty()) continue;
    std::string lower = unicode::lowercased(candidate);
    if (std::find(folded.begin(), folded.end(), lower) != folded.end()) continue;
    folded.push_back(std::move(lower));
    names.push_back(candidate);
  }
  return names;
}

bool UserIdentity::matches(std::string_view label) const {
  const std::string wanted = unicode::lowercased(unicode::trim(label));
  if (wanted.empty()) return false;
  if (wanted == "you") return true;
  for (const auto& known : allNames()) {
    if (unicode::lowercased(known) == wanted) return true;
  }
  return false;
}

std::string UserIdentity::promptLine() const {
  std::string line = "The user (labelled \"You\" in transcripts) is " + name;
  const auto names = allNames();
  if (names.size() >= 2) {
    line += " (also called ";
    for (std::size_t i = 1; i < names.size(); ++i) line += (i > 1 ? ", " : "") + names[i];
    line += ")";
  }
  if (!role.empty()) line += ", " + role;
  return line + ".";
}

}  // namespace murmory::ai
