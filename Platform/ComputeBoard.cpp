#include "Platform/ComputeBoard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "Platform/FileUtil.h"
#include "Platform/Paths.h"

namespace murmory::platform {
namespace fs = std::filesystem;

namespace {

// A process's start time in clock ticks since boot, as /proc gives it; none once it has ended
// (a crashed process its parent has not yet reaped, a zombie, holds no threads either).
std::optional<unsigned long long> startOfLiving(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (name) S ppid ...": the name may hold spaces and parentheses; the fields follow the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  fields >> state;
  if (state.empty() || state == "Z" || state == "X" || state == "x") return std::nullopt;
  std::string skipped;
  for (int field = 4; field < 22; ++field) fields >> skipped;  // ppid .. itrealvalue
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

// One line of the board: "pid start wanted fixed width".
struct Line {
  pid_t pid = 0;
  unsigned long long start = 0;
  ComputeBoard::Computation computation;
};

constexpr int mostThreads = 4096;  // beyond any machine's: a line claiming more is not ours

std::optional<Line> parse(const std::string& text) {
  std::istringstream in(text);
  long long pid = 0;
  Line line;
  int fixed = 0;
  if (!(in >> pid >> line.start >> line.computation.wanted >> fixed >> line.computation.width)) return std::nullopt;
  std::string more;
  if (in >> more) return std::nullopt;
  if (pid <= 0 || pid > 0x7fffffff || (fixed != 0 && fixed != 1)) return std::nullopt;
  if (line.computation.wanted < 1 || line.computation.wanted > mostThreads) return std::nullopt;
  if (line.computation.width < 1 || line.computation.width > mostThreads) return std::nullopt;
  line.pid = static_cast<pid_t>(pid);
  line.computation.fixed = fixed == 1;
  return line;
}

std::string format(const Line& line) {
  return std::to_string(line.pid) + ' ' + std::to_string(line.start) + ' ' + std::to_string(line.computation.wanted) +
         ' ' + (line.computation.fixed ? '1' : '0') + ' ' + std::to_string(line.computation.width) + '\n';
}

// The whole file, at most `limit` bytes of it; none when it cannot be read.
std::optional<std::string> readAll(int fd, std::size_t limit) {
  std::string text;
  char buffer[4096];
  off_t at = 0;
  while (text.size() < limit) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::ftruncate(fd, static_cast<off_t>(text.size())) == 0;
}

// Holds the board's lock for as long as it lives; locked() is false when it could not be taken.
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {
    int result;
    do result = ::flock(fd_, LOCK_EX);
    while (result != 0 && errno == EINTR);
    locked_ = result == 0;
  }
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  bool locked() const { return locked_; }

 private:
  int fd_;
  bool locked_ = false;
};

}  // namespace

std::shared_ptr<ComputeBoard> ComputeBoard::open(const fs::path& runtimeFolder) {
  // The runtime folder is the session's to make: where it is missing there is no board.
  std::error_code error;
  if (runtimeFolder.empty() || !fs::is_directory(runtimeFolder, error)) return nullptr;
  const fs::path folder = runtimeFolder / "murmory";
  try {
    makePrivateFolder(folder, LooseFolder::refuse);
  } catch (const std::exception&) {
    return nullptr;
  }
  // The file is opened in the folder as checked through a descriptor of its own, so that a link
  // put in the folder's place since is never followed.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return nullptr;
  struct stat folderStat {};
  if (::fstat(dir, &folderStat) != 0 || folderStat.st_uid != ::geteuid() || (folderStat.st_mode & 077) != 0) {
    ::close(dir);
    return nullptr;
  }
  const fs::path file = folder / "computations";
  const int fd = ::openat(dir, "computations", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  ::close(dir);
  if (fd < 0) return nullptr;
  struct stat st {};
  // Only a plain file of the user's own with no other name is written; one others could read is
  // made private, as the folder it is in already is.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
      ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)) {
    ::close(fd);
    return nullptr;
  }
  return std::shared_ptr<ComputeBoard>(new ComputeBoard(fd, file));
}

std::shared_ptr<ComputeBoard> ComputeBoard::forThisUser() { return open(paths::runtimeDir()); }

ComputeBoard::ComputeBoard(int fd, fs::path file) : fd_(fd), file_(std::move(file)) {}

ComputeBoard::~ComputeBoard() {
  record({});
  ::close(fd_);
}

std::optional<std::vector<ComputeBoard::Elsewhere>> ComputeBoard::record(const std::vector<Computation>& mine) {
  std::lock_guard order(mutex_);
  // Read again in a child forked from this process, which is another process with a board of its own.
  const pid_t self = ::getpid();
  if (self != selfPid_) {
    selfPid_ = self;
    selfStart_ = startOfLiving(self).value_or(0);
  }
  FileLock lock(fd_);
  if (!lock.locked()) return std::nullopt;
  // A board grown past any real one's size is read in part; what was cut off is dropped.
  const auto text = readAll(fd_, 1 << 20);
  if (!text) return std::nullopt;
  std::map<pid_t, std::optional<unsigned long long>> living;
  std::vector<Elsewhere> others;
  std::string kept;
  std::istringstream lines(*text);
  for (std::string entry; std::getline(lines, entry);) {
    const auto line = parse(entry);
    if (!line || line->pid == self) continue;
    auto found = living.find(line->pid);
    if (found == living.end()) found = living.emplace(line->pid, startOfLiving(line->pid)).first;
    // Ended, or its pid taken since by another process.
    if (!found->second || *found->second != line->start) continue;
    others.push_back({line->pid, line->computation});
    kept += format(*line);
  }
  for (const auto& computation : mine) kept += format({self, selfStart_, computation});
  if (kept != *text && !writeAll(fd_, kept)) {
    // A board its write could not hold (a full runtime folder) may keep this process's lines from
    // before, or part of the new ones: emptied, it tells no one widths that are not so, and every
    // process shares its own cores alone until one can be written again.
    (void)::ftruncate(fd_, 0);
    return std::nullopt;
  }
  std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return others;
}

}  // namespace murmory::platform
