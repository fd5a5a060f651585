#include "Database/RecordingStore.h"
#include "Database/RecordingNoteStore.h"
#include "Database/Internal/NoteImageTextThread.h"
#include "Database/Internal/ReaderConnection.h"

#include <sqlite3.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "Database/RecordingNoteImageStorage.h"
#include "Database/Internal/LibraryLog.h"
#include "Database/Internal/SearchFunctions.h"
#include "Database/Internal/StemmedPrefixTokenizer.h"
#include "Database/RecordingSidecar.h"
#include "Database/VideoMuxActivity.h"
#include "Database/Internal/DatabaseLog.h"
#include "Platform/FileUtil.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"
#include "Platform/Unicode.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;

namespace {

std::string messageFor(DatabaseErrorCode code) {
  switch (code) {
    case DatabaseErrorCode::initializationFailed:
      return "The recordings database could not be opened.";
    case DatabaseErrorCode::insertFailed:
      return "The recordings database could not save the data.";
    case DatabaseErrorCode::queryFailed:
      return "The recordings database could not be read.";
    case DatabaseErrorCode::notFound:
      return "The recording could not be found.";
    case DatabaseErrorCode::invalidArgument:
      return "The recordings database refused an invalid value.";
    case DatabaseErrorCode::tookTooLong:
      return "Reading the recordings database took too long.";
  }
  return "The recordings database failed.";
}

// mm_contains(text, needles): true when `text` contains any of the needles (separated by U+001F),
// compared without regard to case or accents and without a locale.
void mmContains(sqlite3_context* context, int argc, sqlite3_value** argv) {
  if (argc != 2 || sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  const auto* textData = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const int textSize = sqlite3_value_bytes(argv[0]);
  const auto* needleData = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  const int needleSize = sqlite3_value_bytes(argv[1]);
  if (textData == nullptr || textSize <= 0 || needleData == nullptr) {
    sqlite3_result_int(context, 0);
    return;
  }
  try {
    const std::string text = platform::unicode::foldCaseAndDiacritics(std::string_view(textData, textSize));
    const std::string_view needles(needleData, needleSize);
    std::size_t start = 0;
    while (start <= needles.size()) {
      std::size_t end = needles.find('\x1F', start);
      if (end == std::string_view::npos) end = needles.size();
      std::string_view piece = needles.substr(start, end - start);
      if (!piece.empty()) {
        const std::string folded = platform::unicode::foldCaseAndDiacritics(piece);
        if (!folded.empty() && text.find(folded) != std::string::npos) {
          sqlite3_result_int(context, 1);
          return;
        }
      }
      start = end + 1;
    }
    sqlite3_result_int(context, 0);
  } catch (const std::exception& e) {
    sqlite3_result_error(context, e.what(), -1);
  }
}

}  // namespace

void registerSearchFunctions(platform::sqlite::Connection& db) {
  int rc = sqlite3_create_function_v2(db.handle(), "mm_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                      mmContains, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    throw platform::sqlite::SqliteError(platform::sqlite::SqliteErrorCode::other, rc, sqlite3_errmsg(db.handle()));
  }
  registerStemmedPrefixTokenizer(db);
  createSearchVocabularies(db);
}

DatabaseError::DatabaseError(DatabaseErrorCode code) : TypedError(code, messageFor(code)) {}

DatabaseError::DatabaseError(DatabaseErrorCode code, std::string detail, int sqliteResultCode, int systemErrno)
    : TypedError(code, messageFor(code)),
      detail_(std::move(detail)),
      sqliteResultCode_(sqliteResultCode),
      systemErrno_(systemErrno) {}

bool DatabaseError::foundDamage() const noexcept {
  const int primary = sqliteResultCode_ & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

std::string DatabaseError::logDetail() const {
  return sqliteResultCode_ != 0 ? fmt::format("SQLite {}: {}", sqliteResultCode_, sqlite3_errstr(sqliteResultCode_))
                                : std::string();
}

namespace {

[[noreturn]] void throwDatabaseError(const platform::sqlite::SqliteError& error, bool writes) {
  // Only a reader's progress handler interrupts a statement of the library's connections.
  const bool stopped = (error.resultCode() & 0xFF) == SQLITE_INTERRUPT;
  throw DatabaseError(stopped  ? DatabaseErrorCode::tookTooLong
                      : writes ? DatabaseErrorCode::insertFailed
                               : DatabaseErrorCode::queryFailed,
                      error.what(), error.resultCode(), error.systemErrno());
}

bool onReadOnlyDisk(const fs::path& folder) {
  struct statvfs disk {};
  return ::statvfs(folder.c_str(), &disk) == 0 && (disk.f_flag & ST_RDONLY) != 0;
}

// How many virtual machine steps a read runs between looks at its deadline: a look costs a clock
// read, a few microseconds of reading pass between two.
constexpr int readProgressSteps = 1000;

// Readers and the writer apart: with a write-ahead log a search, a listing, a backup or the user's
// own sqlite3 reading the library never holds up a save (a rollback journal makes every commit wait
// for its readers to finish). The mode is kept in the file, so it is set once; where the file
// system cannot keep the log's shared memory the library keeps its rollback journal and works on.
bool useWriteAheadLog(platform::sqlite::Connection& db) {
  try {
    auto stmt = db.prepare("PRAGMA journal_mode = WAL");
    const std::string mode = stmt.step() ? stmt.columnText(0) : std::string();
    if (mode == "wal") return true;
    databaseLog().notice("The library keeps its {} journal: reading it may hold up saves", pub(mode));
  } catch (const std::exception& e) {
    databaseLog().error("The library could not start its write-ahead log: {}", platform::failure(e));
  }
  return false;
}

}  // namespace

namespace {

struct SharedManager {
  std::mutex mutex;
  std::shared_ptr<DatabaseManager> instance;
};

SharedManager& sharedManager() {
  // The log first, so that it outlives the manager: the close at a command's exit logs.
  databaseLog();
  static SharedManager shared;
  return shared;
}

// The folder an older build kept the library in; the first open moves it into place.
fs::path legacyFolderOf(const fs::path& productFolder) { return productFolder.parent_path() / "Nimbra"; }

}  // namespace

// Installed on every connection of the manager: the one place where SQLite's errors become the
// library's. `core` is the manager's on its own connection, none on the readers'.
void DatabaseCore::translateError(const platform::sqlite::SqliteError& error, bool writes, void* core) {
  if (writes && core != nullptr) static_cast<DatabaseCore*>(core)->noteRefusedSave(error);
  throwDatabaseError(error, writes);
}

const std::vector<SaveRefusal::Meaning>& SaveRefusal::meanings() {
  static const std::vector<Meaning> table = {
      {Cause::diskFull, {ENOSPC, EDQUOT}, "the disk of {folder} is full",
       "free some space on that disk: Murmory saves again as soon as there is room"},
      {Cause::readOnlyDisk, {EROFS}, "the disk of {folder} is a read-only file system",
       "mount that disk for writing (or move {folder} to a disk that takes writes) and start Murmory again"},
      {Cause::notWritable, {EACCES, EPERM}, "{folder} or the library's files in it can't be written by you",
       "make {folder} and the files in it yours and writable, then start Murmory again"},
  };
  return table;
}

const SaveRefusal::Meaning& SaveRefusal::meaning(Cause cause) {
  for (const auto& entry : meanings())
    if (entry.cause == cause) return entry;
  return meanings().front();
}

std::optional<SaveRefusal::Cause> SaveRefusal::causeOfErrno(int systemErrno) {
  for (const auto& entry : meanings())
    if (std::find(entry.errnos.begin(), entry.errnos.end(), systemErrno) != entry.errnos.end()) return entry.cause;
  return std::nullopt;
}

namespace {
std::string withFolder(std::string_view text, const fs::path& folder) {
  std::string result(text);
  const std::string mark = "{folder}";
  for (std::size_t at = 0; (at = result.find(mark, at)) != std::string::npos;) {
    result.replace(at, mark.size(), folder.string());
    at += folder.string().size();
  }
  return result;
}
}  // namespace

std::string SaveRefusal::wordsFor(Cause cause, const fs::path& folder) { return withFolder(meaning(cause).words, folder); }
std::string SaveRefusal::fixFor(Cause cause, const fs::path& folder) { return withFolder(meaning(cause).fix, folder); }

std::optional<SaveRefusal::Cause> SaveRefusal::causeOf(int sqliteResultCode, int systemErrno, const fs::path& folder) {
  const int primary = sqliteResultCode & 0xff;
  // The errno is the failed file operation's only where SQLite failed one.
  const bool fileOperation = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL;
  const auto fromErrno = fileOperation ? causeOfErrno(systemErrno) : std::nullopt;
  if (primary == SQLITE_FULL || fromErrno == Cause::diskFull) return Cause::diskFull;
  if (fromErrno == Cause::readOnlyDisk) return Cause::readOnlyDisk;
  // A library moved or removed while open refuses writes too, for no want of rights; and one
  // whose log can't be opened may have been removed or be unreadable as much as unwritable.
  const bool refused = (primary == SQLITE_READONLY && sqliteResultCode != SQLITE_READONLY_DBMOVED) || primary == SQLITE_PERM ||
                       fromErrno == Cause::notWritable;
  if (onReadOnlyDisk(folder) && (refused || primary == SQLITE_CANTOPEN)) return Cause::readOnlyDisk;
  if (!refused) return std::nullopt;
  return Cause::notWritable;
}

std::optional<SaveRefusal::Cause> SaveRefusal::unwritable(const fs::path& file) {
  fs::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  if (onReadOnlyDisk(folder)) return Cause::readOnlyDisk;
  for (const fs::path& path : {file, folder}) {
    if (::access(path.c_str(), W_OK) == 0) continue;
    // A full disk does not stop access(): only rights and read-only disks answer here.
    if (const auto cause = causeOfErrno(errno); cause && cause != Cause::diskFull) return cause;
  }
  return std::nullopt;
}

std::optional<SaveRefusal> DatabaseCore::saveRefusal() const {
  std::lock_guard guard(saveMutex_);
  return saveRefusal_;
}

void DatabaseCore::setSaveObserver(std::function<void(const std::optional<SaveRefusal>&)> observer) {
  std::lock_guard guard(saveMutex_);
  saveObserver_ = std::move(observer);
}

void DatabaseCore::noteRefusedSave(const platform::sqlite::SqliteError& error) {
  // The manager's own marks and checks are no saves; a library opened for reading refuses all.
  if (ownWrite_ || readsOnly_) return;
  const auto cause = SaveRefusal::causeOf(error.resultCode(), error.systemErrno(), databasePath_.parent_path());
  if (!cause) return;
  std::lock_guard guard(saveMutex_);
  if (saveRefusal_ && saveRefusal_->cause == *cause) return;
  saveRefusal_ = SaveRefusal{*cause, error.what()};
  savesRefused_ = true;
  saveStateChanged_ = true;
}

void DatabaseCore::noteSaveWentThrough() {
  if (!savesRefused_.load(std::memory_order_relaxed)) return;
  std::lock_guard guard(saveMutex_);
  saveRefusal_.reset();
  savesRefused_ = false;
  saveStateChanged_ = true;
}

void DatabaseCore::tellSaveObserver() const {
  std::lock_guard call(saveObserverCallMutex_);
  std::function<void(const std::optional<SaveRefusal>&)> observer;
  std::optional<SaveRefusal> state;
  {
    std::lock_guard guard(saveMutex_);
    observer = saveObserver_;
    state = saveRefusal_;
  }
  if (!observer) return;
  try {
    observer(state);
  } catch (const std::exception& e) {
    databaseLog().error("The observer of the library's saves failed: {}", platform::failure(e));
  }
}

DatabaseCore::Held::~Held() {
  if (lock_.owns_lock()) lock_.unlock();
  if (core_->saveStateChanged_.load(std::memory_order_acquire) && core_->saveStateChanged_.exchange(false))
    core_->tellSaveObserver();
}

namespace {

// One change that changes nothing, written and committed as a save is.
void rewriteUserVersion(platform::sqlite::Connection& db) {
  platform::sqlite::Transaction check(db);
  std::int64_t version = 0;
  {
    auto read = db.prepare("PRAGMA user_version");
    if (read.step()) version = read.columnInt64(0);
  }
  // Prepared, so that its failure is known for a write's.
  db.prepare("PRAGMA user_version = " + std::to_string(version)).run();
  check.commit();
}

}  // namespace

bool DatabaseCore::isClosed() const {
  std::lock_guard readers(readersMutex_);
  return closed_;
}

void DatabaseCore::checkTakesSaves() {
  auto held = lock();
  Connection& db = connection(held);
  checkingSaves_ = true;
  try {
    rewriteUserVersion(db);
  } catch (...) {
    checkingSaves_ = false;
    throw;
  }
  checkingSaves_ = false;
}

void DatabaseCore::checkFileTakesSaves(const fs::path& file) {
  std::error_code error;
  if (!fs::exists(file, error)) return;
  try {
    // The check's connection may be the last one open: its close would fold a log that a killed
    // run left and remove it, so that the next launch could not tell that log from a lost one.
    // An empty log is no log to keep (a read-only connection leaves one where none was).
    const bool logThere = fs::file_size(Connection::besideFile(file, "-wal"), error) > 0 && !error;
    auto library = Connection::open(file);
    if (logThere) library.keepLogAtClose();
    rewriteUserVersion(library);
  } catch (const platform::sqlite::SqliteError& e) {
    throwDatabaseError(e, true);
  }
}

bool DatabaseManager::defaultLibraryExists() {
  std::error_code ignored;
  return fs::exists(defaultLibraryFolder() / defaultPath().filename(), ignored);
}

fs::path DatabaseManager::defaultLibraryFolder() {
  std::error_code ignored;
  const fs::path productFolder = defaultPath().parent_path();
  const fs::path legacyFolder = legacyFolderOf(productFolder);
  return !fs::exists(productFolder, ignored) && fs::exists(legacyFolder, ignored) ? legacyFolder : productFolder;
}

std::shared_ptr<DatabaseManager> DatabaseManager::shared() {
  // Callers that arrive while the first open runs wait here and receive its instance; a failed
  // open stores nothing, so the next call opens again.
  auto& shared = sharedManager();
  std::lock_guard<std::mutex> guard(shared.mutex);
  if (!shared.instance) shared.instance = std::make_shared<DatabaseManager>();
  return shared.instance;
}

void DatabaseManager::resetSharedForTesting() {
  std::shared_ptr<DatabaseManager> dropped;
  auto& shared = sharedManager();
  std::lock_guard<std::mutex> guard(shared.mutex);
  dropped = std::move(shared.instance);
}

void DatabaseManager::closeShared() noexcept {
  std::shared_ptr<DatabaseManager> open;
  {
    auto& shared = sharedManager();
    std::lock_guard<std::mutex> guard(shared.mutex);
    // Kept in place, closed: a late caller gets the closed library's error instead of a new open.
    open = shared.instance;
  }
  if (open) open->close();
}

fs::path DatabaseManager::defaultPath() { return platform::paths::applicationSupport() / "larkwell.db"; }

DatabaseManager::DatabaseManager(std::optional<fs::path> databasePath, const LibraryMaintenanceConfiguration& maintenance)
    : DatabaseCore(std::move(databasePath), maintenance) {}

DatabaseManager::DatabaseManager(std::optional<fs::path> databasePath, Access access)
    : DatabaseCore(std::move(databasePath), LibraryMaintenanceConfiguration::standard, access) {}

std::shared_ptr<DatabaseManager> DatabaseManager::openForReading(std::optional<fs::path> databasePath) {
  return std::shared_ptr<DatabaseManager>(new DatabaseManager(std::move(databasePath), Access::reading));
}

void DatabaseCore::openForReadingOnly() {
  readsOnly_ = true;
  db_ = std::make_unique<Connection>(Connection::openReadOnly(databasePath_, Connection::Threading::heldByOwner));
  db_->setErrorTranslator(translateError, this);
  registerSearchFunctions(*db_);
  db_->exec("PRAGMA cache_size = -32768");
  // The open reads nothing: a file that is no library fails here rather than at the first read.
  db_->exec("SELECT count(*) FROM sqlite_master");
}

DatabaseCore::DatabaseCore(std::optional<fs::path> databasePath, const LibraryMaintenanceConfiguration& maintenance,
                           Access access)
    : maintenanceConfiguration_(maintenance), noteImagesRoot_(RecordingNoteImageStorage::root()) {
  std::error_code ignored;
  if (access == Access::reading) {
    // Read where it is: an older build's folder is not moved, nothing is made or tightened.
    databasePath_ = databasePath.value_or(DatabaseManager::defaultPath());
    const fs::path legacy = legacyFolderOf(databasePath_.parent_path()) / databasePath_.filename();
    if (!databasePath && !fs::exists(databasePath_, ignored) && fs::exists(legacy, ignored)) databasePath_ = legacy;
    noteImagesRoot_ = databasePath_.parent_path();
    databaseLog().info("Opening the database for reading at: {}", databasePath_.string());
    try {
      openForReadingOnly();
    } catch (const std::exception& e) {
      databaseLog().error("The database could not be opened for reading: {}", platform::failure(e));
      db_.reset();
      throw DatabaseError(DatabaseErrorCode::initializationFailed);
    }
    return;
  }
  if (databasePath) {
    databasePath_ = *databasePath;
  } else {
    const fs::path productFolder = platform::paths::applicationSupport();
    if (const fs::path found = DatabaseManager::defaultLibraryFolder(); found != productFolder) {
      fs::rename(found, productFolder, ignored);
    }
    databasePath_ = DatabaseManager::defaultPath();
  }
  fs::path folder = databasePath_.parent_path();
  if (folder.empty()) folder = fs::current_path(ignored);
  if (databasePath) {
    fs::create_directories(folder, ignored);
  } else {
    try {
      // The library holds every transcript and what was on screen: its folder is the user's alone.
      if (platform::makePrivateFolder(folder, platform::LooseFolder::tighten)) {
        databaseLog().notice("The data folder was open to other users; it is now private");
      }
    } catch (const platform::FileError& e) {
      databaseLog().error("The data folder could not be made private: {}", platform::failure(e));
    }
  }
  noteImagesRoot_ = folder;
  if (!databasePath) RecordingNoteImageStorage::removeStaleStagedFiles(std::chrono::system_clock::now());

  databaseLog().info("Initializing database at: {}", databasePath_.string());
  // Looked at before the open, which recovers the log, folds it, or makes a new empty one when the
  // old one is gone.
  const FoundOnDisk found = sharesOneConnection() ? FoundOnDisk{} : FoundOnDisk::look(databasePath_);
  try {
    // Every use of the connection and its statements holds mutex_ (connection() asks for the proof),
    // so SQLite's own mutex, taken in each of the thousands of calls a search makes, is left out.
    db_ = std::make_unique<Connection>(Connection::open(databasePath_, Connection::Threading::heldByOwner));
    // SQLite opens a file it may not write read-only, and refuses only the writes.
    if (sqlite3_db_readonly(db_->handle(), "main") == 1) throw std::runtime_error("the library file can't be written");
    db_->setErrorTranslator(translateError, this);
    registerSearchFunctions(*db_);
    const bool writeAheadLog = !sharesOneConnection() && useWriteAheadLog(*db_);
    // The library searches read the full-text indexes and the rows behind their best matches
    // together; a page cache that holds both keeps them from reading the same pages again.
    db_->exec("PRAGMA cache_size = -32768");
    {
      // One transaction: one sync to disk instead of one per statement, and a failed open leaves
      // the file as it found it.
      platform::sqlite::Transaction schema(*db_);
      createTables(*db_);
      migrateSchema(*db_);
      schema.commit();
    }
    finishInterruptedFileMoves();
    rebuildSearchIndexesFoundDamaged();
    if (writeAheadLog) startMaintenance(found);
  } catch (const std::exception& e) {
    stopMaintenance();
    db_.reset();
    // A library that can't be written (a read-only disk: after an orderly quit no log is beside
    // it, and SQLite opens a library in log mode for writing only where it can make one) is read,
    // and takes no saves.
    const auto cause = fs::exists(databasePath_, ignored) ? SaveRefusal::unwritable(databasePath_) : std::nullopt;
    if (!cause) {
      databaseLog().error("Database initialization failed: {}", platform::failure(e));
      throw DatabaseError(DatabaseErrorCode::initializationFailed);
    }
    try {
      openForReadingOnly();
    } catch (const std::exception& again) {
      databaseLog().error("Database initialization failed: {}; opened for reading: {}", platform::failure(e),
                          platform::failure(again));
      db_.reset();
      throw DatabaseError(DatabaseErrorCode::initializationFailed);
    }
    saveRefusal_ = SaveRefusal{*cause, e.what()};
    savesRefused_ = true;
    databaseLog().error("The library can't be written ({}); it is opened for reading and takes no saves",
                        platform::failure(e));
  }
}

DatabaseCore::~DatabaseCore() {
  stopNoteImageTextReadings();
  // The library file is left whole and marked closed, as at a quit.
  close();
}

fs::path DatabaseCore::databasePath() const { return databasePath_; }

fs::path DatabaseCore::noteImagesRoot() const {
  auto held = lock();
  return noteImagesRoot_;
}

void DatabaseCore::setReadHookForTesting(std::function<void()> hook) {
  std::lock_guard readers(readersMutex_);
  readHook_ = std::move(hook);
}

void DatabaseCore::readForTesting(const std::function<void(Connection&)>& read) {
  auto lease = reader();
  read(lease.connection());
}

bool DatabaseCore::sharesOneConnection() const {
  const std::string name = databasePath_.string();
  return name == ":memory:" || name.starts_with("file:");
}

DatabaseCore::Reader DatabaseCore::reader() {
  if (sharesOneConnection()) {
    auto held = std::unique_ptr<Held>(new Held(*this));
    Connection& db = connection(*held);
    if (!sharedReader_) sharedReader_ = std::make_unique<ReaderConnection>();
    sharedReader_->connection = &db;
    return Reader(*this, nullptr, std::move(held), *sharedReader_);
  }
  auto pooled = takeReaderConnection(true);
  ReaderConnection& reader = *pooled;
  return Reader(*this, std::move(pooled), nullptr, reader);
}

std::unique_ptr<DatabaseCore::Reader> DatabaseCore::readerIfFree() {
  if (sharesOneConnection()) return nullptr;
  auto pooled = takeReaderConnection(false);
  if (!pooled) return nullptr;
  ReaderConnection& reader = *pooled;
  return std::unique_ptr<Reader>(new Reader(*this, std::move(pooled), nullptr, reader));
}

std::shared_ptr<DatabaseManager::Connection> DatabaseCore::spareReaderConnection() {
  std::shared_ptr<Reader> lease = readerIfFree();
  if (!lease) return nullptr;
  return std::shared_ptr<Connection>(lease, &lease->connection());
}

std::unique_ptr<DatabaseCore::ReaderConnection> DatabaseCore::takeReaderConnection(bool wait) {
  std::unique_lock readers(readersMutex_);
  const auto free = [this] { return closed_ || !idleReaders_.empty() || openReaders_ < maxReaders; };
  if (wait) {
    readerReturned_.wait(readers, free);
  } else if (!free()) {
    return nullptr;
  }
  // A closed database refuses reads as it refuses everything else.
  if (closed_) throw DatabaseError(DatabaseErrorCode::initializationFailed);
  if (!idleReaders_.empty()) {
    auto pooled = std::move(idleReaders_.back());
    idleReaders_.pop_back();
    return pooled;
  }
  ++openReaders_;
  readers.unlock();
  auto giveBack = [this] {
    {
      std::lock_guard again(readersMutex_);
      --openReaders_;
    }
    readerReturned_.notify_one();
  };
  try {
    auto pooled = std::make_unique<ReaderConnection>();
    pooled->owned = std::make_unique<Connection>(readsOnly_ ? Connection::openReadOnly(databasePath_, Connection::Threading::heldByOwner)
                                                            : Connection::open(databasePath_, Connection::Threading::heldByOwner));
    pooled->connection = pooled->owned.get();
    Connection& db = *pooled->connection;
    db.setErrorTranslator(translateError);
    registerSearchFunctions(db);
    db.exec(maintenanceConfiguration_.readerSettings());
    pooled->longestRead = maintenanceConfiguration_.longestRead;
    sqlite3_progress_handler(db.handle(), readProgressSteps, &ReaderConnection::stopOverdueRead, pooled.get());
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, &ReaderConnection::startStatement, pooled.get());
    return pooled;
  } catch (const platform::sqlite::SqliteError& e) {
    giveBack();
    throwDatabaseError(e, false);
  } catch (...) {
    giveBack();
    throw;
  }
}

int DatabaseCore::ReaderConnection::stopOverdueRead(void* context) {
  auto* reader = static_cast<ReaderConnection*>(context);
  if (std::chrono::steady_clock::now() <= reader->readDeadline) return 0;
  if (!reader->stoppedOverdueRead) {
    reader->stoppedOverdueRead = true;
    databaseLog().notice("A statement reading the library ran longer than {} ms and was stopped, so that its log can be folded",
                         pub(reader->longestRead.count()));
  }
  return 1;
}

int DatabaseCore::ReaderConnection::startStatement(unsigned type, void* context, void* statement, void*) {
  auto* reader = static_cast<ReaderConnection*>(context);
  if (type != SQLITE_TRACE_STMT || !reader->leased) return 0;
  auto* started = static_cast<sqlite3_stmt*>(statement);
  sqlite3* db = sqlite3_db_handle(started);
  for (sqlite3_stmt* other = sqlite3_next_stmt(db, nullptr); other != nullptr; other = sqlite3_next_stmt(db, other)) {
    if (other != started && sqlite3_stmt_busy(other)) return 0;
  }
  reader->readDeadline = std::chrono::steady_clock::now() + reader->longestRead;
  return 0;
}

DatabaseCore::Reader::Reader(DatabaseCore& manager, std::unique_ptr<ReaderConnection> pooled,
                                std::unique_ptr<Held> held, ReaderConnection& reader)
    : manager_(manager), pooled_(std::move(pooled)), held_(std::move(held)), reader_(&reader) {
  if (pooled_) {
    pooled_->leased = true;
    pooled_->stoppedOverdueRead = false;
  }
  std::function<void()> hook;
  {
    std::lock_guard readers(manager_.readersMutex_);
    hook = manager_.readHook_;
  }
  if (hook) hook();
}

DatabaseCore::Reader::~Reader() {
  if (!pooled_) return;
  pooled_->leased = false;
  pooled_->readDeadline = std::chrono::steady_clock::time_point::max();
  pooled_->handedBack = std::chrono::steady_clock::now();
  std::unique_ptr<ReaderConnection> closing;
  {
    std::lock_guard readers(manager_.readersMutex_);
    if (manager_.closed_ || manager_.idleReaders_.size() >= manager_.maintenanceConfiguration_.idleReaders) {
      // Handed back after close(), or beyond the readers kept idle: the connection goes now,
      // outside the lock.
      closing = std::move(pooled_);
      --manager_.openReaders_;
    } else {
      manager_.idleReaders_.push_back(std::move(pooled_));
    }
  }
  manager_.readerReturned_.notify_all();
  if (closing) {
    closing.reset();
    manager_.readerClosedAtHandBack();
  }
}

DatabaseManager::Connection& DatabaseCore::Reader::connection() { return *reader_->connection; }

platform::sqlite::Statement& DatabaseCore::Reader::statement(std::string_view sql) {
  auto found = reader_->statements.find(sql);
  if (found == reader_->statements.end()) {
    found = reader_->statements.emplace(std::string(sql), reader_->connection->prepare(sql)).first;
  }
  return found->second;
}

DatabaseManager::Connection& DatabaseCore::connection(const Held& held) {
  if (held.lock_.mutex() != &mutex_) throw std::logic_error("The connection was asked for under another manager's lock");
  if (!db_ || !db_->isOpen()) throw DatabaseError(DatabaseErrorCode::initializationFailed);
  return *db_;
}

void DatabaseCore::executeOptional(Connection& db, std::string_view sql, std::string_view purpose) {
  try {
    db.exec(sql);
  } catch (const std::exception& e) {
    databaseLog().error("Couldn't {}: {}", pub(purpose), platform::failure(e));
  }
}

}  // namespace murmory::db

namespace murmory::db {

void DatabaseCore::removeSidecarAfterDelete(const fs::path& audioFile) {
  try {
    RecordingSidecar::remove(audioFile);
  } catch (const std::exception&) {
    // No sidecar, or one that cannot be removed: the recording is gone either way.
  }
}

bool DatabaseCore::isVideoBeingMuxed(const fs::path& videoFile) {
  return VideoMuxActivity::shared().isMuxing(videoFile);
}

}  // namespace murmory::db
