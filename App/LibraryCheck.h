#pragma once
// Whether the recordings library can be read, judged without changing it: the file is opened
// read-only and SQLite's quick check reads its schema and every page. The launch asks after every
// open (a library whose inner pages are broken still opens), to tell the user what is wrong and
// what to do; `murmory setup` asks too. Whether it takes saves is a second check, which writes.
// Both block while they read or write the file; thread-safe.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Database/DatabaseCore.h"

namespace murmory::db {
class DatabaseManager;
}

namespace murmory::app {

struct LibraryProblem {
  std::filesystem::path file;
  // Its header or pages are broken; otherwise it could not be read or written (access, disk space).
  bool damaged = false;
  std::string reason;  // SQLite's words, or where to find them
  // It opened, so Murmory goes on recording, but it takes no saves: each recording stays in the
  // recordings folder, and a launch with a library that takes it adds it.
  bool opened = false;
  // Why it takes no saves, when that is its disk or its rights: said in place of SQLite's words.
  std::optional<db::SaveRefusal::Cause> cause = std::nullopt;
  // The room left on its disk, when it was measured.
  std::optional<std::uint64_t> freeBytes = std::nullopt;

  // "damaged (database disk image is malformed)", "could not be opened (...)",
  // "not taking saves (the disk of /home/ann/.local/share/Murmory is full)".
  std::string state() const;
  // What the user does about it.
  std::string fix() const;
  // One paragraph for a notice, `murmory status` and a refused recording: what is wrong, that
  // nothing is recorded meanwhile, and the fix.
  std::string explanation() const;
};

// None when the library reads well, or when there is none yet (the launch makes one). The file is
// only read, its log with it: a log that a killed run left stays as it was.
std::optional<LibraryProblem> checkLibrary(const std::filesystem::path& file);

// The problem of a library whose saves are refused for `refusal`'s cause.
LibraryProblem refusedSaves(const std::filesystem::path& file, const db::SaveRefusal& refusal);

// What a launch found of a library that lost what it held, or may have: its write-ahead log gone,
// emptied or replaced after a run that never closed it, or the library empty while the recordings
// folder holds recordings a library held (their sidecars say so); and what the launch's recovery
// imported again. And a library file that the last quit could not fold its log into, which lost
// nothing.
struct LibraryLoss {
  db::LibraryLogFinding log = db::LibraryLogFinding::whole;
  bool logFoldedNow = true;        // this launch folded the log into the library file
  std::size_t heldRecordings = 0;  // with sidecars in the folder, when the library opened empty
  std::size_t rebuilt = 0;         // of those (of any, when none has a sidecar), imported again by this launch

  bool happened() const { return log != db::LibraryLogFinding::whole || heldRecordings > 0; }
  // The notice: what was lost (or may have been), what was rebuilt from the folder and what will
  // be made again.
  std::string summary() const;
  std::string body() const;
};

// The recordings in `folder` a library held: audio movies with their sidecar beside them, but for
// a sidecar a recording wrote as it started, which no library's save has replaced.
std::vector<std::filesystem::path> recordingsWithSidecars(const std::filesystem::path& folder);

// Whether the library takes a save: one change (its user version, set to what it is) written and
// committed, as a recording's save is; a read-only disk refuses it though the library opens. None
// when it does, or when there is none yet. Waits while another connection writes (as a save does).
// From a process without the library open (`murmory setup`): a log beside it stays as it was.
std::optional<LibraryProblem> checkLibraryWrites(const std::filesystem::path& file);
// The same check through the open library's own connection.
std::optional<LibraryProblem> checkLibraryWrites(db::DatabaseManager& library);

// How much room the library's disk needs so that it goes on taking saves: a fold writes up to a
// whole log (LibraryMaintenanceConfiguration::logSizeLimit) into the library file.
struct LibraryRoom {
  static constexpr std::uint64_t needsBytes = 8 * 1024 * 1024;
  // The problem of a library whose disk has less room than that; none when it has more, when the
  // room can't be measured, or when there is no library yet.
  static std::optional<LibraryProblem> shortIn(const std::filesystem::path& file);
};

}  // namespace murmory::app
