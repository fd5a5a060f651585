#include "Intelligence/RAG/UserIdentity.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
namespace {

namespace unicode = platform::unicode;

std::vector<std::string> splitAt(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    auto end = text.find(separator, start);
    pieces.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return pieces;
    start = end + 1;
  }
}

// White space (line ends included) collapses to single spaces, then the first `limit` characters,
// then no space or tab at either end.
std::string clean(std::string_view text, std::size_t limit) {
  std::string collapsed;
  bool pendingSpace = false;
  std::string valid = unicode::sanitizeUtf8(text);
  std::size_t i = 0;
  while (i < valid.size()) {
    // Decode one code point to test it for white space.
    unsigned char lead = static_cast<unsigned char>(valid[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, valid.size() - i);
    char32_t c = lead < 0x80 ? lead : lead < 0xE0 ? lead & 0x1F : lead < 0xF0 ? lead & 0x0F : lead & 0x07;
    for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    if (unicode::isWhitespace(c)) {
      pendingSpace = !collapsed.empty();
    } else {
      if (pendingSpace) collapsed += ' ';
      pendingSpace = false;
      collapsed.append(valid, i, length);
    }
    i += length;
  }
  std::string cut = unicode::prefixCharacters(collapsed, limit);
  while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
  while (!cut.empty() && (cut.front() == ' ' || cut.front() == '\t')) cut.erase(0, 1);
  return cut;
}

std::vector<std::string> cleanNicknames(const std::vector<std::string>& entries) {
  std::vector<std::string> kept;
  std::vector<std::string> folded;
  for (const auto& entry : entries) {
    if (kept.size() == 5) break;
    auto nickname = clean(entry, 30);
    if (nickname.empty()) continue;
    auto key = unicode::foldCase(nickname);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(key);
    kept.push_back(nickname);
  }
  return kept;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? std::string(separator) : "") + items[i];
  return joined;
}

}  // namespace

UserIdentity::UserIdentity(std::string_view name, const std::vector<std::string>& nicknames, std::string_view role)
    : name(clean(name, 60)), nicknames(cleanNicknames(nicknames)), role(clean(role, 80)) {}

UserIdentity UserIdentity::withNicknamesText(std::string_view name, std::string_view nicknamesText, std::string_view role) {
  return UserIdentity(name, splitAt(nicknamesText, ','), role);
}

std::optional<UserIdentity> UserIdentity::load(const platform::UserDefaults& defaults) {
  auto identity = withNicknamesText(defaults.text(nameKey), defaults.text(nicknamesKey), defaults.text(roleKey));
  if (identity.name.empty()) return std::nullopt;
  return identity;
}

void UserIdentity::save(platform::UserDefaults& defaults) const {
  defaults.setText(nameKey, name);
  defaults.setText(nicknamesKey, join(nicknames, ", "));
  defaults.setText(roleKey, role);
}

std::string UserIdentity::suggestedName() {
  struct passwd entry {};
  struct passwd* result = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
      result->pw_gecos == nullptr)
    return {};
  // The GECOS field's first comma-separated part is the full name.
  std::string_view gecos = result->pw_gecos;
  return clean(gecos.substr(0, gecos.find(',')), 60);
}

std::vector<std::string> UserIdentity::allNames() const {
  std::vector<std::string> candidates;
  candidates.push_back(name);
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
  candidates.emplace_back(trimmed.substr(0, trimmed.find(' ')));
  candidates.insert(candidates.end(), nicknames.begin(), nicknames.end());
  std::vector<std::string> names;
  std::vector<std::string> folded;
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    auto key = unicode::foldCase(candidate);
    if (std::find(folded.begin(), folded.end(), key) != folded.end()) continue;
    folded.push_back(key);
    names.push_back(candidate);
  }
  return names;
}

bool UserIdentity::matches(std::string_view label) const {
  auto key = unicode::foldCase(unicode::trim(label));
  if (key.empty()) return false;
  if (key == "you") return true;
  for (const auto& each : allNames())
    if (unicode::foldCase(each) == key) return true;
  return false;
}

std::string UserIdentity::promptLine() const {
  std::string line = "The user (labelled \"You\" in transcripts) is " + name;
  auto names = allNames();
  if (names.size() >= 2) line += " (also called " + join({names.begin() + 1, names.end()}, ", ") + ")";
  if (!role.empty()) line += ", " + role;
  return line + ".";
}

}  // namespace murmory::ai
