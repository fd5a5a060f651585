#pragma once
// What every store of the recordings database shares: the one connection and its lock, the open
// sequence that creates and migrates the schema, the readers that read beside the saves, the
// sidecar beside each recording, the reads of recordings that several stores make, and the
// note-picture readings whose threads outlive a call. DatabaseManager (Database/DatabaseManager.h)
// is the class callers hold; its operations are declared store by store in
// Database/Stores/<Store>StoreOperations.h. A store's own internal forms are in its sources; the
// table routines that the open sequence, the sidecar sync and the other stores call are in
// Database/Internal/StoreTables.h.
//
// Thread safety: every public method of the manager and its stores is safe to call from any
// thread without outside locking. The manager serializes its work behind one private mutex; public
// methods take it and call the unlocked internal forms (`...Locked`, and the `...(recordingId, db)`
// table routines), which expect the mutex to be held and never take it themselves. Holding it is
// proven, not promised: `lock()` returns a `Held`, the connection is reached only through
// `connection(held)`, and every internal form takes its caller's `Held` or the connection that
// gave, so code that forgot the lock does not compile. An operation that ends with a sidecar
// rewrite commits its rows, releases the mutex and only then calls `syncRecordingSidecar`, so other
// callers may run in between, exactly as they may between two separate calls. The library searches
// and listings of the whole library read on a small pool of read-only connections of their own
// (`reader`).
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "Database/DatabaseRecordsFwd.h"
// The handle of a note-picture reading is held by value in the manager's state.
#include "Database/RecordingNoteImageText.h"
#include "Platform/Error.h"
#include "Platform/TimeUtil.h"

// The connection stays behind the implementation; callers never see SQLite.
namespace murmory::platform::sqlite {
class Connection;
class SqliteError;
class Statement;
}  // namespace murmory::platform::sqlite

namespace murmory::db {

// insertFailed and queryFailed: a write or a read failed in the database itself; invalidArgument:
// the caller's value is refused before anything is read or written.
// tookTooLong: a read ran past its limit (LibraryMaintenanceConfiguration::longestRead) and was
// stopped; what it had read is not an answer.
enum class DatabaseErrorCode { initializationFailed, insertFailed, queryFailed, notFound, invalidArgument, tookTooLong };

// The one error type leaving the library. A failure of SQLite itself is translated where the
// connection reports it: a failing write gives insertFailed, a failing read queryFailed, with
// SQLite's own message and result code kept for the log.
class DatabaseError : public platform::TypedError<DatabaseErrorCode> {
 public:
  explicit DatabaseError(DatabaseErrorCode code);
  DatabaseError(DatabaseErrorCode code, std::string detail, int sqliteResultCode, int systemErrno = 0);
  // SQLite's message and result code when SQLite failed; empty and 0 otherwise.
  const std::string& detail() const noexcept { return detail_; }
  int sqliteResultCode() const noexcept { return sqliteResultCode_; }
  // The system's errno beneath SQLite's failure (ENOSPC, EROFS...), when the file system failed.
  int systemErrno() const noexcept { return systemErrno_; }
  // SQLite found what it read malformed: damaged pages, not a failed or stopped read.
  bool foundDamage() const noexcept;
  // SQLite's result code and its meaning, when SQLite failed.
  std::string logDetail() const override;

 private:
  std::string detail_;
  int sqliteResultCode_ = 0;
  int systemErrno_ = 0;
};

// Why the library takes no saves, when the cause is its disk or its rights rather than what it
// holds: what a person can do something about.
struct SaveRefusal {
  enum class Cause {
    diskFull,      // the disk of the library's folder has no room left (or the user's quota)
    readOnlyDisk,  // that disk is mounted read-only
    notWritable,   // the folder or its files are not the user's to write
  };
  Cause cause = Cause::diskFull;
  std::string detail;  // SQLite's words, for the log

  // Each cause once: the system errors that mean it, what it is in words and what fixes it ("{folder}"
  // stands for the library's folder). Every reading of a cause goes through this table.
  struct Meaning {
    Cause cause;
    std::vector<int> errnos;
    std::string_view words;
    std::string_view fix;
  };
  static const std::vector<Meaning>& meanings();
  static const Meaning& meaning(Cause cause);
  // The cause a system error means; none for any other error.
  static std::optional<Cause> causeOfErrno(int systemErrno);
  // `words` or `fix` of a cause, for the library's `folder`.
  static std::string wordsFor(Cause cause, const std::filesystem::path& folder);
  static std::string fixFor(Cause cause, const std::filesystem::path& folder);

  // The cause of a failed write to the library in `folder`, from SQLite's result code and, for the
  // result codes of a failed file operation alone, the system's errno beneath it (SQLite keeps the
  // errno of the connection's last such failure: a later busy library carries an old ENOSPC); none
  // when the write failed for another reason (a constraint, a busy library, damaged pages).
  static std::optional<Cause> causeOf(int sqliteResultCode, int systemErrno, const std::filesystem::path& folder);
  // Why `file` can't be written at all, judged from its disk and rights without writing; none when
  // it looks writable.
  static std::optional<Cause> unwritable(const std::filesystem::path& file);
};

// What an open found of the write-ahead log that the last run left, judged against the marks
// the library keeps of its opens, folds and closes.
enum class LibraryLogFinding {
  whole,     // nothing of what was saved is missing
  // A run that never closed the library left no log, or an empty one. Another program's orderly
  // close (the user's sqlite3, a backup tool) folds the log in and removes it, losing nothing;
  // a log removed by hand loses that run's last saves. Which of the two happened can't be told.
  missing,
  removed,   // the log is gone while its index (-shm) stayed, which SQLite never leaves so
  replaced,  // the log there is not the one the library was folded from last, or holds less of it
  // The last run closed in order, but its fold at the quit failed or stopped short: until this
  // open the library file alone lacked the newest pages, which the log kept.
  unfoldedAtQuit,
};

// How the library keeps its write-ahead log folded into the library file, and its readers few.
// Commits only append to the log; a thread of the manager copies the log into the library file
// (a checkpoint) once the saves pause, so that the library file alone is a few seconds old (older
// while another program's long read holds the log), and no save ever waits for a checkpoint.
struct LibraryMaintenanceConfiguration {
  // A commit is folded once no other followed it for `quietAfterCommit`, and at the latest
  // `longestUnfolded` after it; a log of `foldAtPages` pages is folded at once.
  std::chrono::milliseconds quietAfterCommit{500};
  std::chrono::milliseconds longestUnfolded{2000};
  int foldAtPages = 1000;
  // The size, in bytes, the log file is cut back to once it is folded (PRAGMA journal_size_limit).
  std::int64_t logSizeLimit = 4 * 1024 * 1024;
  // The pages of merged segments one background step of an index's merges writes: the longest a
  // save waits for the merges is one step.
  int mergeStepPages = 16;
  // False: each full-text index merges its segments itself, on the save that fills a level (the
  // index's own automerge, as before the maintenance thread took the merges over).
  bool indexMergesInBackground = true;
  // A reader handed back and not taken again for this long is closed, and its page cache freed;
  // and of the readers a burst of reads opened, at most `idleReaders` are kept for the next.
  std::chrono::milliseconds readerIdleClose{30'000};
  std::size_t idleReaders = 4;
  // A statement on a reader still running this long after it began is stopped (tookTooLong): while
  // it reads, the log can be neither folded past its view nor cut back. The time between a lease's
  // statements is not counted; a statement run while another is still being stepped counts in that
  // one's time.
  std::chrono::milliseconds longestRead{10'000};
  // Each reader's page cache, in KiB; the operating system's file cache serves the rest.
  int readerCacheKiB = 1024;
  // How much of the library file each reader reads through a memory map (PRAGMA mmap_size). None:
  // a mapped page that another program cuts off the file (a backup copied over it in place) kills
  // the process as a reader touches it, where a read of the file fails as for a damaged library;
  // whatever the map's size, its first pages are at risk. The map would spare a rare word's pages
  // their copy out of the file cache (0.17 against 0.51 ms, bench/TranscriptSearch).
  std::int64_t readerMapBytes = 0;
  // The check of the full-text indexes at an open reads each index this many blocks at a time, each
  // batch a read of its own: while a read is under way the log cannot be folded past what it sees,
  // and between two it can.
  int indexCheckBlocks = 64;
  // For tests: the check of the indexes at open begins only once a maintenance hook is set, so
  // that a hook set after the manager is made sees every block the check reads.
  bool indexCheckAwaitsHookForTesting = false;
  // How long close() waits for readers in use to be handed back.
  std::chrono::milliseconds closeWaitForReaders{2000};
  // A fold that failed (a full disk, say) is tried again after quietAfterCommit, then after twice
  // as long at each failure, up to this.
  std::chrono::milliseconds longestFoldRetry{30'000};

  // The statements that give a reader's connection its settings, as the readers run them.
  std::string readerSettings() const;

  static const LibraryMaintenanceConfiguration standard;
};

class DatabaseCore {
 protected:
  // The proof that the manager's lock is held, for as long as it lives: made only by `lock()`,
  // neither copied nor moved, never unlocked early. A store's public method starts
  //   auto held = lock();
  //   Connection& db = connection(held);
  // and passes `held` to the `...Locked` forms it calls.
  class Held {
   public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Lets the lock go, then tells the save observer what the saves under it changed.
    ~Held();

   private:
    friend class DatabaseCore;
    explicit Held(const DatabaseCore& core) : core_(&core), lock_(core.mutex_) {}
    const DatabaseCore* core_;
    std::unique_lock<std::mutex> lock_;
  };

 public:
  using Connection = platform::sqlite::Connection;
  using Date = platform::Date;

  DatabaseCore(const DatabaseCore&) = delete;
  DatabaseCore& operator=(const DatabaseCore&) = delete;

  std::filesystem::path databasePath() const;
  // A search found a full-text index malformed: the next open of the library for writing rebuilds
  // every full-text index from the rows it indexes (and says so in the log). Any process may note
  // it, one that only reads the library too. False when it could not be noted.
  bool noteSearchIndexDamaged() const;
  // The folder that holds "NoteImages" (the folder of the database file).
  std::filesystem::path noteImagesRoot() const;
  // Marks the library closed, folds the write-ahead log into the library file and closes every
  // connection, the readers included (waiting at most closeWaitForReaders for those in use), so
  // that the library file alone holds everything saved; the log and its index are removed when
  // nothing else has the library open. A fold that fails (a full disk) or that a read under way
  // holds short is logged as such, the log kept, and the next open tells it (unfoldedAtQuit).
  // Every later operation throws initializationFailed. Never throws; a second call does nothing.
  // Called at an orderly quit, once nothing more is to be saved.
  void close() noexcept;
  // close(), for tests of the closed path.
  void closeForTesting() { close(); }
  // Whether close() has begun: the library takes no more saves nor reads.
  bool isClosed() const;
  // What this open found of the log the last run left. Only an open of the library for saving
  // judges it, and its close marks it closed; an open for reading (openForReading) leaves the
  // log and the marks as it found them.
  LibraryLogFinding logFinding() const { return logFinding_; }
  // Whether this open folded into the library file all that the last run's log held.
  bool foldedLogAtOpen() const { return foldedLogAtOpen_; }

  // Why the library takes no saves now, if for its disk or its rights: found at the open (a
  // library that could be opened only for reading), or met by the latest save, until a later
  // save goes through.
  std::optional<SaveRefusal> saveRefusal() const;
  // Calls `observer` with saveRefusal() whenever a save changes it (refused, or through again),
  // on the saving thread once the manager's lock is let go, one call at a time: it must return
  // at once (post the news elsewhere) and may call the manager. Replaces the previous observer;
  // an empty function removes it.
  void setSaveObserver(std::function<void(const std::optional<SaveRefusal>&)> observer);
  // Whether the library takes a save now: one change that changes nothing (its user version, to
  // what it is) written and committed on the manager's connection, under its lock. Throws the
  // DatabaseError of the refused write. A refusal for want of room or rights sets saveRefusal()
  // as a save's would; a check that goes through ends none, for it is no save.
  void checkTakesSaves();
  // The same check on the library file at `file` from a connection of its own, for a process that
  // holds no manager (`murmory setup`): a log beside the file stays as it was found, never folded
  // or removed at the check's close, and the library's marks are not touched. Does nothing when
  // there is no file.
  static void checkFileTakesSaves(const std::filesystem::path& file);
  // What the background maintenance did, for tests that wait for it.
  // `indexMergesHeld`: merges fell due while the check of the indexes at open reads, and wait for
  // its end (`indexesChecked`).
  enum class MaintenanceEvent {
    logFolded,
    foldFailed,
    readerClosed,
    indexesMerged,
    indexBlockChecked,
    indexMergesHeld,
    indexesChecked
  };
  // Calls `hook` on the maintenance thread after each of its steps, and on the thread of the check
  // of the indexes at open after each block it read (its read ended first where the block was the
  // last of a batch) and once it ended; an empty function removes it.
  void setMaintenanceHookForTesting(std::function<void(MaintenanceEvent)> hook);
  // How many reader connections are open, idle or in use.
  std::size_t openReadersForTesting();
  // Calls `hook` on the reading thread whenever a read that runs beside the saves (the library
  // searches, the listings of the whole library) has taken its connection, before it reads; an
  // empty function removes it. For tests that hold such a read open.
  void setReadHookForTesting(std::function<void()> hook);
  // Runs `read` with a reader's connection, as the reads beside the saves run.
  void readForTesting(const std::function<void(Connection&)>& read);

  // The points of a title change between its durable steps, for tests that stop it there.
  enum class TitleChangeStep { moveRecorded, audioMoved, videoMoved, sidecarMoved, rowUpdated, sidecarWritten };
  // Calls `hook` at each step of every later title change, with the manager's lock held at all but
  // sidecarWritten; an empty function removes it.
  void setTitleChangeHookForTesting(std::function<void(TitleChangeStep)> hook);

  // MARK: Sidecar sync, restore and rename (RecordingSidecarSync.cpp)

  // Rewrites the recording's sidecar from its rows. Never throws; failures are logged and leave the
  // previous file. A sidecar of a newer format is left alone; an unreadable one is set aside first.
  // Must be called without the manager's lock held.
  void syncRecordingSidecar(std::int64_t recordingId) noexcept;
  // Writes the sidecar's facts into the recording's rows (only into empty ones when fillGapsOnly),
  // then rewrites the sidecar when that is safe. Throws notFound, initializationFailed or the
  // database error; writes of earlier steps stay.
  void restoreRecording(const RecordingSidecar& sidecar, std::int64_t recordingId, bool fillGapsOnly);
  // Moves the sidecar along with a renamed audio file, then rewrites it. Never throws. Called after
  // the row holds the new audio path, without the manager's lock held.
  void renameRecordingSidecar(std::int64_t recordingId, const std::filesystem::path& from,
                              const std::filesystem::path& to) noexcept;
  // Writes the sidecar of every recording added since the last call (in this run or an earlier
  // one) whose audio file is there without one: a run killed between a new row's commit and its
  // sidecar's write leaves that. Gives how many it wrote. Never throws. Must be called without the
  // manager's lock held.
  int writeMissingSidecars() noexcept;

 protected:
  // Opens (creating and migrating as needed) the database at `databasePath`, or at the default
  // location when none is given; only DatabaseManager, the class every store is part of, does.
  // How a manager opens the library: for saving, as the application does (creating, migrating,
  // and marking the library open until its close; a library that can't be written is opened for
  // reading instead, and saveRefusal() says why), or for reading only, by a command that must
  // leave the library, its log and its marks as it found them.
  enum class Access { saving, reading };
  explicit DatabaseCore(std::optional<std::filesystem::path> databasePath,
                        const LibraryMaintenanceConfiguration& maintenance = LibraryMaintenanceConfiguration::standard,
                        Access access = Access::saving);
  // The stores' own constructors, which never run it: the manager constructs the core they share.
  DatabaseCore() = default;
  ~DatabaseCore();

  // MARK: Locking and the connection

  // Takes the manager's lock until the returned proof goes out of scope; every `...Locked` member
  // takes that proof and every static `(…, Connection&)` routine is reached through it.
  Held lock() const { return Held(*this); }
  // The open connection, to a caller holding this manager's lock (a proof of another manager's is a
  // logic_error); initializationFailed when there is none.
  Connection& connection(const Held& held);

  // MARK: Readers
  // Reads that may take long (the library searches, listings of the whole library) run on
  // read-only connections of their own: the library keeps a write-ahead log, so a reader sees what
  // was committed when its statement began and never holds up a save, and the manager's lock stays
  // free for the writes. Several readers read side by side.
  struct ReaderConnection;  // a pooled connection with the statements prepared on it
  class Reader {
   public:
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    ~Reader();
    Connection& connection();
    // The statement of `sql`, prepared once per connection and kept; the caller resets it after use
    // (ResetAfterUse) so that it holds no read open between uses.
    platform::sqlite::Statement& statement(std::string_view sql);

   private:
    friend class DatabaseCore;
    Reader(DatabaseCore& manager, std::unique_ptr<ReaderConnection> pooled, std::unique_ptr<Held> held,
           ReaderConnection& reader);
    DatabaseCore& manager_;
    std::unique_ptr<ReaderConnection> pooled_;  // a reader of the pool, handed back at the end
    std::unique_ptr<Held> held_;                // or, for a database in memory, the main connection's lock
    ReaderConnection* reader_;
  };
  // The four sources of a library search, and the parts of the two large ones read beside them.
  static constexpr std::size_t maxReaders = 12;
  // A connection for this thread's read until the lease ends; waits while every reader is in use,
  // never on the manager's lock. initializationFailed when the database is closed.
  Reader reader();
  // A reader when one is idle or another may be opened, without waiting; none otherwise, and
  // always none for a database in memory (its one connection cannot read beside itself).
  std::unique_ptr<Reader> readerIfFree();
  // The connection of readerIfFree(), leased until the last copy of the pointer is let go.
  std::shared_ptr<Connection> spareReaderConnection();
  // A connection of the pool, opened when none is idle and the pool may grow; waits for one to be
  // handed back when `wait`, else gives none.
  std::unique_ptr<ReaderConnection> takeReaderConnection(bool wait);
  // A database in memory (or named by URI) cannot be opened a second time: its readers share the
  // manager's connection and lock.
  bool sharesOneConnection() const;

  // MARK: Background maintenance (LibraryMaintenance.cpp)
  struct Maintenance;  // the thread, its connection and what the commits told it
  struct FoundOnDisk;  // the log and the marks of the library file alone, as the open found them
  // Judges the log the last run left, folds it, marks the library open in its own file and
  // installs the commit hook; at open, with the connection alone.
  void startMaintenance(const FoundOnDisk& found);
  // Its steps, in order: the judgement of the log (and its log line), the fold of what the last
  // run left (the log's frames), the marks of this open, and the thread with its merges set up.
  void judgeLogAtOpen(const FoundOnDisk& found);
  int foldLogAtOpen();
  void markOpen(int logFrames);
  void startMaintenanceThread();
  void stopMaintenance() noexcept;
  void runMaintenance(std::stop_token stop);
  // The maintenance thread's own connection, opened on first use.
  Connection& maintenanceConnection();
  enum class Fold { whole, partial, failed };
  // One checkpoint on the maintenance connection, and the marks after a whole one.
  Fold foldLog();
  // Writes what the library keeps of its log as folded now: the log's salts and frame count.
  // REQUIRES: mutex_ held, the log folded whole.
  void markLogFolded(const Held& held, std::uint64_t salt, int frames);
  // Tells the library's full-text indexes to leave their merges to the maintenance thread (or,
  // without `indexMergesInBackground`, to merge as they would by themselves); the names of those
  // whose merges the thread makes. At open, with the connection alone.
  std::vector<std::string> leaveIndexMergesToMaintenance();
  // One merge step of `mergeStepPages` on `index`, on the maintenance connection under the
  // manager's lock; whether it found work.
  bool mergeIndexStep(const std::string& index);
  // Closes the readers idle for readerIdleClose; the time the next one falls idle enough, if any.
  std::optional<std::chrono::steady_clock::time_point> closeIdleReaders();
  void maintenanceEvent(MaintenanceEvent event) const;
  // Asks the maintenance thread to give the heap's freed pages back soon (a reader was closed).
  void readerClosedAtHandBack() noexcept;

  // MARK: Sidecar and mux checks of the core operations
  // Removes the sidecar beside a deleted recording's audio file; failures are ignored.
  static void removeSidecarAfterDelete(const std::filesystem::path& audioFile);
  // Whether a mux of this video runs now; its files must keep their names meanwhile.
  static bool isVideoBeingMuxed(const std::filesystem::path& videoFile);
  void reachedTitleChangeStep(TitleChangeStep step);
  // Completes or rolls back the file moves of title changes that a crash interrupted (at open).
  void finishInterruptedFileMoves();

  // MARK: Schema (DatabaseSchema.cpp)
  // Run at open, before the manager is shared.
  static void createTables(Connection& db);
  static void migrateSchema(Connection& db);
  // Runs one statement whose failure must not stop the open: the failure is only logged.
  static void executeOptional(Connection& db, std::string_view sql, std::string_view purpose);
  static void reconcileSearchIndexes(Connection& db);
  // The note noteSearchIndexDamaged leaves beside the library, and its rebuild at an open.
  std::filesystem::path damagedSearchIndexNote() const;
  void rebuildSearchIndexesFoundDamaged();
  // Once an open for writing, on a thread of its own: every full-text index read whole for blocks
  // that were zeroed, which its searches read as holding nothing and no error; one found is noted
  // as noteSearchIndexDamaged notes it, and the next open rebuilds it. Stops with `stop`.
  void checkSearchIndexBlocks(std::stop_token stop) const;
  // The check has ended: the merges it held go on.
  void indexCheckEnded();

  // MARK: Note-picture readings (RecordingNoteStore.cpp, RecordingNoteImageText.cpp)
  // Their threads are the core's: a deleted recording's reading is cancelled with its pictures, and
  // every reading is stopped before the connection closes.
  // Cancels the recording's note-picture text task and removes its picture folder; never fails.
  void removeRecordingNoteImageFilesLocked(const Held& held, std::int64_t recordingId);
  enum class NoteImageFilter { recording, note };
  std::vector<RecordingNoteImageRow> noteImagesLocked(const Held& held, NoteImageFilter filter, std::int64_t id);
  std::vector<RecordingNoteRow> recordingNotesLocked(const Held& held, std::int64_t recordingId);
  // Starts a background reading of the recording's unread pictures unless one is running.
  void startNoteImageTextRecognitionLocked(const Held& held, std::int64_t recordingId);
  NoteImageTextTask startNoteImageTextReadingLocked(const Held& held, std::int64_t recordingId);
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizerLocked(const Held& held);
  // The reading itself; takes the lock only around its database steps.
  void readPendingNoteImageText(std::int64_t recordingId, const NoteImageTextTask& task);
  // Cancels every reading and waits for their threads; called without the lock held.
  void stopNoteImageTextReadings();
  struct NoteImageTextThread;  // Database/Internal/NoteImageTextThread.h
  std::shared_ptr<platform::TextRecognizer> noteImageTextRecognizer_;
  std::vector<NoteImageTextThread> noteImageTextThreads_;

  // MARK: Reads of the recordings that several stores share (DatabaseManagerRecordings.cpp)
  std::optional<Recording> findRecordingLocked(const Held& held, std::int64_t id);
  // The readable recordings that the SQL `condition` (what follows "FROM recordings") selects, read
  // on a reader; `bind`, when given, binds the condition's parameters.
  std::vector<Recording> listRecordings(std::string_view condition,
                                        const std::function<void(platform::sqlite::Statement&)>& bind = {});
  // A statement prepared once per connection and reused by a read that runs often; `owner` is
  // the connection it was prepared on. Used with the manager's lock held.
  struct CachedStatement {
    const void* owner = nullptr;  // the connection it was prepared on
    std::unique_ptr<platform::sqlite::Statement> statement;
  };
  platform::sqlite::Statement& cachedStatementLocked(const Held& held, CachedStatement& slot, std::string_view sql);
  CachedStatement recordingById_;  // read by each MCP tool call that names a recording and per search hit

  // MARK: The sidecar sync's own (RecordingSidecarSync.cpp)
  // The sync itself; expects sidecarMutex_ held (and the manager's lock not held).
  void syncRecordingSidecarHoldingSidecarLock(std::int64_t recordingId);
  // Serializes whole sidecar syncs so that file work runs outside the manager's lock and a sync
  // that read older rows never writes after one that read newer rows. Taken before mutex_, never
  // while holding it.
  std::mutex sidecarMutex_;

  // MARK: Saves refused and through again (DatabaseManager.cpp)
  // The translator of the manager's connection: a write refused for want of room or rights is
  // noted before its error is thrown.
  static void translateError(const platform::sqlite::SqliteError& error, bool writes, void* core);
  void noteRefusedSave(const platform::sqlite::SqliteError& error);
  // A commit of a save went through (the commit hook). REQUIRES: mutex_ held
  void noteSaveWentThrough();
  void tellSaveObserver() const;
  // Opens the library read-only on the manager's connection (the reading access, and a library
  // that can't be written); throws what the open met.
  void openForReadingOnly();
  // Set while the manager writes its own marks, which are no saves; and while it checks that the
  // library takes saves, whose refusal is one but whose success ends no refusal.
  bool ownWrite_ = false;      // REQUIRES: mutex_ held
  bool checkingSaves_ = false;  // REQUIRES: mutex_ held
  mutable std::mutex saveMutex_;
  std::optional<SaveRefusal> saveRefusal_;  // REQUIRES: saveMutex_ held
  std::function<void(const std::optional<SaveRefusal>&)> saveObserver_;  // REQUIRES: saveMutex_ held
  mutable std::atomic<bool> saveStateChanged_{false};
  std::atomic<bool> savesRefused_{false};
  // One observer call at a time, each with the state as it is when it is made.
  mutable std::mutex saveObserverCallMutex_;

  // MARK: State
  mutable std::mutex mutex_;
  std::function<void(TitleChangeStep)> titleChangeHook_;
  std::filesystem::path databasePath_;
  std::unique_ptr<Connection> db_;
  // The reader of a database in memory: the main connection with statements of its own.
  std::unique_ptr<ReaderConnection> sharedReader_;  // REQUIRES: mutex_ held
  mutable std::mutex readersMutex_;
  std::condition_variable readerReturned_;
  std::vector<std::unique_ptr<ReaderConnection>> idleReaders_;  // REQUIRES: readersMutex_ held
  std::size_t openReaders_ = 0;                                  // REQUIRES: readersMutex_ held
  bool closed_ = false;                                          // REQUIRES: readersMutex_ held
  std::function<void()> readHook_;                               // REQUIRES: readersMutex_ held
  LibraryMaintenanceConfiguration maintenanceConfiguration_;
  std::shared_ptr<Maintenance> maintenance_;  // shared: its type is complete in one file only
  std::jthread searchIndexCheck_;
  LibraryLogFinding logFinding_ = LibraryLogFinding::whole;
  bool foldedLogAtOpen_ = true;
  // Every connection is read-only: the reading access, or a library that can't be written.
  bool readsOnly_ = false;
  std::filesystem::path noteImagesRoot_;
  // The running note-picture text reading of each recording.
  std::map<std::int64_t, NoteImageTextTask> noteImageTextTasks_;
};

}  // namespace murmory::db
