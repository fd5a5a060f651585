#pragma once
// The stemming tokenizer of the slide, key-screen and frame text indexes as this library's
// connections use it. Rows are stemmed exactly as SQLite's own "porter" does, so the index stays
// the one any other program reads; only a prefix query (a quoted term followed by "*") differs: it
// also matches the letters as typed. The stemmer ends a prefix as if it ended a word ("quarterly"*
// becomes "quarterli"*), which misses the longer words that begin with the typed letters
// ("QuarterlyPlan" on a screen).
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Sqlite.h"

namespace murmory::db {

// Puts the tokenizer in place of "porter" for every full-text table `db` opens from now on.
// Throws SqliteError when the connection has no FTS5 or refuses the tokenizer.
void registerStemmedPrefixTokenizer(platform::sqlite::Connection& db);

// The terms `text` gives as a query of a table tokenized by `tokenizer` (the table's tokenize
// option split at its spaces: {"unicode61"}, {"porter", "unicode61", "remove_diacritics", "2"}),
// a prefix query when `prefix`; a word's other forms follow it. Needs
// registerStemmedPrefixTokenizer on `db` first for a stemming tokenizer's prefix forms.
std::vector<std::string> queryTerms(platform::sqlite::Connection& db, const std::vector<std::string>& tokenizer,
                                    std::string_view text, bool prefix);

}  // namespace murmory::db
