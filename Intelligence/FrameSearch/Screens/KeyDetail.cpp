#include "Intelligence/FrameSearch/Screens/KeyDetail.h"

#include "Intelligence/FrameSearch/Screens/KeyText.h"

#include <array>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace murmory::ai {

namespace {

constexpr std::array<std::pair<KeyDetailKind, std::string_view>, 9> kKinds{{
    {KeyDetailKind::credential, "credential"},
    {KeyDetailKind::identifier, "identifier"},
    {KeyDetailKind::secret, "secret"},
    {KeyDetailKind::command, "command"},
    {KeyDetailKind::url, "url"},
    {KeyDetailKind::email, "email"},
    {KeyDetailKind::guid, "guid"},
    {KeyDetailKind::domain, "domain"},
    {KeyDetailKind::added, "added"},
}};

constexpr std::array<std::pair<KeyDetailCategory, std::string_view>, 6> kCategories{{
    {KeyDetailCategory::credentials, "credentials"},
    {KeyDetailCategory::ids, "ids"},
    {KeyDetailCategory::commands, "commands"},
    {KeyDetailCategory::links, "links"},
    {KeyDetailCategory::accounts, "accounts"},
    {KeyDetailCategory::other, "other"},
}};

}  // namespace

std::string_view rawValue(KeyDetailKind kind) {
  for (const auto& [k, text] : kKinds) {
    if (k == kind) return text;
  }
  return "added";
}

std::optional<KeyDetailKind> keyDetailKind(std::string_view text) {
  for (const auto& [k, raw] : kKinds) {
    if (raw == text) return k;
  }
  return std::nullopt;
}

std::string_view rawValue(KeyDetailCategory category) {
  for (const auto& [c, text] : kCategories) {
    if (c == category) return text;
  }
  return "other";
}

std::optional<KeyDetailCategory> keyDetailCategory(std::string_view text) {
  for (const auto& [c, raw] : kCategories) {
    if (raw == text) return c;
  }
  return std::nullopt;
}

std::string_view rawValue(KeyDetailFamily family) {
  switch (family) {
    case KeyDetailFamily::key: return "key";
    case KeyDetailFamily::command: return "command";
    case KeyDetailFamily::address: return "address";
  }
  return "key";
}

KeyDetailFamily family(KeyDetailKind kind) {
  switch (kind) {
    case KeyDetailKind::command: return KeyDetailFamily::command;
    case KeyDetailKind::url:
    case KeyDetailKind::email:
    case KeyDetailKind::domain: return KeyDetailFamily::address;
    default: return KeyDetailFamily::key;
  }
}

std::string_view plainName(KeyDetailKind kind) {
  switch (kind) {
    case KeyDetailKind::credential: return "Credential";
    case KeyDetailKind::identifier: return "ID";
    case KeyDetailKind::secret: return "Secret";
    case KeyDetailKind::command: return "Command";
    case KeyDetailKind::url: return "Link";
    case KeyDetailKind::email: return "E-mail address";
    case KeyDetailKind::guid: return "ID";
    case KeyDetailKind::domain: return "Domain";
    case KeyDetailKind::added: return "Detail";
  }
  return "Detail";
}

KeyDetailCategory defaultCategory(KeyDetailKind kind) {
  switch (kind) {
    case KeyDetailKind::credential:
    case KeyDetailKind::secret: return KeyDetailCategory::credentials;
    case KeyDetailKind::identifier:
    case KeyDetailKind::guid: return KeyDetailCategory::ids;
    case KeyDetailKind::command: return KeyDetailCategory::commands;
    case KeyDetailKind::url: return KeyDetailCategory::links;
    case KeyDetailKind::email:
    case KeyDetailKind::domain: return KeyDetailCategory::accounts;
    case KeyDetailKind::added: return KeyDetailCategory::other;
  }
  return KeyDetailCategory::other;
}

bool isLabelledKey(KeyDetailKind kind) { return kind == KeyDetailKind::credential || kind == KeyDetailKind::identifier; }

std::string_view title(KeyDetailCategory category) {
  switch (category) {
    case KeyDetailCategory::credentials: return "Credentials";
    case KeyDetailCategory::ids: return "IDs";
    case KeyDetailCategory::commands: return "Commands";
    case KeyDetailCategory::links: return "Links";
    case KeyDetailCategory::accounts: return "Accounts & domains";
    case KeyDetailCategory::other: return "Other";
  }
  return "Other";
}

bool fits(KeyDetailCategory category, KeyDetailKind kind) {
  using C = KeyDetailCategory;
  if (category == C::other) return true;
  switch (kind) {
    case KeyDetailKind::credential:
    case KeyDetailKind::identifier:
    case KeyDetailKind::secret:
    case KeyDetailKind::guid: return category == C::credentials || category == C::ids;
    case KeyDetailKind::command: return category == C::commands;
    case KeyDetailKind::url: return category == C::links;
    case KeyDetailKind::email:
    case KeyDetailKind::domain: return category == C::links || category == C::accounts;
    case KeyDetailKind::added: return true;
  }
  return false;
}

std::optional<KeyDetailCategory> parseKeyDetailCategory(std::string_view text) {
  const std::string lowered = keytext::lower(keytext::valid(text));
  const std::string_view t = keytext::trimIf(lowered, [](char32_t c) { return c == ' ' || c == '\t'; });
  if (t.empty()) return std::nullopt;
  auto any = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words) {
      if (keytext::contains(t, w)) return true;
    }
    return false;
  };
  if (any({"cred", "secret", "password", "key", "token"})) return KeyDetailCategory::credentials;
  if (any({"command", "script", "cmd"})) return KeyDetailCategory::commands;
  if (any({"link", "url", "web"})) return KeyDetailCategory::links;
  if (any({"account", "domain", "email", "e-mail", "mailbox"})) return KeyDetailCategory::accounts;
  if (t == "id" || t == "ids" || keytext::startsWith(t, "id") || keytext::contains(t, "identifier")) return KeyDetailCategory::ids;
  if (keytext::contains(t, "other")) return KeyDetailCategory::other;
  return std::nullopt;
}

std::optional<KeyDetail::Source> keyDetailSource(std::string_view text) {
  if (text == "screen") return KeyDetail::Source::screen;
  if (text == "slide") return KeyDetail::Source::slide;
  return std::nullopt;
}

double KeyDetail::audioTime(std::optional<double> audioLeadTime) const {
  const double lead = audioLeadTime && std::isfinite(*audioLeadTime) ? *audioLeadTime : 0.0;
  return static_cast<double>(firstTimeMs) / 1000.0 + lead;
}

std::string_view rawValue(KeyDetail::Source source) { return source == KeyDetail::Source::slide ? "slide" : "screen"; }

KeyDetail KeyDetail::fromStored(const db::DatabaseManager::StoredKeyDetail& stored) {
  const auto& r = stored.record;
  KeyDetail detail;
  detail.id = stored.id;
  detail.recordingId = stored.recordingId;
  detail.ordinal = r.ordinal;
  detail.category = keyDetailCategory(r.category).value_or(KeyDetailCategory::other);
  detail.name = r.name;
  detail.why = r.why;
  detail.value = r.value;
  detail.kind = keyDetailKind(r.kind).value_or(KeyDetailKind::added);
  detail.source = r.source == "slide" ? Source::slide : Source::screen;
  detail.sourceId = r.sourceId;
  detail.sourceOrdinal = r.sourceOrdinal;
  detail.firstTimeMs = r.firstTimeMs;
  detail.appearances = r.appearances;
  detail.aiNamed = r.aiNamed;
  detail.needsCheck = r.needsCheck;
  return detail;
}

std::vector<KeyDetail> KeyDetails::load(std::int64_t recordingId, db::DatabaseManager& database) {
  std::vector<KeyDetail> details;
  for (const auto& stored : database.keyDetails(recordingId)) details.push_back(KeyDetail::fromStored(stored));
  return details;
}

}  // namespace murmory::ai
