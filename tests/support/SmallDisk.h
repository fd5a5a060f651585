#pragma once
// A small disk of the test's own: a tmpfs of a given size mounted on a folder, filled to leave as
// little room as the test asks, remounted read-only, and unmounted at the end. Mounting needs
// CAP_SYS_ADMIN; where the run lacks it, mounted() is false and the test skips with why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace murmory::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& at, std::uint64_t bytes) : at_(at), size_("size=" + std::to_string(bytes)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, (size_ + ",mode=0700").c_str()) == 0;
    if (!mounted_) why_ = std::string("mounting a file system needs CAP_SYS_ADMIN, which this run lacks: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return why_; }
  const std::filesystem::path& path() const { return at_; }

  std::uint64_t freeBytes() const {
    struct statvfs disk {};
    if (::statvfs(at_.c_str(), &disk) != 0) return 0;
    return static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize;
  }
  // Fills the disk with a file of its own until no more than `leave` bytes are free.
  void fill(std::uint64_t leave = 0) {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      ADD_FAILURE() << "SmallDisk: could not make its filler " << filler() << ": " << std::strerror(errno);
      return;
    }
    const std::vector<char> block(4096, 'f');
    while (freeBytes() > leave) {
      const std::uint64_t want = freeBytes() - leave;
      const auto size = static_cast<std::size_t>(want < block.size() ? want : block.size());
      if (::write(fd, block.data(), size) <= 0) break;
    }
    ::close(fd);
  }
  // Gives the room the filler took back.
  void unfill() {
    std::error_code ignored;
    std::filesystem::remove(filler(), ignored);
  }
  bool remountReadOnly() {
    return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, (size_ + ",mode=0700").c_str()) == 0;
  }

 private:
  std::filesystem::path filler() const { return at_ / "filler"; }

  std::filesystem::path at_;
  std::string size_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace murmory::testing
