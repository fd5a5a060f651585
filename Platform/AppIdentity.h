#pragma once
// Which application a Linux process belongs to, named by the bundle-style identifiers the rest of
// the system compares ("us.zoom.xos", "com.microsoft.teams2", "com.google.Chrome", ...), and the
// process facts (executable, parent, running applications) that tracing a helper to its app needs.
//
// One table maps every kind of evidence to an identifier, tried in this order: the Flatpak
// application id (/proc/<pid>/root/.flatpak-info, or the "app-flatpak-<id>-<n>.scope" cgroup), the
// Snap name (the "snap.<name>.<app>" cgroup, or an executable under /snap/<name>/), the desktop id
// of the process's systemd scope ("app[-<launcher>]-<desktop id>-<n>.scope"), then the executable's
// name. Evidence the table does not know falls back to the desktop-file id: a Flatpak or scope id
// as it is, or the id of the installed .desktop file whose Exec runs that executable.
// All functions are thread-safe; they read /proc and the installed .desktop files (once).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace murmory::platform {

struct AppIdentity {
  std::string bundleId;
  std::optional<std::string> name;  // display name, when one is known
  bool operator==(const AppIdentity&) const = default;
};

// The facts of one process, read from /proc (tests build them by hand).
struct ProcessEvidence {
  std::optional<std::string> flatpakId;
  std::optional<std::string> snapName;
  std::optional<std::string> scopeDesktopId;
  std::optional<std::string> executableName;  // base name of the executable (or comm)
};

namespace appidentity {

// The table alone: the identifier and display name for one piece of evidence ("zoom",
// "us.zoom.Zoom", "google-chrome"...), compared without regard to case; nullopt when unknown.
std::optional<AppIdentity> lookup(std::string_view token);

// The desktop id carried by a systemd unit name in a cgroup path, when it is an app scope or
// service: "app-gnome-org.gnome.Terminal-1234.scope" gives "org.gnome.Terminal"; "\x2d" escapes
// are undone. Flatpak scopes ("app-flatpak-<id>-<n>.scope") give the Flatpak id.
std::optional<std::string> desktopIdFromCgroup(std::string_view cgroupLine);
// "snap.<name>.<app>..." in a cgroup path gives <name>.
std::optional<std::string> snapNameFromCgroup(std::string_view cgroupLine);

// Resolves evidence through the table, in the order described above; `desktopIdForExecutable`
// is the installed-desktop-file fallback for an executable name.
std::optional<AppIdentity> resolve(const ProcessEvidence& evidence,
                                   std::optional<std::string> (*desktopIdForExecutable)(std::string_view) = nullptr);

// Reads the evidence of a live process; nullopt when the process does not exist.
std::optional<ProcessEvidence> evidenceOf(std::int32_t pid);

}  // namespace appidentity

// The application of a running process; nullopt when nothing identifies it.
std::optional<AppIdentity> appIdentityForProcess(std::int32_t pid);
// The identifier alone.
std::optional<std::string> bundleIdForProcess(std::int32_t pid);
// The desktop-file id whose Exec is the executable `name` (or whose StartupWMClass is `name`).
std::optional<std::string> desktopIdForExecutable(std::string_view name);
// The display name (Name=) of an installed desktop file id.
std::optional<std::string> desktopFileName(std::string_view desktopId);

// The resolved path of a process's executable; nullopt for pid < 1 or when unreadable.
std::optional<std::filesystem::path> executablePath(std::int32_t pid);
// The parent process; nullopt for pid < 1 or when unreadable.
std::optional<std::int32_t> parentPid(std::int32_t pid);
// When the process started, in clock ticks since boot (/proc's own measure): with the pid, it names
// one process even once the pid is reused. None when no such process runs.
std::optional<std::uint64_t> processStartTime(std::int32_t pid);
// The kernel's short name of the process (comm).
std::optional<std::string> processName(std::int32_t pid);

// One running application as the desktop sees it.
struct RunningApplication {
  std::int32_t pid = 0;
  std::optional<std::string> bundleID;
  std::optional<std::string> name;
  // The folder the application's executable lies in (resolved); the Linux counterpart of a
  // bundle: helpers whose executables lie inside it belong to the application.
  std::optional<std::string> bundlePath;
  // The application's own top process, not one of its helpers (its parent is not the same app).
  bool isRegular = false;
  bool operator==(const RunningApplication&) const = default;
};

// Every identified process of the user's session. Unidentified processes are left out.
std::vector<RunningApplication> runningApplications();

// The install folders (as bundlePath above) of the applications registered for https links.
std::set<std::string> webLinkHandlerPaths();

}  // namespace murmory::platform
