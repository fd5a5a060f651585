// The manager's header names no SQLite type and brings in no SQLite header: callers see only the
// library's own types.
#include "Database/DatabaseManager.h"

#ifdef SQLITE_VERSION
#error "Database/DatabaseManager.h must not include <sqlite3.h>"
#endif

#include <gtest/gtest.h>

#include <type_traits>

namespace murmory::db {
namespace {

TEST(DatabasePublicHeader, RecordTypesAreCompleteWithoutSqlite) {
  static_assert(std::is_default_constructible_v<DatabaseManager::Recording>);
  static_assert(std::is_default_constructible_v<DatabaseManager::VoiceSampleTrack>);
  static_assert(!std::is_copy_constructible_v<DatabaseManager>);
  EXPECT_EQ(DatabaseManager::Recording{}, DatabaseManager::Recording{});
}

}  // namespace
}  // namespace murmory::db
