#pragma once
// A thin SQLite wrapper: prepared statements with bound parameters, typed column reads and a
// transaction guard. A Connection is used by one thread at a time (its owner serializes).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

// SQLite's own types, named only: callers that use its API include <sqlite3.h> themselves.
struct sqlite3;
struct sqlite3_stmt;

namespace murmory::platform::sqlite {

enum class SqliteErrorCode { open, prepare, step, bind, other };

// Whether SQLite's result code says the file's header or pages are broken.
bool meansDamagedFile(int resultCode) noexcept;

// Carries SQLite's own result code and message unchanged.
class SqliteError : public TypedError<SqliteErrorCode> {
 public:
  SqliteError(SqliteErrorCode code, int resultCode, const std::string& message, int systemErrno = 0)
      : TypedError(code, message), resultCode_(resultCode), systemErrno_(systemErrno) {}
  int resultCode() const noexcept { return resultCode_; }
  // The operating system's errno of the call that failed beneath SQLite (ENOSPC, EROFS...), when
  // the failure was the file system's; 0 otherwise.
  int systemErrno() const noexcept { return systemErrno_; }
  // The file's header or pages are broken (not a database, or malformed), as opposed to a file
  // that could not be reached, locked, or written.
  bool meansDamagedFile() const noexcept { return sqlite::meansDamagedFile(resultCode_); }

 private:
  int resultCode_;
  int systemErrno_;
};

class Connection;

// Called with every failure of a connection's statements before it is thrown; `writes` tells
// whether the failing statement changes the database, `context` is what was installed with it. A
// library that owns a connection installs one that throws its own error instead, so that no
// SqliteError crosses its boundary.
using ErrorTranslator = void (*)(const SqliteError& error, bool writes, void* context);

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based as in SQLite. Text and blobs are copied (SQLITE_TRANSIENT).
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bindBlob(int index, std::span<const std::byte> blob);
  Statement& bindBlob(int index, const void* data, std::size_t size);
  Statement& bindNull(int index);
  template <class T>
  Statement& bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bindNull(index);
  }
  // Binds every argument in order starting at 1.
  template <class... Args>
  Statement& bindAll(const Args&... args) {
    int i = 1;
    (bind(i++, args), ...);
    return *this;
  }

  // Advances; true while a row is available. Throws SqliteError on failure.
  bool step();
  // Runs to completion (for statements without rows).
  void run();
  void reset();  // also clears bindings

  int columnCount() const;
  bool isNull(int column) const;  // columns are 0-based
  std::int64_t columnInt64(int column) const;
  int columnInt(int column) const { return static_cast<int>(columnInt64(column)); }
  double columnDouble(int column) const;
  bool columnBool(int column) const { return columnInt64(column) != 0; }
  std::string columnText(int column) const;  // NULL reads as ""
  std::optional<std::string> columnOptionalText(int column) const;
  std::optional<std::int64_t> columnOptionalInt64(int column) const;
  std::optional<double> columnOptionalDouble(int column) const;
  std::vector<std::byte> columnBlob(int column) const;
  std::string columnName(int column) const;

  sqlite3_stmt* handle() const noexcept { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, ErrorTranslator translator, void* context)
      : db_(db), stmt_(stmt), translator_(translator), context_(context) {}
  [[noreturn]] void fail(SqliteErrorCode code, int rc) const;
  [[noreturn]] void raise(const SqliteError& error) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  ErrorTranslator translator_ = nullptr;
  void* context_ = nullptr;
};

class Connection {
 public:
  // How SQLite guards the connection: `serialized` takes its mutex in every call, so any threads
  // may use it at once; `heldByOwner` takes none, for an owner that lets one thread at a time use
  // the connection and its statements (a call costs about half as much).
  enum class Threading { serialized, heldByOwner };
  // Opens read-write with creation and URI file names. When the file is new it is created
  // readable by the user only (0600).
  static Connection open(const std::filesystem::path& path, Threading threading = Threading::serialized);
  // Opens an existing file read-only: the file is never written (a hot journal that would need
  // rolling back makes reads fail instead), and the connection never folds a write-ahead log into
  // it, even as the last to close. A library that keeps a log reads it with the file; only where
  // the log's index can neither be found nor made beside the file (a read-only disk after an
  // orderly close, which left no log) is the file read alone, as it cannot change there.
  static Connection openReadOnly(const std::filesystem::path& path, Threading threading = Threading::serialized);
  // Opens the file alone, read-only, as it is on disk: a write-ahead log beside it is not read.
  static Connection openFileAlone(const std::filesystem::path& path);
  // Opens a private in-memory database (tests).
  static Connection openInMemory();

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  Statement prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  std::int64_t lastInsertRowId() const;
  int changes() const;
  bool tableExists(std::string_view table);
  std::vector<std::string> columnNames(std::string_view table);  // PRAGMA table_info
  void close();
  bool isOpen() const noexcept { return db_ != nullptr; }
  sqlite3* handle() const noexcept { return db_; }
  // Every later failure of this connection, and of statements prepared after the call, goes
  // through `translator` first, with `context` (nullptr: thrown as SqliteError).
  void setErrorTranslator(ErrorTranslator translator, void* context = nullptr) noexcept {
    translator_ = translator;
    context_ = context;
  }
  // Its close leaves a write-ahead log as it is, never folding it into the file or removing it,
  // even when no other connection has the file open: for a check that must leave the library as
  // it found it.
  void keepLogAtClose();

  // Whether a connection of this process, opened by open() or openReadOnly(), has the database
  // file at `path` (any name of it) open. SQLite's locks on the file, its log and the log's index
  // are POSIX locks, which belong to the process: closing any descriptor of one of those files
  // drops them all, so that another program may then take the library for unused. Thread-safe.
  static bool isOpenInThisProcess(const std::filesystem::path& path);

  // The file beside the database at `path` that SQLite keeps with `suffix` ("-wal", "-shm"): beside
  // the file the path leads to, as SQLite resolves a path through its symbolic links before it
  // names them. The path as given when it leads nowhere yet. Touches nothing.
  static std::filesystem::path besideFile(const std::filesystem::path& path, std::string_view suffix);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Notes the file the connection has open, for isOpenInThisProcess.
  void noteOpenFile(const std::filesystem::path& path);
  struct FileIdentity {
    std::uint64_t device = 0, inode = 0;
    auto operator<=>(const FileIdentity&) const = default;
  };
  [[noreturn]] void raise(const SqliteError& error, bool writes) const;
  SqliteError errorOf(SqliteErrorCode code, int rc, const std::string& message) const;
  sqlite3* db_ = nullptr;
  ErrorTranslator translator_ = nullptr;
  void* context_ = nullptr;
  std::optional<FileIdentity> file_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK in the destructor unless commit() was called. The
// write lock is taken at the start, so a transaction that reads before it writes never finds, at
// its first write, that another connection committed after its read (SQLITE_BUSY_SNAPSHOT, which
// no wait cures): it waits for the other writer at its start instead. Inside a transaction
// already open it is a savepoint instead: commit() keeps its work for the outer transaction to
// commit, the destructor undoes only its own work.
class Transaction {
 public:
  explicit Transaction(Connection& connection);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& connection_;
  bool nested_ = false;
  bool done_ = false;
};

// Quotes a token for an FTS5 MATCH expression: wraps it in double quotes, doubling embedded ones.
// NUL characters are dropped (FTS5 would end the expression there), so the result is always a valid
// phrase; an empty phrase matches nothing.
std::string quoteFtsToken(std::string_view token);

}  // namespace murmory::platform::sqlite
