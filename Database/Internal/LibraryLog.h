#pragma once
// The library's write-ahead log as the files on disk show it, and the marks the library file alone
// keeps of it, read before SQLite opens the library (which recovers, folds or starts the log anew),
// so that the open can tell the log the last run left from one emptied, removed or replaced since.
// The log's header carries two salts that SQLite draws anew, the first one plus one, each time the
// log starts over after a whole fold; its frames (each one page of the library) carry the same
// salts, so those of an older start are told from the current ones.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "Database/DatabaseCore.h"

namespace murmory::db {

namespace librarylog {

struct LogOnDisk {
  bool exists = false;
  std::uintmax_t bytes = 0;
  // Its two salts, as one number (the first in the high half); none when its header is no log's.
  std::optional<std::uint64_t> salt;
  // Frames of the current start, to the last commit among them.
  std::int64_t frames = 0;

  // Whether this log is the one of `salt` with at least `frames` frames, or one started after it.
  bool continues(std::uint64_t salt, std::int64_t frames) const;
};

// What the log's index (-shm) says of the log: how many of its frames there are and how many of
// them are folded into the library file. SQLite keeps the index in the computer's own byte order,
// in the layout its file format documents.
struct LogIndex {
  std::uint64_t salt = 0;  // of the log it indexes
  std::uint32_t frames = 0;
  std::uint32_t folded = 0;
};

// The marks (Database/Internal/LibraryUpkeep.h) as a file holds them.
struct Marks {
  std::int64_t open = 0;
  std::uint64_t logSalt = 0;  // 0: none recorded since the library was last opened
  std::int64_t logFrames = 0;
};

}  // namespace librarylog

struct DatabaseCore::FoundOnDisk {
  // Another program (or another connection of this process) had the library open: what the files
  // show is that program's live log, and the open mark its own, so there is nothing to judge.
  bool inUse = false;
  librarylog::LogOnDisk log;
  bool logIndex = false;  // the log's index (-shm) was there
  std::optional<librarylog::LogIndex> index;
  // What the library file alone holds, without its log; none when it holds no marks.
  std::optional<librarylog::Marks> fileAlone;

  // Read through librarylog::LogFiles, which never disturbs the locks SQLite holds on the files.
  static FoundOnDisk look(const std::filesystem::path& library);
  // The finding, once the open (library and log together) reads `openSeen` as the open mark.
  LibraryLogFinding judge(std::int64_t openSeen) const;
};

}  // namespace murmory::db
