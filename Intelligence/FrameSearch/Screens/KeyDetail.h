#pragma once
// A stored key detail as the rest of the application sees it: typed category, kind and source.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Database/DatabaseManager.h"

namespace murmory::ai {

enum class KeyDetailKind { credential, identifier, secret, command, url, email, guid, domain, added };
std::string_view rawValue(KeyDetailKind kind);
std::optional<KeyDetailKind> keyDetailKind(std::string_view text);  // exact, case-sensitive

enum class KeyDetailCategory { credentials, ids, commands, links, accounts, other };
std::string_view rawValue(KeyDetailCategory category);
std::optional<KeyDetailCategory> keyDetailCategory(std::string_view text);

struct KeyDetail {
  enum class Source { screen, slide };

  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  int ordinal = 0;
  KeyDetailCategory category = KeyDetailCategory::other;
  std::string name;
  std::string why;
  std::string value;  // may be a credential: never logged
  KeyDetailKind kind = KeyDetailKind::added;
  Source source = Source::screen;
  std::int64_t sourceId = 0;
  int sourceOrdinal = 0;
  std::int64_t firstTimeMs = 0;  // video clock
  std::vector<db::DatabaseManager::SlideAppearance> appearances;
  bool aiNamed = false;
  bool needsCheck = false;

  // Unknown stored texts never fail: category reads as other, kind as added, source as screen
  // unless it is exactly "slide".
  static KeyDetail fromStored(const db::DatabaseManager::StoredKeyDetail& stored);
  bool operator==(const KeyDetail&) const = default;
};

std::string_view rawValue(KeyDetail::Source source);

struct KeyDetails {
  // The recording's key details in stored order (ordinal, then id). Database errors pass on.
  static std::vector<KeyDetail> load(std::int64_t recordingId, db::DatabaseManager& database);
};

}  // namespace murmory::ai
