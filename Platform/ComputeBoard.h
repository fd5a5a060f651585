#pragma once
// The widths the computations of all the user's processes run at, so that each process's compute
// budget shares the cores with the others' computations too: two copies of the app, or the app
// and a benchmark, each computing alone in its own process, had each taken every core and both
// ran several times slower than one alone.
//
// The board is one small file, "computations" in the user's runtime folder's "murmory" folder
// (0700, the file 0600), read and written under an flock. Each process records there the
// computations it runs now, beside its pid and its start time; an entry whose process has ended,
// crashed or not, or whose pid another process has taken since, counts for nothing and is dropped
// at the next write. So a crashed process never holds widths. Where there is no runtime folder, or
// the board cannot be made, read or written, each process shares its cores only among its own
// computations, as before.
//
// Safe for concurrent use from any thread.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace murmory::platform {

class ComputeBoard {
 public:
  // One running computation: the threads it wants, whether it runs at exactly that many, and the
  // width it runs at now.
  struct Computation {
    int wanted = 1;
    bool fixed = false;
    int width = 1;
    bool operator==(const Computation&) const = default;
  };
  // A computation of another process, with that process's pid.
  struct Elsewhere {
    pid_t pid = 0;
    Computation computation;
    bool operator==(const Elsewhere&) const = default;
  };

  // The board in `runtimeFolder`/murmory, the folder made where missing; none when `runtimeFolder`
  // is not an existing folder, or the board's folder or file is not the user's alone (a link, a
  // folder others may enter, another user's) or cannot be made or opened.
  static std::shared_ptr<ComputeBoard> open(const std::filesystem::path& runtimeFolder);
  // The user's board, in paths::runtimeDir(); none where open() gives none.
  static std::shared_ptr<ComputeBoard> forThisUser();

  ComputeBoard(const ComputeBoard&) = delete;
  ComputeBoard& operator=(const ComputeBoard&) = delete;
  // Takes this process's computations off the board.
  ~ComputeBoard();

  // Records `mine` as this process's computations, in place of those it recorded before, and
  // returns the computations of the other living processes, in the order of their pids; none when
  // the board could not be read or written (a board that could not be written is left empty).
  std::optional<std::vector<Elsewhere>> record(const std::vector<Computation>& mine);

  const std::filesystem::path& file() const { return file_; }

 private:
  ComputeBoard(int fd, std::filesystem::path file);
  const int fd_;
  const std::filesystem::path file_;
  std::mutex mutex_;  // one reading and writing of the file at a time from this process
  pid_t selfPid_ = 0;  // the process recording, and its start time; REQUIRES: mutex_ held
  unsigned long long selfStart_ = 0;
};

}  // namespace murmory::platform
