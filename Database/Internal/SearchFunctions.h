#pragma once
// The SQL functions that the manager registers on its connection.
#include "Platform/Sqlite.h"

namespace murmory::db {

// Registers mm_contains(text, needles): deterministic, 1 when `text` (not NULL, not empty)
// contains any of the needles separated by U+001F (empty pieces dropped), compared without regard
// to case or accents and without a locale; otherwise 0. Throws SqliteError when registration fails.
void registerSearchFunctions(platform::sqlite::Connection& db);

}  // namespace murmory::db
