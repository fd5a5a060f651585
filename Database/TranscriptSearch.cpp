// Word, substring and metadata searches over recordings and transcript segments, and the upkeep of
// the segment full-text index.
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "Database/SearchStore.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/RecordingRows.h"
#include "Database/Internal/SubstringSearch.h"
#include "Database/Internal/ResetAfterUse.h"
#include "Platform/Logger.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace sqlite = platform::sqlite;
using platform::pub;

namespace detail {

// A run is a stretch between the '%' and '_' wildcards, and the index can look it up only from three
// characters on. The folding of the index covers all of Unicode where LIKE's covers ASCII, so its
// matches are a superset; any part of a run narrows as soundly, so a pasted page looks up only the
// first characters of its first runs. A run is looked up by trigrams that cover it (every third one
// and the last) rather than as a phrase of all of them: the phrase reads every trigram's list and
// their positions, and the LIKE that follows is exact either way.
std::optional<std::string> substringIndexFilter(std::string_view query) {
  constexpr std::size_t kMostRuns = 8;
  constexpr std::size_t kMostRunCharacters = 64;
  // LIKE reads its pattern only up to a NUL.
  query = query.substr(0, query.find('\0'));
  if (!platform::unicode::isValidUtf8(query)) return std::nullopt;

  std::string expression;
  std::size_t runs = 0;
  std::size_t start = 0;
  while (start <= query.size() && runs < kMostRuns) {
    std::size_t end = query.find_first_of("%_", start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view run = query.substr(start, end - start);
    // Where each of the run's first characters starts, and where the last one ends.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < run.size() && at.size() <= kMostRunCharacters; ++i) {
      if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) at.push_back(i);  // a UTF-8 lead byte
    }
    if (at.size() <= kMostRunCharacters) at.push_back(run.size());
    const std::size_t characters = at.size() - 1;
    if (characters >= 3) {
      const auto trigram = [&](std::size_t first) {
        if (!expression.empty()) expression += " AND ";
        expression += sqlite::quoteFtsToken(run.substr(at[first], at[first + 3] - at[first]));
      };
      for (std::size_t first = 0; first + 3 <= characters; first += 3) trigram(first);
      if (characters % 3 != 0) trigram(characters - 3);
      ++runs;
    }
    start = end + 1;
  }
  if (expression.empty()) return std::nullopt;
  return expression;
}

std::string substringSearchStatement() {
  // The pattern is an expression, not a bare parameter: SQLite prepares a statement again at every
  // new binding of a bare LIKE pattern (to weigh a prefix optimisation that cannot apply here),
  // which cost a third of a rare word's search.
  return std::string(recordingColumns()) +
         " WHERE id IN (\n"
         "SELECT t.recording_id FROM segment_substring ss\n"
         "JOIN transcript_segments s ON s.id = ss.rowid JOIN transcripts t ON t.id = s.transcript_id\n"
         "WHERE segment_substring MATCH ?1 AND s.text LIKE (?2 || '')\n"
         "UNION ALL\n"
         "SELECT r.id FROM title_substring ts JOIN recordings r ON r.id = ts.rowid\n"
         "WHERE title_substring MATCH ?1 AND r.title LIKE (?2 || ''))";
}

}  // namespace detail

namespace {

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> words{
      "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "as", "at", "be",
      "because", "been", "before", "being", "below", "between", "both", "but", "by", "can", "cannot", "could",
      "did", "do", "does", "doing", "down", "during", "each", "few", "for", "from", "further", "had", "has",
      "have", "having", "he", "her", "here", "hers", "herself", "him", "himself", "his", "how", "if", "in",
      "into", "is", "it", "its", "itself", "me", "meeting", "meetings", "more", "most", "my", "myself", "no",
      "nor", "not", "of", "off", "on", "once", "only", "or", "other", "ought", "our", "ours", "ourselves", "out",
      "over", "own", "same", "she", "should", "so", "some", "such", "than", "that", "the", "their", "theirs",
      "them", "themselves", "then", "there", "these", "they", "this", "those", "through", "to", "too", "under",
      "until", "up", "very", "was", "we", "were", "what", "when", "where", "which", "while", "who", "whom",
      "why", "with", "would", "you", "your", "yours", "yourself", "yourselves", "find", "show", "tell",
      "discussed", "talked"};
  return words;
}

bool isSearchCharacter(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The words a query is searched for: its distinct tokens in the order they first appear, at most
// DatabaseManager::maxQueryTerms of them. Each becomes a term of an expression, and SQLite refuses
// expressions deeper than its limit (1,000), so a pasted page must not turn into one term a word.
std::vector<std::string> queryTerms(const std::vector<std::string>& tokens) {
  std::vector<std::string> terms;
  std::unordered_set<std::string> seen;
  for (const auto& token : tokens) {
    if (terms.size() == DatabaseManager::maxQueryTerms) break;
    if (seen.insert(token).second) terms.push_back(token);
  }
  return terms;
}

// Every word placed in a MATCH expression is quoted, so nothing a user types can become an FTS5
// operator, column filter or prefix query.
std::string matchExpression(const std::vector<std::string>& tokens) {
  std::string expression;
  for (const auto& token : queryTerms(tokens)) {
    if (!expression.empty()) expression += " OR ";
    expression += sqlite::quoteFtsToken(token);
  }
  return expression;
}

// One segment hit from a row of (text, speaker, start, recording id, end, segment id); rows of
// another shape give none.
std::optional<DatabaseManager::SegmentSearchHit> segmentMatch(const sqlite::Statement& row) {
  sqlite3_stmt* stmt = row.handle();
  const auto isReal = [&](int column) {
    int type = sqlite3_column_type(stmt, column);
    return type == SQLITE_FLOAT || type == SQLITE_INTEGER;
  };
  if (sqlite3_column_type(stmt, 0) != SQLITE_TEXT || !isReal(2) || sqlite3_column_type(stmt, 3) != SQLITE_INTEGER ||
      sqlite3_column_type(stmt, 5) != SQLITE_INTEGER) {
    return std::nullopt;
  }
  DatabaseManager::SegmentSearchHit hit;
  hit.text = row.columnText(0);
  if (sqlite3_column_type(stmt, 1) == SQLITE_TEXT) hit.speaker = row.columnText(1);
  hit.startTime = row.columnDouble(2);
  hit.recordingId = row.columnInt64(3);
  hit.endTime = isReal(4) ? row.columnDouble(4) : hit.startTime;
  hit.segmentId = row.columnInt64(5);
  return hit;
}

// The WHERE text of the unindexed searches and its values, in binding order.
struct UnindexedConditions {
  std::string where;
  std::vector<std::variant<std::int64_t, std::string>> values;

  void bind(sqlite::Statement& stmt) const {
    int index = 1;
    for (const auto& value : values) {
      std::visit([&](const auto& v) { stmt.bind(index++, v); }, value);
    }
  }
};

UnindexedConditions unindexedConditions(const std::vector<std::string>& queryTokens,
                                        std::optional<std::int64_t> recordingId) {
  const auto tokens = queryTerms(queryTokens);
  UnindexedConditions result;
  std::vector<std::string> conditions{
      "t.recording_id NOT IN (SELECT DISTINCT CAST(recording_id AS INTEGER) FROM segment_search "
      "WHERE recording_id IS NOT NULL)"};
  if (recordingId && *recordingId >= 1) {
    conditions.emplace_back("t.recording_id = ?");
    result.values.emplace_back(*recordingId);
  }

  std::set<std::string> asciiTokens;  // sorted, without duplicates
  for (const auto& token : tokens) {
    std::string folded = platform::unicode::foldCaseAndDiacritics(token);
    if (!folded.empty() && isAscii(folded)) asciiTokens.insert(std::move(folded));
  }
  std::string asciiPart;
  for (const auto& token : asciiTokens) {
    if (!asciiPart.empty()) asciiPart += " OR ";
    asciiPart += "instr(lower(s.text), ?) > 0";
    result.values.emplace_back(token);
  }

  // Pure-ASCII texts (as many characters as bytes) take the built-in test; others pay for the
  // Unicode folding of mm_contains.
  std::string textCondition = "(CASE WHEN length(s.text) = length(CAST(s.text AS BLOB)) THEN (";
  textCondition.append(asciiPart.empty() ? std::string_view("0") : std::string_view(asciiPart));
  textCondition.append(") ELSE mm_contains(s.text, ?) END)");
  conditions.push_back(std::move(textCondition));
  std::string needles;
  for (const auto& token : tokens) {
    if (!needles.empty()) needles += '\x1F';
    needles += token;
  }
  result.values.emplace_back(std::move(needles));

  for (const auto& condition : conditions) {
    if (!result.where.empty()) result.where += " AND ";
    result.where += condition;
  }
  return result;
}


// LIKE's rules in our own code, for patterns longer than SQLite lets LIKE take: "%query%" with '%'
// any run of characters, '_' any one, ASCII letters matched without regard to case, both texts
// read up to a NUL and their UTF-8 decoded as SQLite decodes it (so malformed bytes compare as
// LIKE compares them).
class LongLikePattern {
 public:
  explicit LongLikePattern(std::string_view query) {
    std::u32string piece;
    for (char32_t c : characters(query)) {
      if (c == U'%') {
        if (!piece.empty()) pieces_.push_back(std::exchange(piece, {}));
      } else {
        piece.push_back(c);
      }
    }
    if (!piece.empty()) pieces_.push_back(std::move(piece));
  }

  // Each piece is found after the one before it; taking the leftmost place for each is enough.
  bool matches(std::string_view text) const {
    const std::u32string subject = characters(text);
    std::size_t from = 0;
    for (const auto& piece : pieces_) {
      const auto at = find(subject, piece, from);
      if (!at) return false;
      from = *at + piece.size();
    }
    return true;
  }

 private:
  static std::u32string characters(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      char32_t c = static_cast<unsigned char>(text[i++]);
      if (c >= 0xC0) {
        c = c < 0xE0 ? c & 0x1F : c < 0xF0 ? c & 0x0F : c < 0xF8 ? c & 0x07 : c < 0xFC ? c & 0x03 : c < 0xFE ? c & 0x01 : 0;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
          c = (c << 6) + (static_cast<unsigned char>(text[i++]) & 0x3F);
        }
        if (c < 0x80 || (c & 0xFFFFF800) == 0xD800 || (c & 0xFFFFFFFE) == 0xFFFE) c = 0xFFFD;
      }
      out.push_back(c);
    }
    return out;
  }
  static bool same(char32_t pattern, char32_t c) {
    if (pattern == U'_' || pattern == c) return true;
    const auto lower = [](char32_t x) { return x >= U'A' && x <= U'Z' ? x + 32 : x; };
    return pattern < 0x80 && c < 0x80 && lower(pattern) == lower(c);
  }
  static std::optional<std::size_t> find(const std::u32string& subject, const std::u32string& piece, std::size_t from) {
    if (piece.size() > subject.size()) return std::nullopt;
    for (std::size_t at = from; at + piece.size() <= subject.size(); ++at) {
      std::size_t k = 0;
      while (k < piece.size() && same(piece[k], subject[at + k])) ++k;
      if (k == piece.size()) return at;
    }
    return std::nullopt;
  }

  std::vector<std::u32string> pieces_;
};
// The substring search for a pattern longer than SQLite's LIKE takes: candidates from the trigram
// indexes (`filter`) or every row, matched by LIKE's rules in our code. Adds to `ids`.
void searchLongPattern(DatabaseManager::Connection& db, const std::string& query, const std::optional<std::string>& filter,
                       std::set<std::int64_t>& ids) {
  const LongLikePattern pattern(query);
  const auto collect = [&](sqlite::Statement& stmt) {
    while (stmt.step()) {
      if (sqlite3_column_type(stmt.handle(), 0) == SQLITE_INTEGER && sqlite3_column_type(stmt.handle(), 1) != SQLITE_NULL &&
          pattern.matches(stmt.columnText(1))) {
        ids.insert(stmt.columnInt64(0));
      }
    }
  };
  const auto run = [&](std::string_view narrowed, std::string_view scan) {
    if (filter) {
      try {
        auto stmt = db.prepare(narrowed);
        stmt.bind(1, *filter);
        collect(stmt);
        return;
      } catch (const DatabaseError& error) {
        databaseLog().error("Substring search index unavailable, scanning instead: {}",
                            pub(std::string(sqlite3_errstr(error.sqliteResultCode()))));
      }
    }
    auto stmt = db.prepare(scan);
    collect(stmt);
  };
  run("SELECT t.recording_id, s.text FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.id IN (SELECT rowid FROM segment_substring WHERE segment_substring MATCH ?)",
      "SELECT t.recording_id, s.text FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id");
  run("SELECT id, title FROM recordings WHERE id IN (SELECT rowid FROM title_substring WHERE title_substring MATCH ?)",
      "SELECT id, title FROM recordings");
}

}  // namespace

std::vector<std::string> SearchStore::extractSearchTokens(std::string_view text) {
  std::vector<std::string> words;
  const auto split = [&](std::string_view cleaned, auto&& keep) {
    std::size_t start = 0;
    while (start < cleaned.size()) {
      std::size_t end = cleaned.find(' ', start);
      if (end == std::string_view::npos) end = cleaned.size();
      if (end > start) keep(cleaned.substr(start, end - start));
      start = end + 1;
    }
  };

  if (isAscii(text)) {
    // Most queries are ASCII: letters and digits are [A-Za-z0-9], a character is a byte, and
    // lower-casing is ASCII's, so the same result comes without Unicode tables.
    std::string cleaned(text);
    for (char& c : cleaned) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
        c = ' ';
      }
    }
    split(cleaned, [&](std::string_view word) {
      if (word.size() > 1) words.emplace_back(word);
    });
  } else {
    std::u32string scalars = platform::unicode::toCodePoints(text);
    for (char32_t& c : scalars) {
      if (c != U' ' && !isSearchCharacter(c)) c = U' ';
    }
    const std::string cleaned = platform::unicode::fromCodePoints(scalars);
    split(cleaned, [&](std::string_view piece) {
      std::string word = platform::unicode::lowercased(piece);
      if (platform::unicode::characterCount(word) > 1) words.push_back(std::move(word));
    });
  }

  std::vector<std::string> kept;
  for (const auto& word : words) {
    if (!stopWords().contains(word)) kept.push_back(word);
  }
  return kept.empty() ? words : kept;
}

std::vector<DatabaseManager::RecordingSearchHit> SearchStore::keywordSearchRecordings(const std::string& query,
                                                                                          int limit) {
  const auto tokens = extractSearchTokens(query);
  auto reader = this->reader();
  if (tokens.empty()) return {};

  std::vector<RecordingSearchHit> hits;
  try {
    // Grouped and limited on the index alone; the few rows left are then checked against the
    // recordings, where checking every matching segment cost as much as the search. Rows of a
    // recording deleted meanwhile (rare: deleting one removes its rows) are dropped there, and the
    // search asks again for as many more.
    auto& stmt = reader.statement(
        "SELECT CAST(recording_id AS INTEGER) as rec_id,\n"
        "MAX(-rank) * (1.0 + 0.05 * MIN(COUNT(*), 20)) as relevance\n"
        "FROM segment_search\n"
        "WHERE segment_search MATCH ?\n"
        "GROUP BY recording_id\n"
        "ORDER BY relevance DESC\n"
        "LIMIT ?");
    auto& exists = reader.statement("SELECT 1 FROM recordings WHERE id = ?");
    const std::string expression = matchExpression(tokens);
    for (std::int64_t asked = limit;;) {
      hits.clear();
      ResetAfterUse resetAfterUse{stmt};
      stmt.bind(1, expression).bind(2, asked);
      std::int64_t rows = 0;
      std::int64_t admitted = 0;
      std::int64_t dropped = 0;
      while ((limit < 0 || admitted < limit) && stmt.step()) {
        ++rows;
        if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER) continue;
        const std::int64_t recordingId = stmt.columnInt64(0);
        exists.reset();
        exists.bind(1, recordingId);
        const bool present = exists.step();
        exists.reset();
        if (!present) {
          ++dropped;
          continue;
        }
        ++admitted;
        if (sqlite3_column_type(stmt.handle(), 1) != SQLITE_FLOAT) continue;
        const double scaled = stmt.columnDouble(1) * 1000.0;
        // Relevance is positive and small in practice; the clamp only keeps a conversion defined.
        const double bounded = std::isfinite(scaled) ? std::clamp(scaled, 1.0, 2147483647.0) : 1.0;
        hits.push_back({recordingId, std::max(1, static_cast<int>(bounded))});
      }
      if (dropped == 0 || limit < 0 || admitted == limit || rows < asked) break;
      asked += dropped;
    }
  } catch (const DatabaseError& error) {
    // Stopped at the readers' limit, the hits so far are not the best ones: no answer is given.
    if (error.code() == DatabaseErrorCode::tookTooLong) throw;
    databaseLog().error("FTS5 keyword search failed for query '{}': {}", query, error.detail());
  }
  return hits;
}

std::vector<DatabaseManager::SegmentSearchHit> SearchStore::searchTranscriptSegments(
    const std::string& query, std::optional<std::int64_t> recordingId, int limit) {
  const auto tokens = extractSearchTokens(query);
  auto reader = this->reader();
  if (tokens.empty() || limit < 1) return {};

  const bool oneRecording = recordingId && *recordingId >= 1;
  static constexpr std::string_view kAll =
      "SELECT s.text, s.speaker, s.start_time, CAST(ss.recording_id AS INTEGER), s.end_time, s.id\n"
      "FROM segment_search ss\n"
      "JOIN transcript_segments s ON s.id = CAST(ss.segment_id AS INTEGER)\n"
      "JOIN recordings r ON r.id = CAST(ss.recording_id AS INTEGER)\n"
      "WHERE segment_search MATCH ?\n"
      "ORDER BY ss.rank\n"
      "LIMIT ?";
  static constexpr std::string_view kOneRecording =
      "SELECT s.text, s.speaker, s.start_time, CAST(ss.recording_id AS INTEGER), s.end_time, s.id\n"
      "FROM segment_search ss\n"
      "JOIN transcript_segments s ON s.id = CAST(ss.segment_id AS INTEGER)\n"
      "JOIN recordings r ON r.id = CAST(ss.recording_id AS INTEGER)\n"
      "WHERE segment_search MATCH ? AND CAST(ss.recording_id AS INTEGER) = ?\n"
      "ORDER BY ss.rank\n"
      "LIMIT ?";
  auto& stmt = reader.statement(oneRecording ? kOneRecording : kAll);
  ResetAfterUse resetAfterUse{stmt};
  int index = 1;
  stmt.bind(index++, matchExpression(tokens));
  if (oneRecording) stmt.bind(index++, *recordingId);
  stmt.bind(index, limit);

  std::vector<SegmentSearchHit> hits;
  while (stmt.step()) {
    if (auto hit = segmentMatch(stmt)) hits.push_back(std::move(*hit));
  }
  return hits;
}

std::vector<DatabaseManager::SegmentSearchHit> SearchStore::searchTranscriptSegmentsUnindexed(
    const std::string& query, std::optional<std::int64_t> recordingId, int limit) {
  const auto tokens = extractSearchTokens(query);
  auto reader = this->reader();
  Connection& db = reader.connection();
  if (tokens.empty() || limit < 1) return {};

  const auto conditions = unindexedConditions(tokens, recordingId);
  auto stmt = db.prepare(
      "SELECT s.text, s.speaker, s.start_time, t.recording_id, s.end_time, s.id\n"
      "FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "WHERE " +
      conditions.where +
      "\n"
      "ORDER BY r.date DESC, t.recording_id DESC, s.start_time ASC\n"
      "LIMIT ?");
  conditions.bind(stmt);
  stmt.bind(static_cast<int>(conditions.values.size()) + 1, limit);

  std::vector<SegmentSearchHit> hits;
  while (stmt.step()) {
    if (auto hit = segmentMatch(stmt)) hits.push_back(std::move(*hit));
  }
  return hits;
}

std::vector<DatabaseManager::RecordingSearchHit> SearchStore::unindexedRecordingMatchCounts(
    const std::string& query, int perRecordingCap) {
  const auto tokens = extractSearchTokens(query);
  auto reader = this->reader();
  Connection& db = reader.connection();
  if (tokens.empty() || perRecordingCap < 1) return {};

  const auto conditions = unindexedConditions(tokens, std::nullopt);
  auto stmt = db.prepare(
      "SELECT t.recording_id, COUNT(*)\n"
      "FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "WHERE " +
      conditions.where +
      "\n"
      "GROUP BY t.recording_id\n"
      "ORDER BY MAX(r.date) DESC, t.recording_id DESC");
  conditions.bind(stmt);

  std::vector<RecordingSearchHit> hits;
  while (stmt.step()) {
    if (sqlite3_column_type(stmt.handle(), 0) != SQLITE_INTEGER ||
        sqlite3_column_type(stmt.handle(), 1) != SQLITE_INTEGER) {
      continue;
    }
    const std::int64_t count = stmt.columnInt64(1);
    if (count <= 0) continue;
    hits.push_back({stmt.columnInt64(0), static_cast<int>(std::min<std::int64_t>(count, perRecordingCap))});
  }
  return hits;
}

std::vector<DatabaseManager::ScoredRecording> SearchStore::searchRecordingsMetadata(const std::string& query,
                                                                                        int limit) {
  const auto tokens = extractSearchTokens(query);
  if (tokens.empty()) return {};
  const std::vector<Recording> recordings = listRecordings("ORDER BY date DESC");

  std::vector<ScoredRecording> scored;
  for (const auto& recording : recordings) {
    const std::string title = platform::unicode::lowercased(recording.title);
    const std::string app = platform::unicode::lowercased(recording.appName.value_or(""));
    const std::string summary = platform::unicode::lowercased(recording.summary.value_or(""));
    std::vector<std::string_view> titleWords;
    for (std::size_t start = 0; start < title.size();) {
      std::size_t end = title.find(' ', start);
      if (end == std::string::npos) end = title.size();
      if (end > start) titleWords.push_back(std::string_view(title).substr(start, end - start));
      start = end + 1;
    }

    float score = 0;
    for (const auto& token : tokens) {
      if (title.find(token) != std::string::npos) {
        score += 5;
        if (std::find(titleWords.begin(), titleWords.end(), token) != titleWords.end()) score += 3;
      }
      if (app.find(token) != std::string::npos) score += 2;
      if (summary.find(token) != std::string::npos) score += 2;
    }
    if (score > 0) scored.push_back({recording, score});
  }

  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredRecording& a, const ScoredRecording& b) { return a.score > b.score; });
  if (scored.size() > static_cast<std::size_t>(std::max(limit, 0))) scored.resize(std::max(limit, 0));
  return scored;
}

std::vector<DatabaseManager::Recording> SearchStore::searchTranscripts(const std::string& query) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const std::string pattern = "%" + query + "%";
  const auto filter = detail::substringIndexFilter(query);
  const std::string recordingColumns(detail::recordingColumns());

  std::set<std::int64_t> ids;
  const auto collect = [&](sqlite::Statement& stmt) {
    while (stmt.step()) {
      if (sqlite3_column_type(stmt.handle(), 0) == SQLITE_INTEGER) ids.insert(stmt.columnInt64(0));
    }
  };
  // A recording that can no longer be read is left out, as one deleted meanwhile would be.
  const auto recordingsOfIds = [&] {
    auto& stmt = reader.statement(recordingColumns + " WHERE id IN (SELECT value FROM json_each(?))");
    ResetAfterUse resetAfterUse{stmt};
    stmt.bind(1, nlohmann::json(std::vector<std::int64_t>(ids.begin(), ids.end())).dump());
    return detail::readRecordings(stmt);
  };
  const int likeLimit = sqlite3_limit(db.handle(), SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  if (pattern.size() > static_cast<std::size_t>(likeLimit)) {
    searchLongPattern(db, query, filter, ids);
    return recordingsOfIds();
  }

  // The indexes only narrow the candidates; the LIKE on each one keeps the result exactly the
  // scan's. The recordings are read in the same statement.
  if (filter) {
    try {
      static const std::string statement = detail::substringSearchStatement();
      auto& stmt = reader.statement(statement);
      ResetAfterUse resetAfterUse{stmt};
      stmt.bind(1, *filter).bind(2, pattern);
      return detail::readRecordings(stmt);
    } catch (const DatabaseError& error) {
      databaseLog().error("Substring search index unavailable, scanning instead: {}",
                          pub(std::string(sqlite3_errstr(error.sqliteResultCode()))));
    }
  }
  // One pass over the segments, then the transcripts of the matches by key: a rare word costs one
  // sequential scan, where a per-transcript probe would read the segments in index order.
  auto segments = db.prepare(
      "SELECT recording_id FROM transcripts\n"
      "WHERE id IN (SELECT transcript_id FROM transcript_segments WHERE text LIKE ?)");
  segments.bind(1, pattern);
  collect(segments);
  auto titles = db.prepare("SELECT id FROM recordings WHERE title LIKE ?");
  titles.bind(1, pattern);
  collect(titles);
  return recordingsOfIds();
}

// The two writes of the index alone may leave it out of step with the segments (a row of no
// segment, a segment without its row): every open compares their counts.
void SearchStore::insertSegmentSearchEntry(std::int64_t segmentId, std::int64_t recordingId,
                                               const std::string& text) {
  auto held = lock();
  connection(held)
      .prepare("INSERT INTO segment_search (text, recording_id, segment_id) VALUES (?, ?, ?)")
      .bindAll(text, recordingId, segmentId)
      .run();
}

std::int64_t SearchStore::segmentSearchCount() {
  auto reader = this->reader();
  // One size row per indexed segment: much faster than counting the index itself.
  auto stmt = reader.connection().prepare("SELECT count(*) FROM segment_search_docsize");
  return stmt.step() ? stmt.columnInt64(0) : 0;
}

void SearchStore::deleteSegmentSearchEntries(std::int64_t recordingId) {
  auto held = lock();
  connection(held).prepare("DELETE FROM segment_search WHERE recording_id = ?").bind(1, recordingId).run();
  databaseLog().info("Segment search entries deleted for recording {}", recordingId);
}

}  // namespace murmory::db
