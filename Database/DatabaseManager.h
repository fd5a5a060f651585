#pragma once
// The one owner of the recordings database: opens, creates and migrates it, and serves every read
// and write of recordings, transcripts, segments, embeddings, chat history and the stores that hang
// off a recording. Its operations are grouped by the records they serve, one store each; a caller
// includes the store's header, which brings the manager and that store's records:
//   RecordingStore.h       recordings, titles, transcripts, segments, speaker names, embeddings, chat
//   MeetingRosterStore.h   meeting rosters and meeting information
//   CalendarEventLinkStore.h, ActionItemStore.h, RecordingNoteStore.h, TopicStore.h
//   SearchStore.h          transcript search and the library-wide search
//   IndexCleanupStore.h    orphaned index rows, the recordings that exist
//   KeyDetailStore.h, SlideStore.h, ScreenCaptureStore.h, FrameIndexStore.h
//   VoiceProfileStore.h, VoiceClusterStore.h
// Each store's operations are declared, its records only named, in
// Database/Stores/<Store>StoreOperations.h, which this header includes: this header defines no
// record. What they share (the connection, its lock, the readers, the open sequence, the sidecars,
// the errors) is Database/DatabaseCore.h.
#include <filesystem>
#include <memory>
#include <optional>

#include "Database/DatabaseCore.h"
#include "Database/Stores/RecordingStoreOperations.h"
#include "Database/Stores/MeetingRosterStoreOperations.h"
#include "Database/Stores/CalendarEventLinkStoreOperations.h"
#include "Database/Stores/ActionItemStoreOperations.h"
#include "Database/Stores/RecordingNoteStoreOperations.h"
#include "Database/Stores/TopicStoreOperations.h"
#include "Database/Stores/IndexCleanupStoreOperations.h"
#include "Database/Stores/SearchStoreOperations.h"
#include "Database/Stores/KeyDetailStoreOperations.h"
#include "Database/Stores/SlideStoreOperations.h"
#include "Database/Stores/ScreenCaptureStoreOperations.h"
#include "Database/Stores/FrameIndexStoreOperations.h"
#include "Database/Stores/VoiceProfileStoreOperations.h"
#include "Database/Stores/VoiceClusterStoreOperations.h"

namespace murmory::db {

class DatabaseManager final : public RecordingStore, public MeetingRosterStore, public CalendarEventLinkStore, public ActionItemStore, public RecordingNoteStore, public TopicStore, public IndexCleanupStore, public SearchStore, public KeyDetailStore, public SlideStore, public ScreenCaptureStore, public FrameIndexStore, public VoiceProfileStore, public VoiceClusterStore {
 public:
  // The process-wide manager on the default database ("larkwell.db" in the application-support
  // folder). The first successful call opens it; concurrent first calls open once and share the
  // result. A failed open leaves nothing behind, so the next call tries again.
  // Throws DatabaseError::initializationFailed.
  static std::shared_ptr<DatabaseManager> shared();
  // Where that default database lives; the path only, nothing is opened or moved.
  static std::filesystem::path defaultPath();
  // Whether the default database is there to open (or the older build's folder that the first open
  // moves into place), so that a reader can tell "no library yet" without creating one.
  static bool defaultLibraryExists();
  // The folder the default database opens in: the older build's folder while the first open has
  // not moved it into place yet, else the folder of defaultPath(). Touches no file.
  static std::filesystem::path defaultLibraryFolder();
  // Forgets the process-wide manager (closed once its last user lets go), so that the next
  // shared() opens again, as in a new process.
  static void resetSharedForTesting();
  // Closes the process-wide manager, if one was opened, as close() does: the library file alone
  // then holds everything. Later calls of shared() give the closed manager, never a new open.
  // Called at the end of an orderly quit, once nothing more is to be saved.
  static void closeShared() noexcept;

  // Opens (creating and migrating as needed) the database at `databasePath`, or at the default
  // location when none is given. Note pictures are kept beside the database file. Throws
  // DatabaseError::initializationFailed on any failure.
  explicit DatabaseManager(std::optional<std::filesystem::path> databasePath = std::nullopt,
                           const LibraryMaintenanceConfiguration& maintenance = LibraryMaintenanceConfiguration::standard);
  // A manager that only reads the library at `databasePath` (the default library when none is
  // given), for a command that runs while no application does: nothing is created, migrated,
  // moved, marked or folded, and its close leaves the log as it found it, so that the next launch
  // judges the library as the last run left it. Every write throws insertFailed. Throws
  // initializationFailed when the library can't be read.
  static std::shared_ptr<DatabaseManager> openForReading(std::optional<std::filesystem::path> databasePath = std::nullopt);

  // The stores name their kinds' raw values alike.
  using CalendarEventLinkStore::rawValue;
  using SlideStore::rawValue;
  using FrameIndexStore::rawValue;
  using VoiceProfileStore::rawValue;
  using VoiceClusterStore::rawValue;

 private:
  DatabaseManager(std::optional<std::filesystem::path> databasePath, Access access);
};

}  // namespace murmory::db
