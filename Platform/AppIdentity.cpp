#include "Platform/AppIdentity.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace murmory::platform {
namespace {

struct TableEntry {
  const char* bundleId;
  const char* name;
  std::vector<const char*> tokens;  // executables, Flatpak ids, snap names, desktop ids
};

const std::vector<TableEntry>& table() {
  static const std::vector<TableEntry> entries = {
      {"us.zoom.xos", "zoom.us", {"zoom", "zoomlauncher", "zoom.real", "zoomwebviewhost", "us.zoom.zoom", "zoom-client", "zoom_zoom"}},
      {"com.microsoft.teams2", "Microsoft Teams",
       {"teams", "msteams", "teams-for-linux", "com.github.ismaelmartinez.teams_for_linux", "teams-insiders"}},
      {"com.google.Chrome", "Google Chrome",
       {"chrome", "google-chrome", "google-chrome-stable", "google-chrome-beta", "com.google.chrome"}},
      {"org.chromium.Chromium", "Chromium", {"chromium", "chromium-browser", "org.chromium.chromium"}},
      {"org.mozilla.firefox", "Firefox",
       {"firefox", "firefox-esr", "firefox-bin", "org.mozilla.firefox", "firefox_firefox", "firefox-developer-edition"}},
      {"org.mozilla.nightly", "Firefox Nightly", {"firefox-nightly"}},
      {"com.microsoft.edgemac", "Microsoft Edge",
       {"msedge", "microsoft-edge", "microsoft-edge-stable", "microsoft-edge-beta", "com.microsoft.edge"}},
      {"com.brave.Browser", "Brave Browser", {"brave", "brave-browser", "brave-browser-stable", "com.brave.browser"}},
      {"com.operasoftware.Opera", "Opera", {"opera", "com.opera.opera"}},
      {"com.vivaldi.Vivaldi", "Vivaldi", {"vivaldi", "vivaldi-bin", "vivaldi-stable", "com.vivaldi.vivaldi"}},
      {"app.zen-browser.zen", "Zen Browser", {"zen", "zen-bin", "zen-browser", "app.zen_browser.zen"}},
      {"net.waterfox.waterfox", "Waterfox", {"waterfox", "net.waterfox.waterfox"}},
      {"io.gitlab.librewolf-community", "LibreWolf", {"librewolf", "io.gitlab.librewolf-community"}},
      {"one.ablaze.floorp", "Floorp", {"floorp", "one.ablaze.floorp"}},
      {"com.tinyspeck.slackmacgap", "Slack", {"slack", "com.slack.slack"}},
      {"com.hnc.Discord", "Discord", {"discord", "discord-ptb", "discord-canary", "com.discordapp.discord"}},
      {"com.cisco.webexmeetingsapp", "Webex", {"webex", "ciscocollabhost", "webexmeetings", "com.cisco.webex"}},
      {"com.skype.skype", "Skype", {"skype", "skypeforlinux", "com.skype.client"}},
      {"net.whatsapp.WhatsApp", "WhatsApp",
       {"whatsapp", "whatsapp-for-linux", "whatsie", "com.github.eneshecan.whatsappforlinux", "wasistlos"}},
  };
  return entries;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    data.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (data.size() > (1u << 20)) break;
  }
  return data;
}

std::string unescapeUnit(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      int value = 0;
      auto [p, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
      if (ec == std::errc() && p == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The Flatpak application id from the sandbox's info file.
std::optional<std::string> flatpakIdOf(std::int32_t pid) {
  auto info = readSmallFile("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
  if (!info) return std::nullopt;
  std::istringstream lines(*info);
  std::string line;
  bool inApplication = false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line[0] == '[') {
      inApplication = line.rfind("[Application]", 0) == 0;
      continue;
    }
    if (inApplication && line.rfind("name=", 0) == 0 && line.size() > 5) return line.substr(5);
  }
  return std::nullopt;
}

struct DesktopEntry {
  std::string id;
  std::optional<std::string> name;
  std::string executable;  // base name of the first word of Exec
  std::optional<std::string> wmClass;
  std::string executablePath;  // resolved path when found on PATH or absolute
  bool handlesWebLinks = false;
};

std::string findOnPath(const std::string& exe) {
  std::error_code ec;
  if (exe.find('/') != std::string::npos) {
    auto p = std::filesystem::canonical(exe, ec);
    return ec ? std::string() : p.string();
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::istringstream parts(dirs);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / exe;
    if (access(candidate.c_str(), X_OK) == 0) {
      auto p = std::filesystem::canonical(candidate, ec);
      if (!ec) return p.string();
    }
  }
  return {};
}

const std::vector<DesktopEntry>& desktopEntries() {
  static const std::vector<DesktopEntry> entries = [] {
    std::vector<DesktopEntry> result;
    std::vector<std::filesystem::path> roots;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && *dataHome == '/') roots.emplace_back(dataHome);
    else if (home && *home) roots.emplace_back(std::filesystem::path(home) / ".local/share");
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::istringstream dirs(dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (!dir.empty()) roots.emplace_back(dir);
    }
    roots.emplace_back("/var/lib/flatpak/exports/share");
    roots.emplace_back("/var/lib/snapd/desktop");
    std::set<std::string> seen;
    for (const auto& root : roots) {
      std::error_code ec;
      std::filesystem::directory_iterator it(root / "applications", ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const auto& file = it->path();
        if (file.extension() != ".desktop") continue;
        std::string id = file.stem().string();
        if (!seen.insert(id).second) continue;  // earlier roots take precedence
        auto content = readSmallFile(file.string());
        if (!content) continue;
        DesktopEntry entry;
        entry.id = id;
        std::istringstream lines(*content);
        std::string line;
        bool inMain = false;
        while (std::getline(lines, line)) {
          if (!line.empty() && line[0] == '[') {
            inMain = line == "[Desktop Entry]";
            continue;
          }
          if (!inMain) continue;
          if (line.rfind("Name=", 0) == 0 && !entry.name) entry.name = line.substr(5);
          else if (line.rfind("StartupWMClass=", 0) == 0) entry.wmClass = line.substr(15);
          else if (line.rfind("MimeType=", 0) == 0) entry.handlesWebLinks = line.find("x-scheme-handler/https") != std::string::npos;
          else if (line.rfind("Exec=", 0) == 0) {
            std::istringstream words(line.substr(5));
            std::string word;
            while (words >> word) {
              if (word == "env" || word.find('=') != std::string::npos) continue;  // env VAR=x prog
              if (!word.empty() && word.front() == '"') word.erase(0, 1);
              if (!word.empty() && word.back() == '"') word.pop_back();
              entry.executable = std::filesystem::path(word).filename().string();
              entry.executablePath = findOnPath(word);
              break;
            }
          }
        }
        if (!entry.executable.empty() || entry.wmClass) result.push_back(std::move(entry));
      }
    }
    return result;
  }();
  return entries;
}

std::optional<std::int32_t> parseInt(std::string_view text) {
  std::int32_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

namespace appidentity {

std::optional<AppIdentity> lookup(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string key = lower(token);
  for (const auto& entry : table()) {
    for (const char* t : entry.tokens) {
      if (key == t) return AppIdentity{entry.bundleId, std::string(entry.name)};
    }
  }
  return std::nullopt;
}

std::optional<std::string> desktopIdFromCgroup(std::string_view cgroupLine) {
  // The unit is the last path component.
  auto slash = cgroupLine.rfind('/');
  std::string_view unit = slash == std::string_view::npos ? cgroupLine : cgroupLine.substr(slash + 1);
  while (!unit.empty() && (unit.back() == '\n' || unit.back() == '\r')) unit.remove_suffix(1);
  if (unit.rfind("app-", 0) != 0) return std::nullopt;
  std::string_view body = unit.substr(4);
  if (body.size() > 6 && body.substr(body.size() - 6) == ".scope") {
    body.remove_suffix(6);
    auto dash = body.rfind('-');  // "-<random>"
    if (dash == std::string_view::npos) return std::nullopt;
    body = body.substr(0, dash);
  } else if (body.size() > 8 && body.substr(body.size() - 8) == ".service") {
    body.remove_suffix(8);
    auto at = body.find('@');  // "@<random>"
    if (at != std::string_view::npos) body = body.substr(0, at);
  } else {
    return std::nullopt;
  }
  // Literal dashes inside the id are escaped as \x2d, so a remaining dash ends the launcher.
  auto dash = body.find('-');
  if (dash != std::string_view::npos) body = body.substr(dash + 1);
  if (body.empty()) return std::nullopt;
  return unescapeUnit(body);
}

std::optional<std::string> snapNameFromCgroup(std::string_view cgroupLine) {
  auto pos = cgroupLine.find("snap.");
  while (pos != std::string_view::npos) {
    if (pos == 0 || cgroupLine[pos - 1] == '/' || cgroupLine[pos - 1] == '-') {
      std::string_view rest = cgroupLine.substr(pos + 5);
      auto dot = rest.find('.');
      if (dot != std::string_view::npos && dot > 0) return std::string(rest.substr(0, dot));
    }
    pos = cgroupLine.find("snap.", pos + 1);
  }
  return std::nullopt;
}

std::optional<AppIdentity> resolve(const ProcessEvidence& evidence,
                                   std::optional<std::string> (*desktopIdForExe)(std::string_view)) {
  for (const auto* token : {&evidence.flatpakId, &evidence.snapName, &evidence.scopeDesktopId, &evidence.executableName}) {
    if (*token) {
      if (auto known = lookup(**token)) return known;
    }
  }
  // Desktop-file fallbacks: the sandbox or scope id as it is, else the installed desktop file.
  if (evidence.flatpakId) return AppIdentity{*evidence.flatpakId, std::nullopt};
  if (evidence.scopeDesktopId) return AppIdentity{*evidence.scopeDesktopId, std::nullopt};
  if (evidence.executableName && desktopIdForExe) {
    if (auto id = desktopIdForExe(*evidence.executableName)) {
      if (auto known = lookup(*id)) return known;
      return AppIdentity{*id, std::nullopt};
    }
  }
  return std::nullopt;
}

std::optional<ProcessEvidence> evidenceOf(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  std::string base = "/proc/" + std::to_string(pid);
  auto cgroup = readSmallFile(base + "/cgroup");
  if (!cgroup) return std::nullopt;
  ProcessEvidence evidence;
  evidence.flatpakId = flatpakIdOf(pid);
  std::istringstream lines(*cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    if (!evidence.snapName) evidence.snapName = snapNameFromCgroup(line);
    if (auto id = desktopIdFromCgroup(line)) {
      // A Flatpak scope names the Flatpak app; take it when the info file was unreadable.
      if (line.find("app-flatpak-") != std::string::npos) {
        if (!evidence.flatpakId) evidence.flatpakId = id;
      } else if (!evidence.scopeDesktopId) {
        evidence.scopeDesktopId = id;
      }
    }
  }
  if (auto exe = executablePath(pid)) {
    evidence.executableName = exe->filename().string();
    // A snap's executable lies under /snap/<name>/.
    auto text = exe->string();
    if (!evidence.snapName && text.rfind("/snap/", 0) == 0) {
      auto end = text.find('/', 6);
      if (end != std::string::npos) evidence.snapName = text.substr(6, end - 6);
    }
  } else {
    evidence.executableName = processName(pid);
  }
  return evidence;
}

}  // namespace appidentity

std::optional<std::string> desktopIdForExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  std::string key = lower(name);
  for (const auto& entry : desktopEntries()) {
    if (lower(entry.executable) == key) return entry.id;
  }
  for (const auto& entry : desktopEntries()) {
    if (entry.wmClass && lower(*entry.wmClass) == key) return entry.id;
  }
  return std::nullopt;
}

std::optional<std::string> desktopFileName(std::string_view desktopId) {
  for (const auto& entry : desktopEntries()) {
    if (entry.id == desktopId) return entry.name;
  }
  return std::nullopt;
}

std::optional<AppIdentity> appIdentityForProcess(std::int32_t pid) {
  auto evidence = appidentity::evidenceOf(pid);
  if (!evidence) return std::nullopt;
  auto identity = appidentity::resolve(*evidence, &desktopIdForExecutable);
  if (identity && !identity->name) identity->name = desktopFileName(identity->bundleId);
  return identity;
}

std::optional<std::string> bundleIdForProcess(std::int32_t pid) {
  auto identity = appIdentityForProcess(pid);
  if (!identity) return std::nullopt;
  return identity->bundleId;
}

std::optional<std::filesystem::path> executablePath(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec || target.empty()) return std::nullopt;
  // A replaced executable reads as "<path> (deleted)"; the path still names the app.
  auto text = target.string();
  const std::string deleted = " (deleted)";
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0) {
    target = text.substr(0, text.size() - deleted.size());
  }
  return target;
}

namespace {
// Field `number` (counted from 1, past the name: 3 or more) of /proc/<pid>/stat.
std::optional<std::string> statField(std::int32_t pid, int number) {
  if (pid < 1) return std::nullopt;
  auto stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so parse after the last ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat->substr(close + 1));
  std::string field;
  for (int index = 3; index <= number; ++index)
    if (!(rest >> field)) return std::nullopt;
  return field;
}
}  // namespace

std::optional<std::int32_t> parentPid(std::int32_t pid) {
  auto ppid = statField(pid, 4);
  if (!ppid) return std::nullopt;
  return parseInt(*ppid);
}

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
  auto start = statField(pid, 22);
  if (!start) return std::nullopt;
  const std::string& field = *start;
  std::uint64_t ticks = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), ticks);
  if (error != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return ticks;
}

std::optional<std::string> processName(std::int32_t pid) {
  if (pid < 1) return std::nullopt;
  auto comm = readSmallFile("/proc/" + std::to_string(pid) + "/comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  if (comm->empty()) return std::nullopt;
  return comm;
}

std::vector<RunningApplication> runningApplications() {
  struct Seen {
    std::int32_t pid;
    std::int32_t parent;
    RunningApplication app;
  };
  std::vector<Seen> found;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  uid_t me = getuid();
  while (dirent* entry = readdir(proc)) {
    auto pid = parseInt(entry->d_name);
    if (!pid || *pid < 1) continue;
    // Only the user's own processes make up the session's applications (root sees all).
    struct stat st {};
    if (me != 0 && (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != me)) continue;
    auto identity = appIdentityForProcess(*pid);
    if (!identity) continue;
    RunningApplication app;
    app.pid = *pid;
    app.bundleID = identity->bundleId;
    app.name = identity->name ? identity->name : processName(*pid);
    if (auto exe = executablePath(*pid)) app.bundlePath = exe->parent_path().string();
    found.push_back({*pid, parentPid(*pid).value_or(0), std::move(app)});
  }
  closedir(proc);
  std::map<std::int32_t, std::string> bundleByPid;
  for (const auto& s : found) bundleByPid[s.pid] = *s.app.bundleID;
  std::vector<RunningApplication> result;
  for (auto& s : found) {
    auto parent = bundleByPid.find(s.parent);
    s.app.isRegular = parent == bundleByPid.end() || parent->second != *s.app.bundleID;
    result.push_back(std::move(s.app));
  }
  return result;
}

std::set<std::string> webLinkHandlerPaths() {
  std::set<std::string> paths;
  for (const auto& entry : desktopEntries()) {
    if (!entry.handlesWebLinks || entry.executablePath.empty()) continue;
    auto folder = std::filesystem::path(entry.executablePath).parent_path().string();
    // A shared bin folder is no app's own: it would make every program there a browser.
    static const std::set<std::string> shared = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                                                 "/usr/games", "/snap/bin"};
    if (!shared.count(folder)) paths.insert(folder);
  }
  return paths;
}

}  // namespace murmory::platform
