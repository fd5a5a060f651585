#pragma once
// Refuses a second running copy of the application: an exclusive flock on a file in the user's
// runtime folder, held for the life of the object (the kernel drops it when the process ends, so a
// crashed copy never blocks the next launch).
#include <filesystem>
#include <optional>

namespace murmory::app {

class SingleInstanceLock {
 public:
  // paths::runtimeDir()/"murmory"/"murmory.lock".
  static std::filesystem::path defaultPath();
  // Takes the lock at `file`, creating its folder 0700 and the file 0600. nullopt when another
  // process holds it; throws platform::FileError when the folder is not private to the user (see
  // makePrivateFolder) and std::system_error when the file cannot be opened or locked.
  static std::optional<SingleInstanceLock> acquire(const std::filesystem::path& file);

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
