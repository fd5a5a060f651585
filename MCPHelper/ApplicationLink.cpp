#include "MCPHelper/ApplicationLink.h"

#include "MCPHelper/Diagnostics.h"
#include "MCPHelper/LineIO.h"

#include <fcntl.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

extern char** environ;

namespace murmory::relay {

namespace {

pid_t launchedPid = -1;
// What has been said since the application was last reached: each refusal once.
std::set<std::string> saidRefusals;

// Refusals repeat on every retry tick; saying the same thing again adds nothing.
void refuse(const std::string& text) {
  if (!saidRefusals.insert(text).second) return;
  diagnose(text);
}

enum class FolderState { usable, missing, refused };

FolderState checkFolder(const std::string& folder, std::string_view what = "socket folder") {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return FolderState::missing;
  const std::string name = "refusing the " + std::string(what) + " " + folder;
  if (!S_ISDIR(info.st_mode)) {
    refuse(name + ": it is not a folder");
    return FolderState::refused;
  }
  if (info.st_uid != ::geteuid()) {
    refuse(name + ": it belongs to uid " + std::to_string(info.st_uid) + ", not to this user (uid " +
           std::to_string(::geteuid()) + ")");
    return FolderState::refused;
  }
  if (info.st_mode & (S_IWGRP | S_IWOTH)) {
    refuse(name + ": other users can write to it");
    return FolderState::refused;
  }
  return FolderState::usable;
}

std::string socketPath() { return murmoryDirectory() + "/" + std::string(kSocketFileName); }

bool isExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string murmoryDirectory() {
  const char* given = std::getenv("MURMORY_MCP_SOCKET_DIR");
  if (given != nullptr && given[0] != '\0') return given;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string base = (runtime != nullptr && runtime[0] == '/') ? std::string(runtime)
                                                               : "/run/user/" + std::to_string(::getuid());
  return base + "/" + std::string(kSocketFolderName);
}

std::string markerDirectory() {
  const char* given = std::getenv("MURMORY_MCP_SOCKET_DIR");
  if (given != nullptr && given[0] != '\0') return given;
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/" + std::string(kMarkerFolderName);
  // AI apps often start the relay with HOME and little else.
  std::string home;
  const char* homeVariable = std::getenv("HOME");
  if (homeVariable != nullptr && homeVariable[0] == '/') {
    home = homeVariable;
  } else if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    home = entry->pw_dir;
  }
  return home + "/.local/share/" + std::string(kMarkerFolderName);
}

int connectToMurmory() {
  const std::string folder = murmoryDirectory();
  const std::string path = folder + "/" + std::string(kSocketFileName);
  if (path.size() > kMaxSocketPathBytes) {
    // Said once: the retry ticks would repeat it every few seconds for as long as the relay runs.
    refuse("socket path is " + std::to_string(path.size()) + " bytes, too long");
    return -1;
  }
  if (checkFolder(folder) != FolderState::usable) return -1;
  // The file itself must be a socket of the user's own before anything is sent to it.
  struct stat file {};
  if (::lstat(path.c_str(), &file) != 0) return -1;
  if (!S_ISSOCK(file.st_mode)) {
    refuse("refusing " + path + ": it is not a socket");
    return -1;
  }
  if (file.st_uid != ::geteuid()) {
    refuse("refusing " + path + ": it belongs to uid " + std::to_string(file.st_uid) + ", not to this user (uid " +
           std::to_string(::geteuid()) + ")");
    return -1;
  }

  // Non-blocking so that an application whose backlog is full cannot stall the relay in connect.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return -1;
  }
  ucred peer{};
  socklen_t peerSize = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0) {
    refuse("refusing " + path + ": can't tell who listens on it (errno " + std::to_string(errno) + ")");
    ::close(fd);
    return -1;
  }
  if (peer.uid != ::geteuid()) {
    refuse("refusing " + path + ": it is served by uid " + std::to_string(peer.uid) + ", not by this user (uid " +
           std::to_string(::geteuid()) + ")");
    ::close(fd);
    return -1;
  }
  saidRefusals.clear();
  return fd;
}

bool aiAppsTurnedOn() {
  const std::string folder = markerDirectory();
  // One folder holding both is one refusal, however it is reached.
  std::string_view what = folder == murmoryDirectory() ? "socket folder" : "marker folder";
  if (checkFolder(folder, what) != FolderState::usable) return false;
  struct stat info {};
  return ::lstat((folder + "/" + std::string(kEnabledMarkerFileName)).c_str(), &info) == 0;
}

std::optional<std::string> applicationProgram() {
  char self[PATH_MAX];
  if (::realpath("/proc/self/exe", self) != nullptr) {
    std::string beside(self);
    beside.erase(beside.find_last_of('/') + 1);
    beside.append(kApplicationProgramName);
    if (isExecutableFile(beside)) return beside;
  }
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr) return std::nullopt;
  std::string_view rest = searchPath;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    // A relative entry would make the AI app's working folder choose the program.
    if (entry.empty() || entry.front() != '/') continue;
    std::string candidate(entry);
    candidate.push_back('/');
    candidate.append(kApplicationProgramName);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

void launchMurmory() {
  std::optional<std::string> program = applicationProgram();
  if (!program) {
    diagnose("not inside Murmory.app; can't open it");
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The AI app waits for end of file on the relay's output; an application holding that pipe would
  // keep it open for as long as it runs.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // The relay ignores SIGPIPE, and an ignored signal would stay ignored in the application.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {program->data(), nullptr};
  pid_t pid = -1;
  int error = ::posix_spawn(&pid, program->c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    diagnose("couldn't open Murmory: " + std::string(std::strerror(error)));
    return;
  }
  launchedPid = pid;
}

void reapLaunchedApplication() {
  if (launchedPid > 0 && ::waitpid(launchedPid, nullptr, WNOHANG) == launchedPid) launchedPid = -1;
}

int waitForMurmory(double seconds, double stepSeconds) {
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stepSeconds));
  while (Clock::now() < deadline) {
    if (int fd = connectToMurmory(); fd >= 0) return fd;
    reapLaunchedApplication();
    std::this_thread::sleep_for(std::min(step, deadline - Clock::now()));
  }
  return connectToMurmory();
}

bool murmoryRefusesConnections(double seconds) {
  const std::string path = socketPath();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  int fd = connectToMurmory();
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(std::lround(seconds * 1000)));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    ::close(fd);
    return false;
  }
  char byte;
  ssize_t peeked = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  bool closedAtOnce = peeked == 0 || (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  ::close(fd);
  return closedAtOnce && ::lstat(path.c_str(), &info) == 0;
}

namespace {

// Reads the whole text as a floating-point number the way a decimal or hexadecimal literal is
// written ("+0.2", "1e-3", "0x1p-3", "nan", "inf"), without the C locale. Out-of-range values come
// back as infinity or zero with the right sign.
std::optional<double> parseWholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto format = std::chars_format::general;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    format = std::chars_format::hex;
    text.remove_prefix(2);
  }
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  double value = 0;
  const char* last = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), last, value, format);
  if (stop != last) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    long double wide = 0;
    bool tooLarge = false;
    if (std::from_chars(text.data(), last, wide, format).ec == std::errc()) {
      tooLarge = wide > 1.0L;
    } else if (auto mark = text.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
               mark != std::string_view::npos) {
      tooLarge = mark + 1 >= text.size() || text[mark + 1] != '-';
    } else {
      tooLarge = text.find_first_not_of('0') != text.find('.');
    }
    value = tooLarge ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

double retryIntervalFromEnvironment(const RelayConfiguration& configuration) {
  const char* given = std::getenv("MURMORY_MCP_RETRY_SECONDS");
  // The whole value must be the number: no white space around it.
  if (given == nullptr) return configuration.defaultRetrySeconds;
  auto value = parseWholeNumber(given);
  if (!value) return configuration.defaultRetrySeconds;
  if (std::isnan(*value)) return configuration.minimumRetrySeconds;
  return std::clamp(*value, configuration.minimumRetrySeconds, configuration.maximumRetrySeconds);
}

bool launchForbiddenByEnvironment() {
  const char* given = std::getenv("MURMORY_MCP_NO_LAUNCH");
  return given != nullptr && std::string_view(given) == "1";
}

}  // namespace murmory::relay
