#pragma once
// The one reader of SQLite's write-ahead log (-wal) and log index (-shm) files as they lie on disk,
// in the layouts SQLite's file format documents, for the judgement an open makes of the log the
// last run left. It never disturbs SQLite: SQLite's locks on these files are POSIX locks, which any
// close of a descriptor of them by this process drops, so the index is not opened while a
// connection of this process has the library open (SQLite takes no lock on the log itself); and
// it only asks whether another program holds SQLite's lock on the index, never takes one.
// Blocks on file reads; keeps no state of its own beyond the paths.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Database/Internal/LibraryLog.h"

namespace murmory::db::librarylog {

class LogFiles {
 public:
  explicit LogFiles(const std::filesystem::path& library);

  // The log as its header and frames show it.
  LogOnDisk log() const;
  // The salts of the log, from its header alone.
  std::optional<std::uint64_t> logSalt() const;
  bool indexExists() const;
  // What the index says of the log; none when there is none, when SQLite has not finished
  // writing it, or when a connection of this process has the library open.
  std::optional<LogIndex> index() const;
  // Whether the library is open now, by another program (its SQLite holds the index's "in use"
  // lock) or by a connection of this process.
  bool inUse() const;

 private:
  std::filesystem::path library_, log_, index_;
};

}  // namespace murmory::db::librarylog
