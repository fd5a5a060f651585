// The database side of the library-wide search: full-text matches over transcripts, slides, key
// screens and video frames, ranked by BM25 and capped per recording, with marked snippets, and the
// people questions (known names, where given people spoke, which recordings they took part in).
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "Database/Internal/ColumnValues.h"
#include "Database/Internal/SearchFunctions.h"
#include "Database/Internal/ResetAfterUse.h"
#include "Database/Internal/StemmedPrefixTokenizer.h"
#include "Database/SearchStore.h"
#include "Database/Internal/StoreValues.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

using platform::sqlite::Statement;

namespace {

using Connection = DatabaseManager::Connection;

// Lists reach SQLite as one JSON array read by json_each, so that no list is too long for the
// statement's parameter limit and no value is ever written into the statement text.
std::string jsonArray(const std::vector<std::int64_t>& ids) { return nlohmann::json(ids).dump(); }

std::string jsonArray(const std::vector<std::string>& texts) {
  return nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<double> number(const Statement& stmt, int column) { return column::real(stmt, column); }

struct SearchLimits {
  int limit = 0;
  int perRecording = 0;
};

// No search runs for a limit below 1 or a blank expression.
std::optional<SearchLimits> searchLimits(const std::string& matchExpression, int limit, int perRecordingLimit) {
  if (limit < 1 || perRecordingLimit < 1) return std::nullopt;
  if (platform::unicode::trim(matchExpression).empty()) return std::nullopt;
  const int clamped = std::min(limit, DatabaseManager::maxSearchLimit);
  return SearchLimits{clamped, std::min(perRecordingLimit, clamped)};
}

double titleWeightOrOne(double weight) { return std::isfinite(weight) && weight > 0 ? weight : 1.0; }

// A connection for one part of a split read, leased until the pointer is let go, or none when no
// reader is free.
using SpareReader = std::function<std::shared_ptr<Connection>()>;

// An expression of alternatives (OR) matches every row that holds any of them, over the tables of
// many rows per recording (transcripts, frames) most of the table: its ranking and its snippets are
// read in parts of the row ids, side by side on readers of their own. BM25 weighs each term by its
// frequency in the whole table, so every part scores its rows as one whole ranking would, and the
// best of the parts' best are the best of all.
constexpr int kReadParts = 4;
using RowidRange = std::pair<std::int64_t, std::int64_t>;  // closed

// Whether the expression holds a prefix term (`"..."*`, quoted by quoteFtsToken) of a length the
// table keeps no prefix index for. FTS5 merges the lists of every word such a prefix begins in each
// statement that reads it, whatever rows the statement asks for: parts of the row ids would each
// merge them again (sixteen typed prefixes over the frames: 2.0 s for a quarter of the rows, 4.1 s
// for all of them, on one core).
bool mergesPrefixLists(std::string_view table, std::string_view expression) {
  const bool indexed = table == "segment_search";
  std::size_t at = 0;
  while (at < expression.size()) {
    if (expression[at++] != '"') continue;
    std::string token;
    while (at < expression.size()) {
      const char c = expression[at++];
      if (c != '"') {
        token.push_back(c);
      } else if (at < expression.size() && expression[at] == '"') {
        token.push_back(c);
        ++at;
      } else {
        break;
      }
    }
    if (at >= expression.size() || expression[at] != '*') continue;
    const auto length = static_cast<std::int64_t>(platform::unicode::characterCount(token));
    if (!indexed || length < SearchStore::shortestIndexedTranscriptPrefix ||
        length > SearchStore::longestIndexedTranscriptPrefix)
      return true;
  }
  return false;
}

// Ranges of row ids that split the table's rows, or none when the read is not split: an expression
// without alternatives or with prefixes merged per statement, a table too small, or no `spare` to
// read beside.
std::vector<RowidRange> readParts(Connection& db, const SpareReader& spare, const std::string& table,
                                  const std::string& matchExpression) {
  if (!spare || matchExpression.find(" OR ") == std::string::npos) return {};
  if (mergesPrefixLists(table, matchExpression)) return {};
  const auto end = [&](const char* order) {
    auto stmt = db.prepare("SELECT rowid FROM " + table + " ORDER BY rowid " + order + " LIMIT 1");
    return stmt.step() ? column::integer(stmt, 0) : std::nullopt;
  };
  const auto first = end("ASC");
  const auto last = end("DESC");
  if (!first || !last || *last - *first < kReadParts) return {};
  const std::int64_t span = (*last - *first) / kReadParts + 1;
  std::vector<RowidRange> parts;
  for (std::int64_t from = *first; from <= *last; from += span) parts.emplace_back(from, std::min(*last, from + span - 1));
  return parts;
}

// What `readPart(connection, part)` gives for every part, in part order: parts read side by side
// where a spare reader is free, the others one after another on `db`. The first error is thrown
// once every part has ended.
template <class Result, class ReadPart>
std::vector<Result> inParts(Connection& db, const SpareReader& spare, const std::vector<RowidRange>& parts,
                            const ReadPart& readPart) {
  std::vector<Result> results(parts.size());
  std::vector<std::exception_ptr> errors(parts.size());
  const auto read = [&](Connection& connection, std::size_t i) {
    try {
      results[i] = readPart(connection, parts[i]);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  };
  {
    std::vector<std::size_t> onThisReader{0};
    std::vector<std::jthread> beside;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto connection = spare();
      if (connection) {
        beside.emplace_back([&read, i, connection] { read(*connection, i); });
      } else {
        onThisReader.push_back(i);
      }
    }
    for (auto i : onThisReader) read(db, i);
  }
  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return results;
}

// Snippets of the given rows of a full-text table, fetched with one statement. `table` is one of
// the fixed table names of this file, never outside text. Where the expression merges prefix lists,
// the row ids filter the matches ("+rowid") in one walk: each seek would merge the lists again.
// Otherwise each row is sought in the match by its row id, SQLite handing the table one id at a
// time: a walk read every match again, most of the table for a pasted page's common words (100
// rows of the frames: 244 ms walked, 27 ms sought).
std::unordered_map<std::int64_t, std::string> snippets(std::string_view table, int column,
                                                       const std::string& matchExpression,
                                                       const std::vector<std::int64_t>& rowids, Connection& db) {
  std::unordered_map<std::int64_t, std::string> found;
  if (rowids.empty()) return found;
  const std::string name(table);
  const bool walk = mergesPrefixLists(name, matchExpression);
  auto stmt = db.prepare("SELECT rowid, snippet(" + name + ", " + std::to_string(column) +
                         ", char(57344), char(57345), '…', 12)\n"
                         "FROM " + name + " WHERE " + name + " MATCH ?1 AND " + (walk ? "+" : "") +
                         "rowid IN (SELECT value FROM json_each(?2))");
  stmt.bind(1, matchExpression).bind(2, jsonArray(rowids));
  while (stmt.step()) {
    const auto rowid = column::integer(stmt, 0);
    if (!rowid) continue;
    found[*rowid] = column::text(stmt, 1).value_or("");
  }
  return found;
}

// Appearances of the given slides or captures, grouped by owner, each list by start then insertion.
// The rows are found through their recordings' index (the owner id alone has none).
std::unordered_map<std::int64_t, std::vector<DatabaseManager::SlideAppearance>> appearancesOf(
    std::string_view sql, const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& recordingIds,
    Connection& db) {
  if (ids.empty()) return {};
  auto stmt = db.prepare(sql);
  stmt.bind(1, jsonArray(recordingIds)).bind(2, jsonArray(ids));
  return groupAppearances(stmt, column::integer);
}

std::string snippetFor(const std::unordered_map<std::int64_t, std::string>& snippets, std::int64_t rowid) {
  auto found = snippets.find(rowid);
  return found == snippets.end() ? std::string() : found->second;
}

// The hits of rows that carry the row id of their full-text match, each with the snippet of its
// match in column 0.
template <class Row>
auto withSnippets(std::vector<Row> rows, std::string_view table, const std::string& matchExpression, Connection& db) {
  std::vector<std::int64_t> rowids;
  for (const auto& row : rows) rowids.push_back(row.rowid);
  const auto marked = snippets(table, 0, matchExpression, rowids, db);
  std::vector<decltype(Row::hit)> hits;
  hits.reserve(rows.size());
  for (auto& row : rows) {
    row.hit.markedSnippet = snippetFor(marked, row.rowid);
    hits.push_back(std::move(row.hit));
  }
  return hits;
}

// The ranked matches of a full-text table, best first, cut so that no match outside them comes
// before any inside in the search's order: the `k` best, less those that tie with the first one left
// out, unless the row id itself orders ties as the search does (`rowidOrdersTies`). `complete` when
// they are all the matches there are.
struct Candidates {
  std::unordered_map<std::int64_t, double> rankByRowid;
  bool complete = false;
};

Candidates bestMatches(Connection& db, const SpareReader& spare, std::string_view table,
                       const std::string& matchExpression, std::optional<double> titleWeight, int k,
                       bool rowidOrdersTies = false) {
  const std::string name(table);
  const std::string rank = titleWeight ? "bm25(" + name + ", ?3, 1.0)" : "bm25(" + name + ")";
  using Ranked = std::vector<std::pair<std::int64_t, double>>;
  const auto rankPart = [&](Connection& connection, std::optional<RowidRange> part) {
    auto stmt = connection.prepare("SELECT rowid, " + rank + " FROM " + name + " WHERE " + name + " MATCH ?1" +
                                   (part ? " AND rowid >= ?4 AND rowid <= ?5" : "") + " ORDER BY 2" +
                                   (rowidOrdersTies ? ", 1" : "") + " LIMIT ?2");
    stmt.bind(1, matchExpression).bind(2, k + 1);
    if (titleWeight) stmt.bind(3, *titleWeight);
    if (part) stmt.bind(4, part->first).bind(5, part->second);
    Ranked found;
    while (stmt.step()) {
      const auto rowid = column::integer(stmt, 0);
      const auto value = number(stmt, 1);
      if (rowid && value) found.emplace_back(*rowid, *value);
    }
    return found;
  };
  Ranked rows;
  const auto parts = readParts(db, spare, name, matchExpression);
  if (parts.empty()) {
    rows = rankPart(db, std::nullopt);
  } else {
    for (auto& part : inParts<Ranked>(db, spare, parts, rankPart)) rows.insert(rows.end(), part.begin(), part.end());
    std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
      return rowidOrdersTies ? std::tie(a.second, a.first) < std::tie(b.second, b.first) : a.second < b.second;
    });
    if (rows.size() > static_cast<std::size_t>(k) + 1) rows.resize(static_cast<std::size_t>(k) + 1);
  }
  Candidates candidates;
  candidates.complete = rows.size() <= static_cast<std::size_t>(k);
  if (!candidates.complete && rowidOrdersTies) rows.pop_back();
  // Everything ranked below the first match left out is known; matches tying with it may not be.
  const double bound = candidates.complete || rowidOrdersTies ? std::numeric_limits<double>::infinity()
                                                              : rows.back().second;
  for (const auto& [rowid, value] : rows) {
    if (value < bound) candidates.rankByRowid.emplace(rowid, value);
  }
  return candidates;
}

std::vector<std::int64_t> rowidsOf(const Candidates& candidates) {
  std::vector<std::int64_t> rowids;
  rowids.reserve(candidates.rankByRowid.size());
  for (const auto& [rowid, rank] : candidates.rankByRowid) rowids.push_back(rowid);
  return rowids;
}

// Numbers each recording's hits in `withinRecording` order, keeps the first `perRecording` of each,
// and cuts the survivors, in `overall` order, at `limit`: what the single-statement form does with
// ROW_NUMBER() and LIMIT.
template <class Hit, class WithinRecording, class Overall>
std::vector<Hit> capPerRecording(std::vector<Hit> hits, int perRecording, int limit, WithinRecording withinRecording,
                                 Overall overall) {
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    if (a.recordingId != b.recordingId) return a.recordingId < b.recordingId;
    return withinRecording(a, b);
  });
  std::vector<Hit> kept;
  std::int64_t current = 0;
  int taken = 0;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (i == 0 || hits[i].recordingId != current) {
      current = hits[i].recordingId;
      taken = 0;
    }
    if (taken++ < perRecording) kept.push_back(std::move(hits[i]));
  }
  std::stable_sort(kept.begin(), kept.end(), overall);
  if (kept.size() > static_cast<std::size_t>(limit)) kept.resize(static_cast<std::size_t>(limit));
  return kept;
}

// A search first ranks only its best matches and looks up their rows; when those cannot decide the
// answer (too few survive the per-recording cap) it widens once, and then falls back to ranking
// every match in one statement. A looked-up row that the reader would skip, or whose order key is
// not a plain number, also sends the search to the one statement: there such a row still takes its
// place under the per-recording cap before it is skipped, which the first look cannot copy. The
// answer is the same either way.
constexpr int kWideningFactor = 16;
int firstCandidateCount(int limit) { return std::max(limit * 2, 32); }

// `look(k, decidable)` gives the answer from the best `k` matches, or nothing when they cannot
// decide it; it clears `decidable` when no wider look can either.
template <class Row, class Look, class RankEverything>
std::vector<Row> rankedRows(int limit, Look look, RankEverything rankEverything) {
  int k = firstCandidateCount(limit);
  for (int round = 0; round < 2; ++round, k *= kWideningFactor) {
    bool decidable = true;
    if (auto rows = look(k, decidable)) return std::move(*rows);
    if (!decidable) break;
  }
  return rankEverything();
}

// The capped rows of a look are the answer when every match was looked at, or when enough of them
// survive the cap: every match left out ranks below all of them.
template <class Row>
std::optional<std::vector<Row>> decided(const Candidates& candidates, std::vector<Row> capped, int limit) {
  if (candidates.complete || capped.size() >= static_cast<std::size_t>(limit)) return capped;
  return std::nullopt;
}

bool isStoredInteger(const Statement& stmt, int column) {
  return column::storageClass(stmt, column) == SQLITE_INTEGER;
}

// A slide or key-screen hit.
struct PictureHit {
  std::int64_t id = 0;
  std::int64_t recordingId = 0;
  std::int64_t ordinal = 0;
  std::int64_t firstTimeMs = 0;
  std::optional<std::string> title;
  std::int64_t featured = 0;
  double rank = 0;
  std::string markedSnippet;
  std::vector<DatabaseManager::SlideAppearance> appearances;
};

// The statements of one kind of picture. Row statements select id, recording_id, ordinal,
// first_t_ms, title and featured (the rank statement then the rank); slides have no featured flag
// and select 0, so that featured captures first among equal ranks orders slides by ordinal alone.
struct PictureStatements {
  std::string_view textTable;
  std::string_view lookup;       // ?: the ids to look up
  std::string_view rankAll;      // ?1 match, ?2 per recording, ?3 limit, ?4 title weight
  std::string_view appearances;  // ?1 recording ids, ?2 owner ids
};

std::optional<PictureHit> readPictureRow(const Statement& stmt, std::optional<double> rank) {
  const auto id = column::integer(stmt, 0);
  const auto recordingId = column::integer(stmt, 1);
  const auto ordinal = column::integer(stmt, 2);
  const auto firstTime = column::integer(stmt, 3);
  if (!id || !rank || !recordingId || !ordinal || !firstTime) return std::nullopt;
  PictureHit hit;
  hit.id = *id;
  hit.recordingId = *recordingId;
  hit.ordinal = *ordinal;
  hit.firstTimeMs = *firstTime;
  hit.title = column::text(stmt, 4);
  hit.featured = column::integer(stmt, 5).value_or(0);
  hit.rank = *rank;
  return hit;
}

// A few pictures per recording: their searches are read whole.
std::vector<PictureHit> searchPictures(Connection& db, const PictureStatements& sql, const std::string& matchExpression,
                                       SearchLimits limits, double weight) {
  auto hits = rankedRows<PictureHit>(
      limits.limit,
      [&](int k, bool& decidable) -> std::optional<std::vector<PictureHit>> {
        const auto candidates = bestMatches(db, {}, sql.textTable, matchExpression, weight, k);
        auto stmt = db.prepare(sql.lookup);
        stmt.bind(1, jsonArray(rowidsOf(candidates)));
        std::vector<PictureHit> found;
        while (stmt.step()) {
          const auto id = column::integer(stmt, 0);
          const auto rank = id ? candidates.rankByRowid.find(*id) : candidates.rankByRowid.end();
          if (rank == candidates.rankByRowid.end()) continue;
          auto hit = readPictureRow(stmt, rank->second);
          if (!hit || !isStoredInteger(stmt, 2) || !isStoredInteger(stmt, 5)) {
            decidable = false;
            return std::nullopt;
          }
          found.push_back(std::move(*hit));
        }
        // Among equally ranked pictures of a recording, featured ones come first.
        return decided(candidates,
                       capPerRecording(
                           std::move(found), limits.perRecording, limits.limit,
                           [](const PictureHit& a, const PictureHit& b) {
                             return std::tie(a.rank, b.featured, a.ordinal) < std::tie(b.rank, a.featured, b.ordinal);
                           },
                           [](const PictureHit& a, const PictureHit& b) {
                             return std::tie(a.rank, a.recordingId, a.ordinal) < std::tie(b.rank, b.recordingId, b.ordinal);
                           }),
                       limits.limit);
      },
      [&] {
        std::vector<PictureHit> rows;
        auto stmt = db.prepare(sql.rankAll);
        stmt.bind(1, matchExpression).bind(2, limits.perRecording).bind(3, limits.limit).bind(4, weight);
        while (stmt.step()) {
          if (auto hit = readPictureRow(stmt, number(stmt, 6))) rows.push_back(std::move(*hit));
        }
        return rows;
      });
  std::vector<std::int64_t> ids, recordingIds;
  for (const auto& hit : hits) {
    ids.push_back(hit.id);
    recordingIds.push_back(hit.recordingId);
  }
  const auto marked = snippets(sql.textTable, -1, matchExpression, ids, db);
  auto appearances = appearancesOf(sql.appearances, ids, recordingIds, db);
  for (auto& hit : hits) {
    hit.markedSnippet = snippetFor(marked, hit.id);
    if (auto found = appearances.find(hit.id); found != appearances.end()) hit.appearances = found->second;
  }
  return hits;
}

// Each index with the tokenizer its table was made with, and the word list it is read through.
struct IndexTable {
  const char* table;
  const char* vocabulary;
  std::vector<std::string> tokenizer;
};

const IndexTable& indexTable(MomentIndex index) {
  static const std::vector<std::string> stemming{"porter", "unicode61", "remove_diacritics", "2"};
  static const IndexTable tables[] = {
      {"segment_search", "segment_search_words", {"unicode61"}},
      {"slide_text", "slide_text_words", stemming},
      {"screen_capture_text", "screen_capture_text_words", stemming},
      {"frame_index_text", "frame_index_text_words", stemming},
  };
  switch (index) {
    case MomentIndex::transcripts: return tables[0];
    case MomentIndex::slides: return tables[1];
    case MomentIndex::screens: return tables[2];
    case MomentIndex::frames: return tables[3];
  }
  return tables[0];
}

// The smallest text above every text that begins with `prefix`, byte by byte: its last byte raised.
// UTF-8 holds no byte 0xFF, so a term's last byte can always be raised.
std::string pastPrefix(std::string prefix) {
  prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
  return prefix;
}

}  // namespace

void createSearchVocabularies(Connection& db) {
  for (auto index : {MomentIndex::transcripts, MomentIndex::slides, MomentIndex::screens, MomentIndex::frames}) {
    const auto& table = indexTable(index);
    // In the connection's own temporary schema: nothing of it reaches the library file.
    db.exec(std::string("CREATE VIRTUAL TABLE IF NOT EXISTS temp.") + table.vocabulary + " USING fts5vocab(main, " +
            table.table + ", row)");
  }
}

std::vector<std::int64_t> SearchStore::indexedPrefixLengths(MomentIndex index) {
  if (index != MomentIndex::transcripts) return {};
  return {shortestIndexedTranscriptPrefix, longestIndexedTranscriptPrefix};
}

DatabaseManager::PrefixReach SearchStore::prefixReach(MomentIndex index, const std::string& term,
                                                      std::int64_t mostWords, std::int64_t mostRows) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const auto& table = indexTable(index);
  PrefixReach reach;
  // A quoted query term of several words is a prefix in its last word only.
  auto forms = queryTerms(db, table.tokenizer, term, true);
  // Both bounds reach the word list itself, which then reads only the words between them.
  auto& stmt = reader.statement(std::string("SELECT doc FROM temp.") + table.vocabulary +
                                " WHERE term >= ?1 AND term < ?2");
  std::set<std::string> counted;
  for (const auto& form : forms) {
    if (form.empty() || static_cast<unsigned char>(form.back()) == 0xFF || !counted.insert(form).second) continue;
    ResetAfterUse resetAfterUse{stmt};
    stmt.bind(1, form).bind(2, pastPrefix(form));
    while (stmt.step()) {
      ++reach.words;
      reach.rows += column::integer(stmt, 0).value_or(0);
      if (reach.words > mostWords || reach.rows > mostRows) {
        reach.beyondBound = true;
        return reach;
      }
    }
  }
  return reach;
}

std::vector<DatabaseManager::SegmentMomentHit> SearchStore::searchSegmentMoments(const std::string& matchExpression,
                                                                                     int limit, int perRecordingLimit) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  const SpareReader spare = [this] { return spareReaderConnection(); };
  struct Row {
    std::int64_t rowid = 0;
    std::int64_t recordingId = 0;
    SegmentMomentHit hit;
  };
  auto readRow = [](const Statement& stmt, std::optional<double> rank) -> std::optional<Row> {
    const auto rowid = column::integer(stmt, 0);
    const auto segmentId = column::integer(stmt, 1);
    const auto recordingId = column::integer(stmt, 2);
    const auto start = number(stmt, 3);
    if (!rowid || !segmentId || !recordingId || !rank || !start) return std::nullopt;
    const double end = number(stmt, 4).value_or(*start);
    return Row{*rowid, *recordingId,
               {*segmentId, *recordingId, *start, std::max(*start, end), column::text(stmt, 5).value_or(""), "", *rank}};
  };
  auto rows = rankedRows<Row>(
      limits->limit,
      [&](int k, bool& decidable) -> std::optional<std::vector<Row>> {
        const auto candidates =
            bestMatches(db, spare, "segment_search", matchExpression, std::nullopt, k);
        auto stmt = db.prepare(
            "SELECT m.rowid, CAST(m.segment_id AS INTEGER), CAST(m.recording_id AS INTEGER), s.start_time, s.end_time,\n"
            "       s.speaker\n"
            "FROM segment_search m\n"
            "JOIN transcript_segments s ON s.id = CAST(m.segment_id AS INTEGER)\n"
            "JOIN recordings r ON r.id = CAST(m.recording_id AS INTEGER)\n"
            "WHERE m.rowid IN (SELECT value FROM json_each(?))");
        stmt.bind(1, jsonArray(rowidsOf(candidates)));
        std::vector<Row> found;
        while (stmt.step()) {
          const auto rowid = column::integer(stmt, 0);
          const auto rank = rowid ? candidates.rankByRowid.find(*rowid) : candidates.rankByRowid.end();
          if (rank == candidates.rankByRowid.end()) continue;
          auto row = readRow(stmt, rank->second);
          if (!row) {
            decidable = false;
            return std::nullopt;
          }
          found.push_back(std::move(*row));
        }
        return decided(candidates,
                       capPerRecording(
                           std::move(found), limits->perRecording, limits->limit,
                           [](const Row& a, const Row& b) {
                             return std::tie(a.hit.rank, a.hit.startTime, a.hit.segmentId) <
                                    std::tie(b.hit.rank, b.hit.startTime, b.hit.segmentId);
                           },
                           [](const Row& a, const Row& b) {
                             return std::tie(a.hit.rank, a.recordingId, a.hit.startTime) <
                                    std::tie(b.hit.rank, b.recordingId, b.hit.startTime);
                           }),
                       limits->limit);
      },
      [&] {
        std::vector<Row> all;
        auto stmt = db.prepare(
            "WITH matches AS (\n"
            "    SELECT rowid AS fts_rowid, CAST(segment_id AS INTEGER) AS segment_id,\n"
            "           CAST(recording_id AS INTEGER) AS recording_id, bm25(segment_search) AS rank\n"
            "    FROM segment_search\n"
            "    WHERE segment_search MATCH ?1\n"
            "), ranked AS (\n"
            "    SELECT m.fts_rowid, m.segment_id, m.recording_id, m.rank, s.start_time, s.end_time, s.speaker,\n"
            "           ROW_NUMBER() OVER (PARTITION BY m.recording_id ORDER BY m.rank, s.start_time, m.segment_id) AS n\n"
            "    FROM matches m\n"
            "    JOIN transcript_segments s ON s.id = m.segment_id\n"
            "    JOIN recordings r ON r.id = m.recording_id\n"
            ")\n"
            "SELECT fts_rowid, segment_id, recording_id, start_time, end_time, speaker, rank\n"
            "FROM ranked WHERE n <= ?2\n"
            "ORDER BY rank, recording_id, start_time\n"
            "LIMIT ?3");
        stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
        while (stmt.step()) {
          if (auto row = readRow(stmt, number(stmt, 6))) all.push_back(std::move(*row));
        }
        return all;
      });
  return withSnippets(std::move(rows), "segment_search", matchExpression, db);
}

std::vector<DatabaseManager::SegmentMomentHit> SearchStore::searchSegmentSubstringMoments(
    const std::vector<std::string>& parts, int limit, int perRecordingLimit) {
  // LIKE's wildcards in a part are dropped: the part is looked for as it stands.
  std::vector<std::string> patterns;
  for (const auto& part : parts) {
    std::string plain;
    for (char c : platform::unicode::sanitizeUtf8(part)) {
      if (c != '%' && c != '_' && c != '\0') plain += c;
    }
    if (!plain.empty()) patterns.push_back("%" + plain + "%");
  }
  if (patterns.empty() || limit < 1 || perRecordingLimit < 1) return {};
  const int clamped = std::min(limit, DatabaseManager::maxSearchLimit);
  // The trigram index holds no piece shorter than three characters: a part that short is read
  // from the segments themselves.
  std::string where;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const bool indexed = platform::unicode::toCodePoints(patterns[i]).size() >= 5;  // with the two '%'
    where += i == 0 ? "WHERE " : " AND ";
    where += indexed ? "s.id IN (SELECT rowid FROM segment_substring WHERE text LIKE ?" + std::to_string(i + 3) + ")"
                     : "s.text LIKE ?" + std::to_string(i + 3);
  }
  auto reader = this->reader();
  Connection& db = reader.connection();
  auto stmt = db.prepare(
      "WITH matches AS (\n"
      "    SELECT s.id AS segment_id, t.recording_id AS recording_id, s.start_time, s.end_time, s.speaker, s.text\n"
      "    FROM transcript_segments s\n"
      "    JOIN transcripts t ON t.id = s.transcript_id\n"
      "    JOIN recordings r ON r.id = t.recording_id\n    " +
      where +
      "\n), ranked AS (\n"
      "    SELECT *, ROW_NUMBER() OVER (PARTITION BY recording_id ORDER BY start_time, segment_id) AS n FROM matches\n"
      ")\n"
      "SELECT segment_id, recording_id, start_time, end_time, speaker, text FROM ranked WHERE n <= ?1\n"
      "ORDER BY recording_id DESC, start_time, segment_id LIMIT ?2");
  stmt.bind(1, std::min(perRecordingLimit, clamped)).bind(2, clamped);
  for (std::size_t i = 0; i < patterns.size(); ++i) stmt.bind(static_cast<int>(i + 3), patterns[i]);
  std::vector<SegmentMomentHit> hits;
  bool anyRow = false;
  while (stmt.step()) {
    anyRow = true;
    const auto segmentId = column::integer(stmt, 0);
    const auto recordingId = column::integer(stmt, 1);
    const auto start = number(stmt, 2);
    if (!segmentId || !recordingId || !start) continue;
    const double end = number(stmt, 3).value_or(*start);
    const std::string text = column::text(stmt, 5).value_or("");
    // Each part marked where it stands in the text, letter case aside where folding keeps lengths.
    const std::string lowered = platform::unicode::lowercased(text);
    const std::string& seen = lowered.size() == text.size() ? lowered : text;
    std::vector<std::pair<std::size_t, std::size_t>> marks;
    for (const auto& part : parts) {
      const std::string key = lowered.size() == text.size() ? platform::unicode::lowercased(part) : part;
      for (std::size_t at = key.empty() ? std::string::npos : seen.find(key); at != std::string::npos;
           at = seen.find(key, at + key.size())) {
        marks.emplace_back(at, at + key.size());
      }
    }
    std::sort(marks.begin(), marks.end());
    std::string snippet;
    std::size_t copied = 0;
    for (const auto& [from, to] : marks) {
      if (from < copied) continue;
      snippet += text.substr(copied, from - copied);
      snippet += "\xEE\x80\x80" + text.substr(from, to - from) + "\xEE\x80\x81";
      copied = to;
    }
    snippet += text.substr(copied);
    hits.push_back({*segmentId, *recordingId, *start, std::max(*start, end), column::text(stmt, 4).value_or(""),
                    std::move(snippet), 0});
  }
  // An index whose blocks were zeroed answers nothing and raises no error: where it finds nothing,
  // the newest segments are read themselves, and one holding every part tells the index damaged;
  // so does the damage the check of the whole index at open found (not yet rebuilt).
  if (!anyRow && where.find("segment_substring") != std::string::npos) {
    std::error_code ignored;
    if (std::filesystem::exists(damagedSearchIndexNote(), ignored)) {
      throw DatabaseError(DatabaseErrorCode::queryFailed, "the substring index was found damaged", SQLITE_CORRUPT_VTAB, 0);
    }
    constexpr int newestSegments = 20000;
    std::string scanned;
    for (std::size_t i = 0; i < patterns.size(); ++i) scanned += (i == 0 ? " WHERE " : " AND ") + std::string("text LIKE ?") + std::to_string(i + 2);
    auto check = db.prepare(
        "SELECT 1 FROM (SELECT s.text FROM transcript_segments s\n"
        "    JOIN transcripts t ON t.id = s.transcript_id JOIN recordings r ON r.id = t.recording_id\n"
        "    ORDER BY s.id DESC LIMIT ?1)" + scanned + " LIMIT 1");
    check.bind(1, newestSegments);
    for (std::size_t i = 0; i < patterns.size(); ++i) check.bind(static_cast<int>(i + 2), patterns[i]);
    if (check.step()) {
      throw DatabaseError(DatabaseErrorCode::queryFailed, "the substring index misses segments that hold the text",
                          SQLITE_CORRUPT_VTAB, 0);
    }
  }
  return hits;
}

std::vector<DatabaseManager::SlideTextHit> SearchStore::searchSlideText(const std::string& matchExpression,
                                                                            int limit, int perRecordingLimit,
                                                                            double titleWeight) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  static constexpr PictureStatements statements{
      "slide_text",
      "SELECT s.id, s.recording_id, s.ordinal, s.first_t_ms, s.title, 0 FROM slides s\n"
      "JOIN recordings r ON r.id = s.recording_id\n"
      "WHERE s.id IN (SELECT value FROM json_each(?))",
      "WITH matches AS (\n"
      "    SELECT rowid AS slide_id, bm25(slide_text, ?4, 1.0) AS rank\n"
      "    FROM slide_text\n"
      "    WHERE slide_text MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.slide_id, m.rank, s.recording_id, s.ordinal, s.first_t_ms, s.title,\n"
      "           ROW_NUMBER() OVER (PARTITION BY s.recording_id ORDER BY m.rank, s.ordinal) AS n\n"
      "    FROM matches m\n"
      "    JOIN slides s ON s.id = m.slide_id\n"
      "    JOIN recordings r ON r.id = s.recording_id\n"
      ")\n"
      "SELECT slide_id, recording_id, ordinal, first_t_ms, title, 0, rank\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, ordinal\n"
      "LIMIT ?3",
      "SELECT slide_id, start_ms, end_ms FROM slide_appearances\n"
      "WHERE recording_id IN (SELECT value FROM json_each(?1)) AND slide_id IN (SELECT value FROM json_each(?2))\n"
      "ORDER BY start_ms, rowid",
  };
  std::vector<SlideTextHit> hits;
  for (auto& found : searchPictures(db, statements, matchExpression, *limits, titleWeightOrOne(titleWeight))) {
    hits.push_back({found.id, found.recordingId, clampToInt(found.ordinal), found.firstTimeMs, std::move(found.title),
                    std::move(found.markedSnippet), found.rank, std::move(found.appearances)});
  }
  return hits;
}

std::vector<DatabaseManager::ScreenCaptureTextHit> SearchStore::searchScreenCaptureText(
    const std::string& matchExpression, int limit, int perRecordingLimit, double titleWeight) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  static constexpr PictureStatements statements{
      "screen_capture_text",
      "SELECT c.id, c.recording_id, c.ordinal, c.first_t_ms, c.title, c.featured FROM screen_captures c\n"
      "JOIN recordings r ON r.id = c.recording_id\n"
      "WHERE c.id IN (SELECT value FROM json_each(?))",
      "WITH matches AS (\n"
      "    SELECT rowid AS capture_id, bm25(screen_capture_text, ?4, 1.0) AS rank\n"
      "    FROM screen_capture_text\n"
      "    WHERE screen_capture_text MATCH ?1\n"
      "), ranked AS (\n"
      "    SELECT m.capture_id, m.rank, c.recording_id, c.ordinal, c.first_t_ms, c.title, c.featured,\n"
      "           ROW_NUMBER() OVER (PARTITION BY c.recording_id ORDER BY m.rank, c.featured DESC, c.ordinal) AS n\n"
      "    FROM matches m\n"
      "    JOIN screen_captures c ON c.id = m.capture_id\n"
      "    JOIN recordings r ON r.id = c.recording_id\n"
      ")\n"
      "SELECT capture_id, recording_id, ordinal, first_t_ms, title, featured, rank\n"
      "FROM ranked WHERE n <= ?2\n"
      "ORDER BY rank, recording_id, ordinal\n"
      "LIMIT ?3",
      "SELECT capture_id, start_ms, end_ms FROM screen_capture_appearances\n"
      "WHERE recording_id IN (SELECT value FROM json_each(?1)) AND capture_id IN (SELECT value FROM json_each(?2))\n"
      "ORDER BY start_ms, rowid",
  };
  std::vector<ScreenCaptureTextHit> hits;
  for (auto& found : searchPictures(db, statements, matchExpression, *limits, titleWeightOrOne(titleWeight))) {
    hits.push_back({found.id, found.recordingId, clampToInt(found.ordinal), found.firstTimeMs, std::move(found.title),
                    found.featured != 0, std::move(found.markedSnippet), found.rank, std::move(found.appearances)});
  }
  return hits;
}

std::vector<DatabaseManager::LibraryFrameTextHit> SearchStore::searchFrameTextAcrossLibrary(
    const std::string& matchExpression, int limit, int perRecordingLimit) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  const auto limits = searchLimits(matchExpression, limit, perRecordingLimit);
  if (!limits) return {};
  const SpareReader spare = [this] { return spareReaderConnection(); };
  struct Row {
    std::int64_t rowid = 0;
    std::int64_t recordingId = 0;
    LibraryFrameTextHit hit;
  };
  auto withinRecording = [](const Row& a, const Row& b) {
    return std::tie(a.hit.rank, a.hit.timeMs) < std::tie(b.hit.rank, b.hit.timeMs);
  };
  auto overall = [](const Row& a, const Row& b) {
    return std::tie(a.hit.rank, a.recordingId, a.hit.timeMs) < std::tie(b.hit.rank, b.recordingId, b.hit.timeMs);
  };
  auto rows = rankedRows<Row>(
      limits->limit,
      [&](int k, bool&) -> std::optional<std::vector<Row>> {
        // A frame's row id is its recording and time, the order in which the search breaks ties.
        const auto candidates = bestMatches(db, spare, "frame_index_text", matchExpression, std::nullopt, k, true);
        // The row id carries the recording and the frame time; only ready indexes of existing
        // recordings take part.
        std::map<std::int64_t, std::vector<Row>> byRecording;
        for (const auto& [rowid, rank] : candidates.rankByRowid) {
          Row row;
          row.rowid = rowid;
          row.recordingId = rowid / FrameIndexStore::frameTextRowsPerRecording;
          row.hit = {row.recordingId, rowid % FrameIndexStore::frameTextRowsPerRecording, 0, "", rank};
          byRecording[row.recordingId].push_back(row);
        }
        std::vector<std::int64_t> recordingIds;
        for (const auto& [recordingId, ignored] : byRecording) recordingIds.push_back(recordingId);
        std::vector<Row> found;
        if (!recordingIds.empty()) {
          auto ready = db.prepare(
              "SELECT st.recording_id FROM frame_index_state st JOIN recordings r ON r.id = st.recording_id\n"
              "WHERE st.phase = 'ready' AND st.recording_id IN (SELECT value FROM json_each(?))");
          ready.bind(1, jsonArray(recordingIds));
          while (ready.step()) {
            const auto id = column::integer(ready, 0);
            auto group = id ? byRecording.find(*id) : byRecording.end();
            if (group == byRecording.end()) continue;
            for (auto& row : group->second) found.push_back(std::move(row));
            byRecording.erase(group);
          }
        }
        auto answer = decided(
            candidates, capPerRecording(std::move(found), limits->perRecording, limits->limit, withinRecording, overall),
            limits->limit);
        if (answer) {
          auto end = db.prepare("SELECT t_end_ms FROM frame_index_frames WHERE recording_id = ? AND t_ms = ?");
          for (auto& row : *answer) {
            end.reset();
            end.bindAll(row.recordingId, row.hit.timeMs);
            const auto endMs = end.step() ? column::integer(end, 0) : std::nullopt;
            row.hit.endTimeMs = endMs && *endMs > row.hit.timeMs ? *endMs : row.hit.timeMs;
          }
        }
        return answer;
      },
      [&] {
        std::vector<Row> all;
        auto stmt = db.prepare(
            "WITH matches AS (\n"
            "    SELECT rowid AS fts_rowid, rowid / ?4 AS recording_id, rowid % ?4 AS t_ms,\n"
            "           bm25(frame_index_text) AS rank\n"
            "    FROM frame_index_text\n"
            "    WHERE frame_index_text MATCH ?1\n"
            "), ranked AS (\n"
            "    SELECT m.fts_rowid, m.recording_id, m.t_ms, m.rank, f.t_end_ms,\n"
            "           ROW_NUMBER() OVER (PARTITION BY m.recording_id ORDER BY m.rank, m.t_ms) AS n\n"
            "    FROM matches m\n"
            "    JOIN frame_index_state st ON st.recording_id = m.recording_id AND st.phase = 'ready'\n"
            "    JOIN recordings r ON r.id = m.recording_id\n"
            "    LEFT JOIN frame_index_frames f ON f.recording_id = m.recording_id AND f.t_ms = m.t_ms\n"
            ")\n"
            "SELECT fts_rowid, recording_id, t_ms, rank, t_end_ms\n"
            "FROM ranked WHERE n <= ?2\n"
            "ORDER BY rank, recording_id, t_ms\n"
            "LIMIT ?3");
        stmt.bind(1, matchExpression).bind(2, limits->perRecording).bind(3, limits->limit);
        stmt.bind(4, FrameIndexStore::frameTextRowsPerRecording);
        while (stmt.step()) {
          const auto rowid = column::integer(stmt, 0);
          const auto recordingId = column::integer(stmt, 1);
          const auto timeMs = column::integer(stmt, 2);
          const auto rank = number(stmt, 3);
          if (!rowid || !recordingId || !timeMs || !rank) continue;
          const auto end = column::integer(stmt, 4);
          const std::int64_t endTimeMs = end && *end > *timeMs ? *end : *timeMs;
          all.push_back({*rowid, *recordingId, {*recordingId, *timeMs, endTimeMs, "", *rank}});
        }
        return all;
      });
  return withSnippets(std::move(rows), "frame_index_text", matchExpression, db);
}

std::vector<std::string> SearchStore::knownPersonNames() {
  auto reader = this->reader();
  auto stmt = reader.connection().prepare(
      "SELECT DISTINCT s.speaker FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "JOIN recordings r ON r.id = t.recording_id\n"
      "UNION\n"
      "SELECT DISTINCT p.name FROM meeting_participants p JOIN recordings r ON r.id = p.recording_id\n"
      "UNION\n"
      "SELECT DISTINCT i.name FROM meeting_speaking_intervals i JOIN recordings r ON r.id = i.recording_id");
  std::vector<std::string> names;
  while (stmt.step()) {
    auto name = column::text(stmt, 0);
    if (name && !platform::unicode::trim(*name).empty()) names.push_back(std::move(*name));
  }
  return names;
}

std::vector<DatabaseManager::SpeechSpan> SearchStore::speechSpans(const std::vector<std::string>& names,
                                                                      const std::vector<std::int64_t>& recordingIds) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  if (names.empty() || recordingIds.empty()) return {};
  auto stmt = db.prepare(
      "SELECT t.recording_id, s.speaker, s.start_time, s.end_time FROM transcript_segments s\n"
      "JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.speaker IN (SELECT value FROM json_each(?1)) AND t.recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION ALL\n"
      "SELECT recording_id, name, start, \"end\" FROM meeting_speaking_intervals\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))\n"
      "ORDER BY 1, 3");
  stmt.bind(1, jsonArray(names)).bind(2, jsonArray(recordingIds));
  std::vector<SpeechSpan> spans;
  while (stmt.step()) {
    const auto recordingId = column::integer(stmt, 0);
    auto name = column::text(stmt, 1);
    const auto start = number(stmt, 2);
    const auto end = number(stmt, 3);
    if (!recordingId || !name || !start || !end || !std::isfinite(*start) || !std::isfinite(*end) || *end < *start) {
      continue;
    }
    spans.push_back({*recordingId, std::move(*name), *start, *end});
  }
  return spans;
}

std::set<std::int64_t> SearchStore::recordingsWithPeople(const std::vector<std::string>& names,
                                                             const std::vector<std::int64_t>& recordingIds) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  if (names.empty() || recordingIds.empty()) return {};
  auto stmt = db.prepare(
      "SELECT t.recording_id FROM transcript_segments s JOIN transcripts t ON t.id = s.transcript_id\n"
      "WHERE s.speaker IN (SELECT value FROM json_each(?1)) AND t.recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION\n"
      "SELECT recording_id FROM meeting_speaking_intervals\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))\n"
      "UNION\n"
      "SELECT recording_id FROM meeting_participants\n"
      "WHERE name IN (SELECT value FROM json_each(?1)) AND recording_id IN (SELECT value FROM json_each(?2))");
  stmt.bind(1, jsonArray(names)).bind(2, jsonArray(recordingIds));
  std::set<std::int64_t> ids;
  while (stmt.step()) {
    if (auto id = column::integer(stmt, 0)) ids.insert(*id);
  }
  return ids;
}

std::map<std::int64_t, std::optional<double>> SearchStore::audioLeadTimes(
    const std::vector<std::int64_t>& recordingIds) {
  auto reader = this->reader();
  Connection& db = reader.connection();
  if (recordingIds.empty()) return {};
  auto stmt = db.prepare("SELECT id, audio_lead_time FROM recordings WHERE id IN (SELECT value FROM json_each(?))");
  stmt.bind(1, jsonArray(recordingIds));
  std::map<std::int64_t, std::optional<double>> leadTimes;
  while (stmt.step()) {
    if (auto id = column::integer(stmt, 0)) leadTimes[*id] = number(stmt, 1);
  }
  return leadTimes;
}

}  // namespace murmory::db
