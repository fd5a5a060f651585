#pragma once
// Refuses a second running copy of the application: an exclusive flock on a file, held for the life
// of the object (the kernel drops it when the process ends, so a crashed copy never blocks the next
// launch). The holder writes its pid into the file, so that a copy refused can say which process
// holds it.
//
// The application takes two: one in the user's runtime folder, beside the control socket it hands a
// second launch over to, and one beside the library, which two logins of one user (each with its own
// runtime folder) share.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "Platform/FileUtil.h"

namespace murmory::app {

class SingleInstanceLock {
 public:
  // paths::runtimeDir()/"murmory"/"murmory.lock".
  static std::filesystem::path defaultPath();
  // "murmory.lock" in the folder the default library opens in.
  static std::filesystem::path libraryPath();

  // Takes the lock at `file`, creating its folder 0700 (an existing folder open to others is
  // refused or tightened, as `loose` says) and the file 0600, and writes this process's pid into
  // it. nullopt when another process holds it; throws platform::FileError for a folder that is not
  // the user's own (see makePrivateFolder) and std::system_error when the file cannot be opened or
  // locked. On a read-only disk a lock file already there is locked without the pid; with none
  // there, the error is EROFS.
  static std::optional<SingleInstanceLock> acquire(const std::filesystem::path& file,
                                                   platform::LooseFolder loose = platform::LooseFolder::refuse);
  // The pid the holder of the lock at `file` wrote; none when the file names none (no holder, or
  // one that has not written it yet).
  static std::optional<pid_t> holder(const std::filesystem::path& file);

  SingleInstanceLock(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock& operator=(SingleInstanceLock&& other) noexcept;
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;
  ~SingleInstanceLock();

 private:
  explicit SingleInstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace murmory::app
