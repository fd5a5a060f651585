// The library's background upkeep: folding the write-ahead log into the library file off the save
// path, cutting the log back, closing idle readers, the marks that let an open tell the log the
// last run left from one lost since, and the orderly close that leaves the library file whole on
// its own.
#include <fcntl.h>
#include <malloc.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "Database/DatabaseCore.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/IndexMergeSchedule.h"
#include "Database/Internal/LibraryLog.h"
#include "Database/Internal/LibraryUpkeep.h"
#include "Database/Internal/LogFiles.h"
#include "Database/Internal/ReaderConnection.h"
#include "Platform/Logger.h"
#include "Platform/Sqlite.h"

namespace murmory::db {

namespace fs = std::filesystem;
using platform::pub;
using Clock = std::chrono::steady_clock;

const LibraryMaintenanceConfiguration LibraryMaintenanceConfiguration::standard{};

std::string LibraryMaintenanceConfiguration::readerSettings() const {
  return "PRAGMA query_only = 1; PRAGMA cache_size = -" + std::to_string(readerCacheKiB) +
         "; PRAGMA mmap_size = " + std::to_string(readerMapBytes);
}

struct DatabaseCore::Maintenance {
  explicit Maintenance(DatabaseCore& core) : core(core) {}
  DatabaseCore& core;
  std::mutex mutex;
  std::condition_variable_any wake;
  // What the writer's commits told: how many there were (and of them the saves, the commits that
  // are not the manager's own marks and checks), when the oldest not yet folded and the latest
  // were made, and how many pages the log held after the latest.
  std::uint64_t commits = 0;                  // REQUIRES: mutex held
  std::uint64_t saves = 0;                    // REQUIRES: mutex held
  std::optional<Clock::time_point> unfolded;  // REQUIRES: mutex held
  Clock::time_point lastCommit;               // REQUIRES: mutex held
  int logPages = 0;                           // REQUIRES: mutex held
  bool trimDue = false;                       // REQUIRES: mutex held
  // The full-text indexes whose merges this thread makes, and when it makes them.
  std::vector<std::string> indexes;
  std::optional<IndexMergeSchedule> merges;   // REQUIRES: mutex held
  bool merging = false;                       // a merge step's own commit is under way; REQUIRES: mutex held
  // The check of the indexes at open reads them a batch at a time: a merge between two batches
  // could read a zeroed block it has not reached yet into a new segment that looks whole, and the
  // damage would be lost for good. The merges wait for it to end; the saves and the folds do not.
  bool indexesChecking = false;               // REQUIRES: mutex held
  bool mergesHeldTold = false;                // REQUIRES: mutex held
  // After a fold that failed: not tried again before then, each failure doubling the wait.
  std::optional<Clock::time_point> retryAt;   // REQUIRES: mutex held
  std::chrono::milliseconds retryDelay{0};    // the maintenance thread's own
  std::function<void(MaintenanceEvent)> hook;  // REQUIRES: mutex held
  std::condition_variable_any hookSet;          // a test's check waits on it for its hook
  // The thread's own connection: the checkpoints run on it, never on the writer's, so that they
  // take neither the manager's lock nor a save's time.
  std::unique_ptr<Connection> connection;
  // The saves the marks were last written after: a fold of only the marks' own commit writes none.
  std::uint64_t markedSaves = 0;          // the maintenance thread's own
  // The failure of a fold last logged, so that one that repeats is logged once.
  std::optional<std::string> failureLogged;  // the maintenance thread's own
  std::jthread thread;

  // The writer's commit hook (sqlite3_wal_hook), in place of SQLite's automatic checkpoint, which
  // would fold the log inside the commit that crosses its size. Runs on the saving thread with
  // the manager's lock held: it only notes the commit.
  static int onCommit(void* context, sqlite3*, const char*, int pages) {
    auto* self = static_cast<Maintenance*>(context);
    bool save = !self->core.ownWrite_ && !self->core.checkingSaves_;
    {
      std::lock_guard guard(self->mutex);
      const auto now = Clock::now();
      ++self->commits;
      // A merge step's own commit is no save, and makes no merge due.
      if (self->merging) save = false;
      else if (self->merges) self->merges->saved(now);
      if (save) ++self->saves;
      if (!self->unfolded) self->unfolded = now;
      self->lastCommit = now;
      self->logPages = pages;
    }
    if (save) self->core.noteSaveWentThrough();
    self->wake.notify_one();
    return SQLITE_OK;
  }

  // When the commits noted are due to be folded; max when none waits. REQUIRES: mutex held
  Clock::time_point foldDue(const LibraryMaintenanceConfiguration& c) const {
    if (!unfolded) return Clock::time_point::max();
    const auto due = logPages >= c.foldAtPages ? Clock::time_point::min()
                                               : std::min(lastCommit + c.quietAfterCommit, *unfolded + c.longestUnfolded);
    return retryAt ? std::max(due, *retryAt) : due;
  }

  // Logs a fold's failure unless the same cause was logged last. The cause (SQLite's result code and
  // its fixed meaning) is public; the failure's own words, which can name the library's path, are not.
  void foldFailed(const std::string& cause, const std::string& words) {
    if (failureLogged == cause) return;
    failureLogged = cause;
    databaseLog().error(
        "The library's log could not be folded into the library file: {} ({}). The log keeps what it holds; the fold is "
        "tried again, less often while it fails",
        pub(cause), words);
  }
};

namespace {

fs::path logFileOf(const fs::path& library) { return platform::sqlite::Connection::besideFile(library, "-wal"); }

// The marks written after a whole fold, in one statement.
void writeFoldMarks(platform::sqlite::Connection& db, std::uint64_t salt, std::int64_t frames) {
  db.prepare("INSERT OR REPLACE INTO library_upkeep (name, value) VALUES (?, ?), (?, ?)")
      .bindAll(upkeep::logSaltAtFold, static_cast<std::int64_t>(salt), upkeep::logFramesAtFold, frames)
      .run();
}

std::string sqliteFailure(int rc) { return fmt::format("SQLite {}: {}", rc, sqlite3_errstr(rc)); }

// A failure's cause as a log line may show it: SQLite's result code and its meaning where SQLite
// failed, else what platform::failure shows of it (its type and code).
std::string causeOf(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const DatabaseError*>(&e); ours && ours->sqliteResultCode() != 0)
    return sqliteFailure(ours->sqliteResultCode());
  if (const auto* sqlite = dynamic_cast<const platform::sqlite::SqliteError*>(&e); sqlite && sqlite->resultCode() != 0)
    return sqliteFailure(sqlite->resultCode());
  return platform::failure(e).text;
}

}  // namespace

namespace librarylog {

bool LogOnDisk::continues(std::uint64_t recorded, std::int64_t recordedFrames) const {
  if (!salt) return false;
  if (*salt == recorded) return frames >= recordedFrames;
  // Each new start adds one to the first salt, which may wrap.
  const auto started = static_cast<std::uint32_t>(*salt >> 32) - static_cast<std::uint32_t>(recorded >> 32);
  return static_cast<std::int32_t>(started) > 0;
}

}  // namespace librarylog

DatabaseCore::FoundOnDisk DatabaseCore::FoundOnDisk::look(const fs::path& library) {
  FoundOnDisk found;
  const librarylog::LogFiles files(library);
  found.inUse = files.inUse();
  if (found.inUse) return found;
  found.log = files.log();
  found.logIndex = files.indexExists();
  if (found.logIndex) found.index = files.index();
  std::error_code error;
  if (fs::file_size(library, error) == 0 || error) return found;
  try {
    auto alone = Connection::openFileAlone(library);
    if (!alone.tableExists("library_upkeep")) return found;
    librarylog::Marks marks;
    marks.open = upkeep::value(alone, upkeep::libraryOpen).value_or(0);
    marks.logSalt = static_cast<std::uint64_t>(upkeep::value(alone, upkeep::logSaltAtFold).value_or(0));
    marks.logFrames = upkeep::value(alone, upkeep::logFramesAtFold).value_or(0);
    found.fileAlone = marks;
  } catch (const std::exception&) {
    // A file that can't be read alone is the open's to judge.
  }
  return found;
}

LibraryLogFinding DatabaseCore::FoundOnDisk::judge(std::int64_t openSeen) const {
  if (inUse) return LibraryLogFinding::whole;
  const bool fileAloneOpen = fileAlone && fileAlone->open != 0;
  if (openSeen == 0) {
    // Closed in order. A log left with frames its index says are not folded in is one the
    // close's fold did not finish: the file alone then may say anything, a fold that failed
    // midway having written part of its pages. Without the index, the file alone tells.
    if (index && log.salt && index->salt == *log.salt)
      return log.frames > 0 && index->folded < index->frames ? LibraryLogFinding::unfoldedAtQuit : LibraryLogFinding::whole;
    return fileAloneOpen && log.frames > 0 ? LibraryLogFinding::unfoldedAtQuit : LibraryLogFinding::whole;
  }
  if (!log.exists || log.bytes == 0) return logIndex && !log.exists ? LibraryLogFinding::removed : LibraryLogFinding::missing;
  if (!log.salt) return LibraryLogFinding::replaced;
  // The file alone knows the log of its last whole fold only while it says the library is open.
  if (fileAloneOpen && fileAlone->logSalt != 0 && !log.continues(fileAlone->logSalt, fileAlone->logFrames))
    return LibraryLogFinding::replaced;
  return LibraryLogFinding::whole;
}

void DatabaseCore::startMaintenance(const FoundOnDisk& found) {
  executeOptional(*db_, "PRAGMA journal_size_limit = " + std::to_string(maintenanceConfiguration_.logSizeLimit),
                  "limit the size of the library's log");
  // A commit appends to the log without waiting for the disk: each save waited for its own sync,
  // which a disk busy with other work stretched to tens of milliseconds, and a merge step's pages
  // before a save's made it longer still. A killed or crashed process loses nothing (the log is in
  // the system's file cache); the folds, which sync the log before they copy it and the library file
  // after, come within `longestUnfolded` of a commit, and a power cut can take only what came since.
  executeOptional(*db_, "PRAGMA synchronous = NORMAL", "let the library's commits leave their sync to its folds");
  judgeLogAtOpen(found);
  // What an earlier run left in the log goes into the library file now, then the marks of this
  // open, which the next fold carries there too.
  const int logFrames = foldLogAtOpen();
  markOpen(logFrames);
  startMaintenanceThread();
}

void DatabaseCore::judgeLogAtOpen(const FoundOnDisk& found) {
  Connection& db = *db_;  // at open: the manager is not shared yet
  try {
    logFinding_ = found.judge(upkeep::value(db, upkeep::libraryOpen).value_or(0));
  } catch (const std::exception& e) {
    databaseLog().error("Couldn't read what the library marks of its last run: {}", platform::failure(e));
  }
  switch (logFinding_) {
    case LibraryLogFinding::whole: break;
    case LibraryLogFinding::missing:
      databaseLog().error(
          "The library was left open by a run that did not close it, and its log (the -wal file beside it) is gone or "
          "empty: another program's orderly close folds it in, losing nothing; if it was removed, what that run saved "
          "last is missing");
      break;
    case LibraryLogFinding::removed:
      databaseLog().error(
          "The library was left open by a run that did not close it, and its log (the -wal file beside it) was removed: "
          "what that run saved last is missing");
      break;
    case LibraryLogFinding::replaced:
      databaseLog().error(
          "The library was left open by a run that did not close it, and its log (the -wal file beside it) is not the "
          "one that run left, or holds less of it: what that run saved last is missing");
      break;
    case LibraryLogFinding::unfoldedAtQuit:
      databaseLog().notice("The last quit could not fold the library's log into the library file; this open folds it");
      break;
  }
}

int DatabaseCore::foldLogAtOpen() {
  int logFrames = 0, folded = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &folded);
  foldedLogAtOpen_ = rc == SQLITE_OK && logFrames >= 0 && folded >= logFrames;
  if (rc != SQLITE_OK) {
    databaseLog().error("The log the last run left could not be folded into the library file: {}", pub(sqliteFailure(rc)));
  } else if (!foldedLogAtOpen_) {
    databaseLog().notice("The log the last run left was folded into the library file in part ({} of {} frames): a read "
                         "under way holds the rest",
                         pub(folded), pub(logFrames));
  }
  return logFrames;
}

void DatabaseCore::markOpen(int logFrames) {
  Connection& db = *db_;
  ownWrite_ = true;
  try {
    // The marks of the last run's log are of no use once it is folded: the next log starts after it.
    const auto salt = foldedLogAtOpen_ && logFrames > 0 ? librarylog::LogFiles(databasePath_).logSalt() : std::nullopt;
    if (foldedLogAtOpen_) writeFoldMarks(db, salt.value_or(0), salt ? logFrames : 0);
    upkeep::setValue(db, upkeep::libraryOpen, 1);
  } catch (const std::exception& e) {
    databaseLog().error("Couldn't mark the library open: {}", platform::failure(e));
  }
  ownWrite_ = false;
  sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void DatabaseCore::startMaintenanceThread() {
  maintenance_ = std::make_shared<Maintenance>(*this);
  maintenance_->indexes = leaveIndexMergesToMaintenance();
  maintenance_->merges.emplace(Clock::now(), maintenanceConfiguration_.quietAfterCommit,
                               maintenanceConfiguration_.longestUnfolded);
  sqlite3_wal_hook(db_->handle(), &Maintenance::onCommit, maintenance_.get());
  maintenance_->indexesChecking = true;
  maintenance_->thread = std::jthread([this](std::stop_token stop) { runMaintenance(stop); });
  searchIndexCheck_ = std::jthread([this](std::stop_token stop) {
    if (maintenanceConfiguration_.indexCheckAwaitsHookForTesting) {
      std::unique_lock lock(maintenance_->mutex);
      maintenance_->hookSet.wait(lock, stop, [&] { return static_cast<bool>(maintenance_->hook); });
    }
    checkSearchIndexBlocks(stop);
    indexCheckEnded();
  });
}

void DatabaseCore::indexCheckEnded() {
  {
    std::lock_guard guard(maintenance_->mutex);
    maintenance_->indexesChecking = false;
  }
  maintenance_->wake.notify_all();
  maintenanceEvent(MaintenanceEvent::indexesChecked);
}

void DatabaseCore::stopMaintenance() noexcept {
  if (searchIndexCheck_.joinable()) {
    searchIndexCheck_.request_stop();
    searchIndexCheck_.join();
  }
  if (!maintenance_ || !maintenance_->thread.joinable()) return;
  maintenance_->thread.request_stop();
  maintenance_->wake.notify_all();
  maintenance_->thread.join();
  maintenance_->connection.reset();
}

void DatabaseCore::runMaintenance(std::stop_token stop) {
  auto& m = *maintenance_;
  const auto& c = maintenanceConfiguration_;
  // An idle reader is looked at when it falls due; with none idle, once a period, for those
  // handed back meanwhile.
  auto readersAt = Clock::now() + c.readerIdleClose;
  constexpr auto trimEvery = std::chrono::milliseconds(500);
  auto lastTrim = Clock::now() - trimEvery;
  while (!stop.stop_requested()) {
    std::unique_lock lock(m.mutex);
    const auto seen = m.commits;
    const bool checking = m.indexesChecking;
    // Readers closed as they were handed back: their memory goes back to the system, at most
    // twice a second while the reads go on.
    const auto trimAt = m.trimDue ? lastTrim + trimEvery : Clock::time_point::max();
    const auto mergeDue = m.indexes.empty() ? Clock::time_point::max() : m.merges->due();
    // While the check reads, the thread wakes when merges fall due only to tell that they wait.
    const auto mergeAt = checking && m.mergesHeldTold ? Clock::time_point::max() : mergeDue;
    if (checking && mergeDue <= Clock::now() && !m.mergesHeldTold) {
      m.mergesHeldTold = true;
      lock.unlock();
      maintenanceEvent(MaintenanceEvent::indexMergesHeld);
      continue;
    }
    const auto until = std::min({m.foldDue(c), readersAt, trimAt, mergeAt});
    if (until > Clock::now()) {
      // A commit moves the fold's time, and the check's end the merges': look again after each.
      m.wake.wait_until(lock, stop, until, [&] {
        return m.commits != seen || m.indexesChecking != checking || (m.trimDue && trimAt == Clock::time_point::max());
      });
      continue;
    }
    if (trimAt <= Clock::now()) {
      m.trimDue = false;
      lock.unlock();
      ::malloc_trim(0);
      lastTrim = Clock::now();
      continue;
    }
    if (mergeAt <= Clock::now() && m.foldDue(c) > Clock::now()) {
      lock.unlock();
      // A step of each index in turn, each under the manager's lock of its own; a step in which
      // none found work ends them until the next save.
      const auto began = Clock::now();
      bool merged = false;
      for (const auto& index : m.indexes) merged = mergeIndexStep(index) || merged;
      lock.lock();
      m.merges->stepped(merged, began, Clock::now());
      const bool ended = m.merges->due() == Clock::time_point::max();
      lock.unlock();
      if (ended) maintenanceEvent(MaintenanceEvent::indexesMerged);
      continue;
    }
    const bool fold = m.foldDue(c) <= Clock::now();
    if (fold) {
      m.unfolded.reset();
      m.logPages = 0;
      m.retryAt.reset();
    }
    lock.unlock();
    const Fold folded = fold ? foldLog() : Fold::whole;
    if (fold && folded == Fold::whole) {
      m.retryDelay = std::chrono::milliseconds(0);
    } else if (fold) {
      // A reader's view or a save under way kept part of the log: tried again shortly. A fold that
      // failed (a full disk) is tried again after a wait that doubles while it fails.
      if (folded == Fold::failed)
        m.retryDelay = std::clamp(m.retryDelay * 2, c.quietAfterCommit, std::max(c.quietAfterCommit, c.longestFoldRetry));
      lock.lock();
      const auto now = Clock::now();
      if (!m.unfolded) m.unfolded = m.lastCommit = now;
      if (folded == Fold::failed) m.retryAt = now + m.retryDelay;
      lock.unlock();
    }
    if (readersAt <= Clock::now()) readersAt = closeIdleReaders().value_or(Clock::now() + c.readerIdleClose);
  }
}

DatabaseCore::Connection& DatabaseCore::maintenanceConnection() {
  auto& m = *maintenance_;
  if (!m.connection) {
    m.connection = std::make_unique<Connection>(Connection::open(databasePath_, Connection::Threading::heldByOwner));
    // Never waits: a library busy now is folded (or merged) on the next pass.
    sqlite3_busy_timeout(m.connection->handle(), 0);
    // Its merge steps' commits are folded as the saves' are.
    sqlite3_wal_hook(m.connection->handle(), &Maintenance::onCommit, &m);
    // A connection learns that the library keeps a log on its first read; until then a
    // checkpoint on it does nothing.
    m.connection->exec("SELECT count(*) FROM sqlite_master");
  }
  return *m.connection;
}

DatabaseCore::Fold DatabaseCore::foldLog() {
  auto& m = *maintenance_;
  std::uint64_t saves = 0;
  {
    std::lock_guard guard(m.mutex);
    saves = m.saves;
  }
  try {
    sqlite3* handle = maintenanceConnection().handle();
    int logFrames = 0, folded = 0;
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &folded);
    // Any failure but a busy library leaves both counts at -1.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      m.foldFailed(sqliteFailure(rc), sqlite3_errmsg(handle));
      maintenanceEvent(MaintenanceEvent::foldFailed);
      return Fold::failed;
    }
    const bool whole = rc == SQLITE_OK && logFrames >= 0 && folded >= logFrames;
    if (!whole) return Fold::partial;
    // A log that grew while a long read held it is cut back now, not at the next save. It waits
    // for nothing: with a reader under way it is left for the next pass. Cutting the log starts
    // it anew, and a save whose transaction began reading before that could not go on to write:
    // the manager's lock keeps the saves out for that moment, which is short, since the log is
    // already folded.
    std::error_code error;
    const auto size = fs::file_size(logFileOf(databasePath_), error);
    const bool cut = !error && static_cast<std::int64_t>(size) > maintenanceConfiguration_.logSizeLimit;
    if (cut || saves != m.markedSaves) {
      auto held = lock();
      // Under the lock no save moves the log on: what is read of it now is what is folded.
      const auto salt = librarylog::LogFiles(databasePath_).logSalt();
      int frames = 0, done = 0;
      const int again = sqlite3_wal_checkpoint_v2(handle, nullptr, cut ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                                  &frames, &done);
      // Written after a cut too, which empties the log: the marks' own commit starts it anew, so
      // that a log found empty is never the one the run left.
      if ((again == SQLITE_OK || again == SQLITE_BUSY) && frames >= 0 && done >= frames && salt) {
        markLogFolded(held, *salt, frames);
        m.markedSaves = saves;
      }
    }
    if (m.failureLogged) {
      m.failureLogged.reset();
      databaseLog().notice("The library's log is folded into the library file again");
    }
    maintenanceEvent(MaintenanceEvent::logFolded);
    return Fold::whole;
  } catch (const std::exception& e) {
    m.foldFailed(causeOf(e), e.what());
    m.connection.reset();
    maintenanceEvent(MaintenanceEvent::foldFailed);
    return Fold::failed;
  }
}

std::vector<std::string> DatabaseCore::leaveIndexMergesToMaintenance() {
  Connection& db = *db_;  // at open: the manager is not shared yet
  std::vector<std::string> indexes;
  try {
    auto tables = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%' ORDER BY name");
    while (tables.step()) indexes.push_back(tables.columnText(0));
  } catch (const std::exception& e) {
    databaseLog().error("Couldn't list the library's full-text indexes: {}", platform::failure(e));
    return {};
  }
  if (sqlite3_db_readonly(db.handle(), "main") == 1) return {};
  // Kept in each index's own settings: a library opened by an earlier build merges as the index
  // would by itself only where a level fills (crisismerge), which it never did here either.
  constexpr int indexOwnAutomerge = 4;  // the full-text index's default
  const int automerge = maintenanceConfiguration_.indexMergesInBackground ? 0 : indexOwnAutomerge;
  for (const auto& index : indexes) {
    const std::string quoted = "\"" + index + "\"";
    try {
      auto current = db.prepare("SELECT v FROM \"" + index + "_config\" WHERE k = 'automerge'");
      const bool set = current.step() && sqlite3_column_type(current.handle(), 0) == SQLITE_INTEGER;
      if (set ? current.columnInt64(0) == automerge : automerge == indexOwnAutomerge) continue;
    } catch (const std::exception&) {
      // No settings table yet: the command below makes it.
    }
    executeOptional(db, "INSERT INTO " + quoted + " (" + quoted + ", rank) VALUES ('automerge', " +
                            std::to_string(automerge) + ")",
                    "set how a full-text index merges its segments");
  }
  if (!maintenanceConfiguration_.indexMergesInBackground) return {};
  return indexes;
}

bool DatabaseCore::mergeIndexStep(const std::string& index) {
  auto& m = *maintenance_;
  const std::string quoted = "\"" + index + "\"";
  try {
    // The manager's lock keeps the saves out for the step, so that one waits for it to end and no
    // longer; the step itself waits for no other program's write.
    auto held = lock();
    Connection& db = maintenanceConnection();
    {
      std::lock_guard guard(m.mutex);
      m.merging = true;
    }
    const auto before = sqlite3_total_changes64(db.handle());
    std::exception_ptr failure;
    try {
      db.exec("INSERT INTO " + quoted + " (" + quoted + ", rank) VALUES ('merge', " +
              std::to_string(maintenanceConfiguration_.mergeStepPages) + ")");
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard guard(m.mutex);
      m.merging = false;
    }
    if (failure) std::rethrow_exception(failure);
    // The command counts one change when it found nothing to merge.
    return sqlite3_total_changes64(db.handle()) - before >= 2;
  } catch (const platform::sqlite::SqliteError& e) {
    // Another program writing the library now: merged on a later pass.
    if ((e.resultCode() & 0xff) != SQLITE_BUSY)
      databaseLog().error("A full-text index's segments could not be merged: {}", platform::failure(e));
    return false;
  } catch (const std::exception& e) {
    databaseLog().error("A full-text index's segments could not be merged: {}", platform::failure(e));
    m.connection.reset();
    return false;
  }
}

void DatabaseCore::markLogFolded(const Held& held, std::uint64_t salt, int frames) {
  Connection& db = connection(held);
  ownWrite_ = true;
  try {
    writeFoldMarks(db, salt, frames);
  } catch (const std::exception& e) {
    // The next whole fold writes them again; till then an open judges the log by the older ones.
    databaseLog().debug("Couldn't mark the log folded: {}", platform::failure(e));
  }
  ownWrite_ = false;
}

std::optional<Clock::time_point> DatabaseCore::closeIdleReaders() {
  std::vector<std::unique_ptr<ReaderConnection>> closing;
  std::optional<Clock::time_point> next;
  const auto now = Clock::now();
  {
    std::lock_guard readers(readersMutex_);
    for (auto it = idleReaders_.begin(); it != idleReaders_.end();) {
      const auto due = (*it)->handedBack + maintenanceConfiguration_.readerIdleClose;
      if (due <= now) {
        closing.push_back(std::move(*it));
        it = idleReaders_.erase(it);
      } else {
        next = next ? std::min(*next, due) : due;
        ++it;
      }
    }
    openReaders_ -= closing.size();
  }
  if (closing.empty()) return next;
  closing.clear();
  // Their page caches went back to the heap in pieces; the heap gives the pages to the system.
  ::malloc_trim(0);
  maintenanceEvent(MaintenanceEvent::readerClosed);
  return next;
}

void DatabaseCore::maintenanceEvent(MaintenanceEvent event) const {
  std::function<void(MaintenanceEvent)> hook;
  {
    std::lock_guard guard(maintenance_->mutex);
    hook = maintenance_->hook;
  }
  if (hook) hook(event);
}

void DatabaseCore::readerClosedAtHandBack() noexcept {
  if (!maintenance_) return;
  {
    std::lock_guard guard(maintenance_->mutex);
    if (maintenance_->trimDue) return;
    maintenance_->trimDue = true;
  }
  maintenance_->wake.notify_one();
}

void DatabaseCore::setMaintenanceHookForTesting(std::function<void(MaintenanceEvent)> hook) {
  if (!maintenance_) return;
  {
    std::lock_guard guard(maintenance_->mutex);
    maintenance_->hook = std::move(hook);
  }
  maintenance_->hookSet.notify_all();
}

std::size_t DatabaseCore::openReadersForTesting() {
  std::lock_guard readers(readersMutex_);
  return openReaders_;
}

void DatabaseCore::close() noexcept {
  stopMaintenance();
  std::vector<std::unique_ptr<ReaderConnection>> closing;
  std::size_t inUse = 0;
  {
    std::unique_lock readers(readersMutex_);
    closed_ = true;
    // A reader handed back from now on is closed at once (Reader's destructor).
    readerReturned_.wait_for(readers, maintenanceConfiguration_.closeWaitForReaders,
                             [this] { return openReaders_ == idleReaders_.size(); });
    closing = std::move(idleReaders_);
    idleReaders_.clear();
    openReaders_ -= closing.size();
    inUse = openReaders_;
  }
  readerReturned_.notify_all();
  closing.clear();
  try {
    auto held = lock();
    if (!db_) return;
    recordingById_ = {};
    sharedReader_.reset();
    if (maintenance_) {
      sqlite3* handle = db_->handle();
      sqlite3_wal_hook(handle, nullptr, nullptr);
      ownWrite_ = true;
      try {
        upkeep::setValue(*db_, upkeep::libraryOpen, 0);
      } catch (const std::exception& e) {
        databaseLog().error("Couldn't mark the library closed: {}", platform::failure(e));
      }
      ownWrite_ = false;
      // Another program reading the library must not hold the quit up for long.
      sqlite3_busy_timeout(handle, 250);
      int logFrames = 0, folded = 0;
      const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &folded);
      // The result first: on any failure but a busy library both counts are -1.
      if (rc == SQLITE_OK) {
        databaseLog().info("The library's log was folded into the library file");
      } else if (rc == SQLITE_BUSY && logFrames >= 0 && folded >= logFrames) {
        // Folded, but a reader (ours still in use, or another program) keeps the log file as it is.
        databaseLog().info("The library's log was folded into the library file; a read under way ({} of them ours) keeps "
                           "the log file as it is",
                           pub(inUse));
      } else if (rc == SQLITE_BUSY) {
        databaseLog().error(
            "The library's log was folded into the library file only in part ({} of {} frames, each one page of the "
            "library): a read under way ({} of them ours) holds the rest, so the library file alone lacks its newest "
            "pages until the next launch folds them; keep the -wal and -shm files with the library",
            pub(folded), pub(logFrames), pub(inUse));
      } else {
        databaseLog().error(
            "The library's log could not be folded into the library file: {}. The library file alone lacks its newest "
            "pages, which the log keeps: keep the -wal and -shm files with the library; the next launch folds them in",
            pub(sqliteFailure(rc)));
      }
    }
    db_.reset();
  } catch (const std::exception& e) {
    databaseLog().error("The library could not be closed in order: {}", platform::failure(e));
  }
}

}  // namespace murmory::db
