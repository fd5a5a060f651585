#pragma once
// The SQL functions that the manager registers on its connection.
#include "Platform/Sqlite.h"

namespace murmory::db {

// Registers mm_contains(text, needles): deterministic, 1 when `text` (not NULL, not empty)
// contains any of the needles separated by U+001F (empty pieces dropped), compared without regard
// to case or accents and without a locale; otherwise 0. Also the stemming tables' tokenizer
// (registerStemmedPrefixTokenizer). Throws SqliteError when registration fails.
void registerSearchFunctions(platform::sqlite::Connection& db);

// Makes the word lists of the library search's full-text indexes (fts5vocab tables in the
// connection's temporary schema, which SearchStore::prefixReach reads). Before the connection is
// made query-only: even a temporary table is a change.
void createSearchVocabularies(platform::sqlite::Connection& db);

}  // namespace murmory::db
