#include "Platform/Sqlite.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace murmory::platform::sqlite;
using murmory::testing::TempFolder;

namespace {

Connection tableOfNotes() {
  auto db = Connection::openInMemory();
  db.exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, score REAL, data BLOB)");
  return db;
}

}  // namespace

TEST(Sqlite, TextWithQuotesAndSpecialCharactersRoundTripsThroughBinding) {
  const std::vector<std::string> cases = {
      "plain",
      "it's",
      "'; DROP TABLE notes; --",
      "\"double\" and 'single'",
      "",
      std::string("embedded\0nul", 12),
      "Ünïcödé 🎙️",
  };
  auto db = tableOfNotes();
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    db.prepare("INSERT INTO notes (body) VALUES (?1)").bind(1, text).run();
    auto id = db.lastInsertRowId();
    auto read = db.prepare("SELECT body FROM notes WHERE id = ?1");
    read.bind(1, id);
    ASSERT_TRUE(read.step());
    EXPECT_FALSE(read.isNull(0)) << "empty text must not become NULL";
    EXPECT_EQ(read.columnText(0), text);
  }
  EXPECT_TRUE(db.tableExists("notes"));
}

TEST(Sqlite, TypedReadsAndNulls) {
  auto db = tableOfNotes();
  std::vector<std::byte> blob = {std::byte{0}, std::byte{1}, std::byte{255}};
  db.prepare("INSERT INTO notes (body, score, data) VALUES (?, ?, ?)")
      .bindAll(std::optional<std::string>{}, 2.5, std::int64_t{7})
      .run();
  db.prepare("UPDATE notes SET data = ?1").bindBlob(1, std::span<const std::byte>(blob)).run();
  auto s = db.prepare("SELECT body, score, data, NULL FROM notes");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.columnOptionalText(0), std::nullopt);
  EXPECT_EQ(s.columnText(0), "");
  EXPECT_EQ(s.columnOptionalDouble(1), 2.5);
  EXPECT_EQ(s.columnBlob(2), blob);
  EXPECT_EQ(s.columnOptionalInt64(3), std::nullopt);
  EXPECT_EQ(s.columnName(1), "score");
  EXPECT_FALSE(s.step());
  EXPECT_EQ(db.columnNames("notes"), (std::vector<std::string>{"id", "body", "score", "data"}));
  EXPECT_TRUE(db.columnNames("missing").empty());
}

TEST(Sqlite, ErrorsCarrySqliteCodes) {
  auto db = tableOfNotes();
  try {
    db.prepare("SELEC nonsense");
    FAIL() << "prepare should throw";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SqliteErrorCode::prepare);
    EXPECT_EQ(e.resultCode() & 0xff, SQLITE_ERROR);
  }
  db.exec("CREATE TABLE u (k TEXT UNIQUE)");
  db.prepare("INSERT INTO u VALUES ('a')").run();
  auto dup = db.prepare("INSERT INTO u VALUES ('a')");
  try {
    dup.run();
    FAIL() << "constraint should throw";
  } catch (const SqliteError& e) {
    EXPECT_EQ(e.code(), SqliteErrorCode::step);
    EXPECT_EQ(e.resultCode() & 0xff, SQLITE_CONSTRAINT);
  }
  EXPECT_THROW(db.prepare("SELECT ?1").bind(5, 1), SqliteError);
}

TEST(Sqlite, TransactionInsideATransactionKeepsOrUndoesOnlyItsOwnWork) {
  auto db = tableOfNotes();
  const auto count = [&] {
    auto s = db.prepare("SELECT COUNT(*) FROM notes");
    s.step();
    return s.columnInt(0);
  };
  {
    Transaction outer(db);
    db.exec("INSERT INTO notes (id) VALUES (1)");
    {
      Transaction kept(db);
      db.exec("INSERT INTO notes (id) VALUES (2)");
      kept.commit();
    }
    {
      Transaction undone(db);
      db.exec("INSERT INTO notes (id) VALUES (3)");
    }
    EXPECT_EQ(count(), 2);
    EXPECT_FALSE(sqlite3_get_autocommit(db.handle()));  // still inside the outer transaction
    outer.commit();
  }
  EXPECT_EQ(count(), 2);
  {
    Transaction outer(db);
    Transaction inner(db);
    db.exec("INSERT INTO notes (id) VALUES (4)");
    inner.commit();
  }  // the outer one rolls back what the inner one kept
  EXPECT_EQ(count(), 2);
}

TEST(Sqlite, TransactionRollsBackWhenLeftByException) {
  auto db = tableOfNotes();
  try {
    Transaction tx(db);
    db.prepare("INSERT INTO notes (body) VALUES ('lost')").run();
    throw std::runtime_error("failure half-way");
  } catch (const std::runtime_error&) {
  }
  auto count = db.prepare("SELECT COUNT(*) FROM notes");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.columnInt(0), 0);

  {
    Transaction tx(db);
    db.prepare("INSERT INTO notes (body) VALUES ('kept')").run();
    tx.commit();
  }
  count.reset();
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.columnInt(0), 1);
  // The connection is usable for a new transaction afterwards.
  Transaction again(db);
  again.commit();
}

TEST(Sqlite, NewDatabaseFileIsReadableByUserOnly) {
  TempFolder folder;
  struct UmaskGuard {
    mode_t old = ::umask(0);  // the most permissive umask must still give 0600
    ~UmaskGuard() { ::umask(old); }
  };
  std::optional<UmaskGuard> guard(std::in_place);
  auto path = folder.path() / "store.sqlite";
  {
    auto db = Connection::open(path);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1);");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto wal = fs::path(path.string() + "-wal");
    if (fs::exists(wal)) {
      ASSERT_EQ(::stat(wal.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
  guard.reset();
  // Reopening an existing file keeps its data and its mode.
  auto db = Connection::open(path);
  auto s = db.prepare("SELECT x FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.columnInt(0), 1);
}

TEST(Sqlite, ExistingDatabaseReadableByOthersIsMadePrivateAtOpen) {
  TempFolder folder;
  auto path = folder.path() / "older.sqlite";
  {
    auto db = Connection::open(path);
    db.exec("CREATE TABLE t (x); INSERT INTO t VALUES (7);");
  }
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto db = Connection::open(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto s = db.prepare("SELECT x FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.columnInt(0), 7);
}

TEST(Sqlite, AWriteWaitsForAnotherProcesssReadToEnd) {
  TempFolder folder;
  auto path = folder.path() / "shared.sqlite";
  auto db = Connection::open(path);
  db.exec("CREATE TABLE t (x)");
  // A second handle stands in for another program reading the same file.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &reader), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM t;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::thread release([reader] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
  });
  EXPECT_NO_THROW(db.exec("INSERT INTO t VALUES (1)"));
  release.join();
  sqlite3_close(reader);
  auto s = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.columnInt(0), 1);
}

// Another program (a check, the user's sqlite3) writing while a transaction is open: it waits for
// the transaction, and the transaction's write, made after its read, goes through.
TEST(Sqlite, ATransactionThatReadsFirstKeepsItsWriteWhenAnotherConnectionWritesMeanwhile) {
  TempFolder folder;
  const auto path = folder.path() / "shared.sqlite";
  auto db = Connection::open(path);
  db.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x); INSERT INTO t VALUES (1)");
  auto other = Connection::open(path);
  sqlite3_busy_timeout(other.handle(), 0);
  {
    Transaction transaction(db);
    auto read = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(read.step());
    read.reset();
    try {
      other.exec("INSERT INTO t VALUES (2)");
      ADD_FAILURE() << "the other connection committed inside the transaction";
    } catch (const SqliteError& e) {
      EXPECT_EQ(e.resultCode() & 0xff, SQLITE_BUSY) << e.what();
    }
    EXPECT_NO_THROW(db.exec("INSERT INTO t VALUES (3)"));
    transaction.commit();
  }
  auto count = db.prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.columnInt(0), 2);
}

TEST(Sqlite, OpenFailsInMissingFolder) {
  TempFolder folder;
  EXPECT_THROW(Connection::open(folder.path() / "absent" / "x.sqlite"), SqliteError);
}

TEST(Sqlite, QuoteFtsTokenDoublesEmbeddedQuotes) {
  struct Case {
    std::string token, quoted;
  };
  const std::vector<Case> cases = {
      {"word", "\"word\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"NEAR(a b) OR c*", "\"NEAR(a b) OR c*\""},
      {std::string("bud\0get", 7), "\"budget\""},
      {std::string("\0", 1), "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteFtsToken(c.token), c.quoted) << c.token;

  // Quoted tokens are matched literally, operators and quotes included.
  auto db = Connection::openInMemory();
  db.exec("CREATE VIRTUAL TABLE f USING fts5(body)");
  db.prepare("INSERT INTO f VALUES (?1)").bind(1, "he said \"hi\" OR bye").run();
  const std::vector<std::pair<std::string, int>> queries = {{"hi", 1},
                                                            {"said \"hi", 1},
                                                            {"OR", 1},
                                                            {"NEAR(", 0},
                                                            {std::string("h\0i", 3), 1},
                                                            {std::string("\0\"", 2), 0},
                                                            {"", 0}};
  for (const auto& [query, expected] : queries) {
    auto s = db.prepare("SELECT COUNT(*) FROM f WHERE f MATCH ?1");
    s.bind(1, quoteFtsToken(query));
    ASSERT_NO_THROW(s.step()) << query;
    EXPECT_EQ(s.columnInt(0), expected) << query;
  }
}

namespace {

struct TranslatedError : std::runtime_error {
  TranslatedError(bool writes, int resultCode) : std::runtime_error("translated"), writes(writes), resultCode(resultCode) {}
  bool writes;
  int resultCode;
};

void translate(const SqliteError& error, bool writes, void*) { throw TranslatedError(writes, error.resultCode()); }

}  // namespace

TEST(Sqlite, EveryFailureGoesThroughTheConnectionsTranslator) {
  auto db = tableOfNotes();
  db.exec("CREATE TRIGGER refuse BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto before = db.prepare("SELECT body FROM notes WHERE id = ?1");  // prepared before the translator
  db.setErrorTranslator(translate);
  const struct {
    const char* name;
    std::function<void()> fail;
    bool writes;
  } cases[] = {
      {"prepare of a read", [&] { db.prepare("SELECT nothing FROM nowhere"); }, false},
      {"prepare of a write", [&] { db.prepare("  insert INTO nowhere VALUES (1)"); }, true},
      {"step of a write", [&] { db.prepare("INSERT INTO notes (id) VALUES (1), (1)").run(); }, true},
      {"step of a read", [&] { db.prepare("SELECT abs(-9223372036854775807 - 1)").step(); }, false},
      {"bind", [&] { db.prepare("SELECT ?1").bind(2, std::int64_t{1}); }, false},
      {"exec", [&] { db.exec("INSERT INTO notes (id) VALUES (5); DELETE FROM notes"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "nothing thrown";
    } catch (const TranslatedError& e) {
      EXPECT_EQ(e.writes, c.writes);
      EXPECT_NE(e.resultCode, SQLITE_OK);
    }
  }
  EXPECT_THROW(before.bind(3, std::int64_t{1}), SqliteError);
  db.setErrorTranslator(nullptr);
  EXPECT_THROW(db.prepare("SELECT nothing FROM nowhere"), SqliteError);
}
