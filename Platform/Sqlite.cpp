#include "Platform/Sqlite.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "Platform/FileUtil.h"
#include "Platform/Logger.h"

namespace murmory::platform::sqlite {

namespace {

const Logger& log() {
  static const Logger logger("Database");
  return logger;
}

std::string messageOf(sqlite3* db, int rc) {
  if (db != nullptr && sqlite3_errcode(db) == rc) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

// SQLite creates a missing database file with the umask's permissions (often world-readable), so
// the file is made first, readable by the user only, and SQLite then opens the existing file.
// O_EXCL makes this safe against a file appearing in between: whoever wins, nothing is truncated.
void ensurePrivateFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  if (errno == EEXIST) {
    // A file from an older build or another folder may be readable by others; the database holds
    // what was shown on screen, credentials included, so it stays readable by the user only.
    if (makeFilePrivate(path) == PrivateFileMode::failed) {
      log().error("The database file is readable by others and couldn't be made private: {}",
                  failure(std::system_error(errno, std::generic_category())));
    }
    return;
  }
  throw SqliteError(SqliteErrorCode::open, SQLITE_CANTOPEN,
                    "Cannot create database file " + path.string() + ": " + std::strerror(errno));
}

}  // namespace

// MARK: Statement

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      translator_(std::exchange(other.translator_, nullptr)),
      context_(std::exchange(other.context_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    translator_ = std::exchange(other.translator_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Statement::raise(const SqliteError& error) const {
  if (translator_ != nullptr) translator_(error, stmt_ != nullptr && sqlite3_stmt_readonly(stmt_) == 0, context_);
  throw error;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::fail(SqliteErrorCode code, int rc) const {
  raise(SqliteError(code, rc, messageOf(db_, rc), db_ != nullptr ? sqlite3_system_errno(db_) : 0));
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(SqliteErrorCode::bind, rc);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  if (int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(SqliteErrorCode::bind, rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  // A non-null pointer even for empty text so that "" binds as an empty string, not NULL.
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) fail(SqliteErrorCode::bind, rc);
  return *this;
}

Statement& Statement::bindBlob(int index, std::span<const std::byte> blob) {
  return bindBlob(index, blob.data(), blob.size());
}

Statement& Statement::bindBlob(int index, const void* data, std::size_t size) {
  int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) fail(SqliteErrorCode::bind, rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(SqliteErrorCode::bind, rc);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Reset so that the statement can be reused after the caller handles the error.
  std::string message = messageOf(db_, rc);
  const int systemErrno = sqlite3_system_errno(db_);
  sqlite3_reset(stmt_);
  raise(SqliteError(SqliteErrorCode::step, rc, message, systemErrno));
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return sqlite3_column_count(stmt_); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t Statement::columnInt64(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::columnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // Length after the text conversion, so embedded NULs survive.
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::columnOptionalText(int column) const {
  if (isNull(column)) return std::nullopt;
  return columnText(column);
}

std::optional<std::int64_t> Statement::columnOptionalInt64(int column) const {
  if (isNull(column)) return std::nullopt;
  return columnInt64(column);
}

std::optional<double> Statement::columnOptionalDouble(int column) const {
  if (isNull(column)) return std::nullopt;
  return columnDouble(column);
}

std::vector<std::byte> Statement::columnBlob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (data == nullptr || size <= 0) return {};
  const auto* bytes = static_cast<const std::byte*>(data);
  return std::vector<std::byte>(bytes, bytes + size);
}

std::string Statement::columnName(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

bool meansDamagedFile(int resultCode) noexcept {
  const int primary = resultCode & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// MARK: Connection

namespace {

sqlite3* openHandle(const std::string& name, int flags) {
  // SQLite's allocation statistics take one process-wide mutex per allocation: connections read
  // on several threads at once (the vector store's searches) would queue on it. Nothing reads them.
  static const int statisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)statisticsOff;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw SqliteError(SqliteErrorCode::open, rc, message);
  }
  sqlite3_extended_result_codes(db, 1);
  // Another reader of the file (a backup, the user's own sqlite3) holds a shared lock for a moment;
  // without a wait a save in that moment fails and the recording it describes goes unlisted.
  sqlite3_busy_timeout(db, 10'000);
  return db;
}

// The file's name as an SQLite URI ("file:" and the path, every byte outside the plain ones
// escaped), for the opens that take parameters.
std::string uriOf(const std::filesystem::path& path) {
  std::string uri = "file:";
  for (unsigned char c : path.string()) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                       c == '.' || c == '-' || c == '_' || c == '~';
    if (plain) {
      uri.push_back(static_cast<char>(c));
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

bool isMissingOrEmpty(const std::filesystem::path& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  return error || size == 0;
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path, Threading threading) {
  const std::string name = path.string();
  // URI and special names ("file:...", ":memory:") are SQLite's to interpret.
  const bool fileName = name.rfind("file:", 0) != 0 && name != ":memory:" && !name.empty();
  if (fileName) ensurePrivateFile(path);
  Connection connection(openHandle(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                             (threading == Threading::serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX)));
  if (fileName) connection.noteOpenFile(path);
  return connection;
}

namespace {

std::mutex openFilesMutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, int> openFiles;  // GUARDED_BY(openFilesMutex)

}  // namespace

void Connection::noteOpenFile(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return;
  file_ = FileIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
  std::lock_guard guard(openFilesMutex);
  ++openFiles[{file_->device, file_->inode}];
}

bool Connection::isOpenInThisProcess(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  std::lock_guard guard(openFilesMutex);
  return openFiles.contains({static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
}

Connection Connection::openReadOnly(const std::filesystem::path& path, Threading threading) {
  const int mutex = threading == Threading::serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX;
  Connection connection(openHandle(path.string(), SQLITE_OPEN_READONLY | mutex));
  connection.noteOpenFile(path);
  // SQLite finds whether the file keeps a log only at its first read: a library in log mode whose
  // log index can't be made (a read-only folder) is refused there, though nothing is left to read
  // beside the file when no log is.
  const int rc = sqlite3_exec(connection.db_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if ((rc & 0xff) != SQLITE_CANTOPEN || !isMissingOrEmpty(besideFile(path, "-wal")) ||
      std::filesystem::exists(besideFile(path, "-shm")))
    return connection;
  connection.close();
  // Immutable: SQLite takes no lock on it.
  return Connection(openHandle(uriOf(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | mutex));
}

std::filesystem::path Connection::besideFile(const std::filesystem::path& path, std::string_view suffix) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) resolved = path;
  return std::filesystem::path(resolved.string() + std::string(suffix));
}

Connection Connection::openFileAlone(const std::filesystem::path& path) {
  return Connection(openHandle(uriOf(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX));
}

Connection Connection::openInMemory() { return open(":memory:"); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      translator_(std::exchange(other.translator_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      file_(std::exchange(other.file_, std::nullopt)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    file_ = std::exchange(other.file_, std::nullopt);
    translator_ = std::exchange(other.translator_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
  }
  return *this;
}

void Connection::raise(const SqliteError& error, bool writes) const {
  if (translator_ != nullptr) translator_(error, writes, context_);
  throw error;
}

SqliteError Connection::errorOf(SqliteErrorCode code, int rc, const std::string& message) const {
  return SqliteError(code, rc, message, db_ != nullptr ? sqlite3_system_errno(db_) : 0);
}

void Connection::keepLogAtClose() { sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); }

namespace {

// Whether SQL text that could not even be prepared was meant to change the database.
bool isWritingStatement(std::string_view sql) {
  const auto start = sql.find_first_not_of(" \t\r\n(");
  if (start == std::string_view::npos) return false;
  std::string word;
  for (char c : sql.substr(start, 6)) word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
  return !(word.starts_with("SELECT") || word.starts_with("WITH") || word.starts_with("PRAGMA") ||
           word.starts_with("VALUES") || word.starts_with("EXPLAI"));
}

}  // namespace

Connection::~Connection() { close(); }

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = messageOf(db_, rc);
    sqlite3_finalize(stmt);
    raise(errorOf(SqliteErrorCode::prepare, rc, message), isWritingStatement(sql));
  }
  if (stmt == nullptr) raise(SqliteError(SqliteErrorCode::prepare, SQLITE_MISUSE, "Empty SQL statement"), false);
  return Statement(db_, stmt, translator_, context_);
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string.
  std::string text(sql);
  char* error = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error != nullptr ? error : messageOf(db_, rc);
    sqlite3_free(error);
    raise(errorOf(SqliteErrorCode::step, rc, message), isWritingStatement(sql));
  }
}

std::int64_t Connection::lastInsertRowId() const { return sqlite3_last_insert_rowid(db_); }

int Connection::changes() const { return sqlite3_changes(db_); }

bool Connection::tableExists(std::string_view table) {
  auto stmt = prepare("SELECT 1 FROM sqlite_master WHERE type IN ('table','view') AND name = ?1");
  stmt.bind(1, table);
  return stmt.step();
}

std::vector<std::string> Connection::columnNames(std::string_view table) {
  // A table name cannot be bound in a PRAGMA; the table-valued form takes it as an argument.
  auto stmt = prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  stmt.bind(1, table);
  std::vector<std::string> names;
  while (stmt.step()) names.push_back(stmt.columnText(0));
  return names;
}

void Connection::close() {
  if (db_ == nullptr) return;
  // close_v2 defers the real close until outstanding statements are finalized.
  sqlite3_close_v2(db_);
  db_ = nullptr;
  if (!file_) return;
  std::lock_guard guard(openFilesMutex);
  auto it = openFiles.find({file_->device, file_->inode});
  if (it != openFiles.end() && --it->second == 0) openFiles.erase(it);
  file_.reset();
}

// MARK: Transaction

namespace {
constexpr const char* kNestedSavepoint = "murmory_nested";
}  // namespace

Transaction::Transaction(Connection& connection)
    : connection_(connection), nested_(connection.isOpen() && !sqlite3_get_autocommit(connection.handle())) {
  connection_.exec(nested_ ? std::string("SAVEPOINT ") + kNestedSavepoint : std::string("BEGIN IMMEDIATE"));
}

Transaction::~Transaction() {
  if (done_) return;
  // A failed statement may already have rolled the transaction back; the destructor must not throw.
  if (connection_.isOpen() && !sqlite3_get_autocommit(connection_.handle())) {
    if (nested_) {
      const std::string undo =
          std::string("ROLLBACK TO ") + kNestedSavepoint + "; RELEASE " + kNestedSavepoint;
      sqlite3_exec(connection_.handle(), undo.c_str(), nullptr, nullptr, nullptr);
    } else {
      sqlite3_exec(connection_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
}

void Transaction::commit() {
  connection_.exec(nested_ ? std::string("RELEASE ") + kNestedSavepoint : std::string("COMMIT"));
  done_ = true;
}

// MARK: FTS

std::string quoteFtsToken(std::string_view token) {
  std::string quoted;
  quoted.reserve(token.size() + 2);
  quoted.push_back('"');
  for (char c : token) {
    // FTS5 reads its expression as a C string: a NUL would end it inside the quotes.
    if (c == '\0') continue;
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace murmory::platform::sqlite
