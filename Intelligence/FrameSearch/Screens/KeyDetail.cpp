#include "Intelligence/FrameSearch/Screens/KeyDetail.h"

#include <array>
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
