// The library's background upkeep: folding the write-ahead log into the library file off the save
// path, cutting the log back, closing idle readers, and the orderly close that leaves the library
// file whole on its own.
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "Database/DatabaseCore.h"
#include "Database/Internal/DatabaseLog.h"
#include "Database/Internal/IndexMergeSchedule.h"
#include "Database/Internal/LibraryUpkeep.h"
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
  std::mutex mutex;
  std::condition_variable_any wake;
  // What the writer's commits told: how many there were, when the oldest not yet folded and the
  // latest were made, and how many pages the log held after the latest.
  std::uint64_t commits = 0;                  // REQUIRES: mutex held
  std::optional<Clock::time_point> unfolded;  // REQUIRES: mutex held
  Clock::time_point lastCommit;               // REQUIRES: mutex held
  int logPages = 0;                           // REQUIRES: mutex held
  bool trimDue = false;                       // REQUIRES: mutex held
  // The full-text indexes whose merges this thread makes, and when it makes them.
  std::vector<std::string> indexes;
  std::optional<IndexMergeSchedule> merges;   // REQUIRES: mutex held
  bool merging = false;                       // a merge step's own commit is under way; REQUIRES: mutex held
  std::function<void(MaintenanceEvent)> hook;  // REQUIRES: mutex held
  // The thread's own connection: the checkpoints run on it, never on the writer's, so that they
  // take neither the manager's lock nor a save's time.
  std::unique_ptr<Connection> connection;
  std::jthread thread;

  // The writer's commit hook (sqlite3_wal_hook), in place of SQLite's automatic checkpoint, which
  // would fold the log inside the commit that crosses its size. Runs on the saving thread with
  // the manager's lock held: it only notes the commit.
  static int onCommit(void* context, sqlite3*, const char*, int pages) {
    auto* self = static_cast<Maintenance*>(context);
    {
      std::lock_guard guard(self->mutex);
      const auto now = Clock::now();
      ++self->commits;
      if (!self->merging && self->merges) self->merges->saved(now);
      if (!self->unfolded) self->unfolded = now;
      self->lastCommit = now;
      self->logPages = pages;
    }
    self->wake.notify_one();
    return SQLITE_OK;
  }

  // When the commits noted are due to be folded; max when none waits. REQUIRES: mutex held
  Clock::time_point foldDue(const LibraryMaintenanceConfiguration& c) const {
    if (!unfolded) return Clock::time_point::max();
    if (logPages >= c.foldAtPages) return Clock::time_point::min();
    return std::min(lastCommit + c.quietAfterCommit, *unfolded + c.longestUnfolded);
  }
};

namespace {

fs::path logFileOf(const fs::path& library) { return fs::path(library.string() + "-wal"); }

}  // namespace

void DatabaseCore::startMaintenance(bool logExisted) {
  Connection& db = *db_;  // at open: the manager is not shared yet
  executeOptional(db, "PRAGMA journal_size_limit = " + std::to_string(maintenanceConfiguration_.logSizeLimit),
                  "limit the size of the library's log");
  try {
    const bool leftOpen = upkeep::value(db, upkeep::libraryOpen).value_or(0) != 0;
    if (leftOpen && !logExisted) {
      foundLogMissing_ = true;
      databaseLog().error(
          "The library was left open by a run that did not close it, and its log (the -wal file beside it) is gone: "
          "what that run saved last may be missing");
    }
    if (!leftOpen) upkeep::setValue(db, upkeep::libraryOpen, 1);
  } catch (const std::exception& e) {
    databaseLog().error("Couldn't mark the library open: {}", platform::failure(e));
  }
  // What an earlier run left in the log, and the mark, go into the library file now.
  int logFrames = 0, folded = 0;
  sqlite3_wal_checkpoint_v2(db.handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &folded);
  maintenance_ = std::make_shared<Maintenance>();
  maintenance_->indexes = leaveIndexMergesToMaintenance();
  maintenance_->merges.emplace(Clock::now(), maintenanceConfiguration_.quietAfterCommit,
                               maintenanceConfiguration_.longestUnfolded);
  sqlite3_wal_hook(db.handle(), &Maintenance::onCommit, maintenance_.get());
  maintenance_->thread = std::jthread([this](std::stop_token stop) { runMaintenance(stop); });
}

void DatabaseCore::stopMaintenance() noexcept {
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
    // Readers closed as they were handed back: their memory goes back to the system, at most
    // twice a second while the reads go on.
    const auto trimAt = m.trimDue ? lastTrim + trimEvery : Clock::time_point::max();
    const auto mergeAt = m.indexes.empty() ? Clock::time_point::max() : m.merges->due();
    const auto until = std::min({m.foldDue(c), readersAt, trimAt, mergeAt});
    if (until > Clock::now()) {
      // A commit moves the fold's time: look again after each.
      m.wake.wait_until(lock, stop, until, [&] { return m.commits != seen || (m.trimDue && trimAt == Clock::time_point::max()); });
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
    }
    lock.unlock();
    if (fold && !foldLog()) {
      // A reader's view or a save under way kept part of the log: tried again shortly.
      lock.lock();
      if (!m.unfolded) m.unfolded = m.lastCommit = Clock::now();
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

bool DatabaseCore::foldLog() {
  auto& m = *maintenance_;
  try {
    sqlite3* handle = maintenanceConnection().handle();
    int logFrames = 0, folded = 0;
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &folded);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      databaseLog().error("The library's log could not be folded into it: SQLite {}: {}", pub(rc), pub(sqlite3_errstr(rc)));
      return false;
    }
    const bool whole = rc == SQLITE_OK && logFrames >= 0 && folded >= logFrames;
    if (!whole) return false;
    // A log that grew while a long read held it is cut back now, not at the next save. It waits
    // for nothing: with a reader under way it is left for the next pass. Cutting the log starts
    // it anew, and a save whose transaction began reading before that could not go on to write:
    // the manager's lock keeps the saves out for that moment, which is short, since the log is
    // already folded.
    std::error_code error;
    const auto size = fs::file_size(logFileOf(databasePath_), error);
    if (!error && static_cast<std::int64_t>(size) > maintenanceConfiguration_.logSizeLimit) {
      auto held = lock();
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    maintenanceEvent(MaintenanceEvent::logFolded);
    return true;
  } catch (const std::exception& e) {
    databaseLog().error("The library's log could not be folded into it: {}", platform::failure(e));
    m.connection.reset();
    return false;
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

void DatabaseCore::maintenanceEvent(MaintenanceEvent event) {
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
  std::lock_guard guard(maintenance_->mutex);
  maintenance_->hook = std::move(hook);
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
      try {
        upkeep::setValue(*db_, upkeep::libraryOpen, 0);
      } catch (const std::exception& e) {
        databaseLog().error("Couldn't mark the library closed: {}", platform::failure(e));
      }
      // Another program reading the library must not hold the quit up for long.
      sqlite3_busy_timeout(handle, 250);
      int logFrames = 0, folded = 0;
      const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &logFrames, &folded);
      if (rc == SQLITE_OK) {
        databaseLog().info("The library's log was folded into the library file");
      } else if (folded >= logFrames) {
        // Folded, but a reader (ours still in use, or another program) keeps the log file as it is.
        databaseLog().info("The library's log was folded into the library file; {} readers still read it", pub(inUse));
      } else {
        databaseLog().error(
            "The library's log could not be folded whole ({} of {} pages): keep the -wal file beside the library",
            pub(folded), pub(logFrames));
      }
    }
    db_.reset();
  } catch (const std::exception& e) {
    databaseLog().error("The library could not be closed in order: {}", platform::failure(e));
  }
}

}  // namespace murmory::db
