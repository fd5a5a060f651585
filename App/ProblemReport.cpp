#include "App/ProblemReport.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <deque>

#include "App/MCP/MCPConnectController.h"
#include "App/SettingsTable.h"
#include "Platform/FileUtil.h"
#include "Platform/IcuRegex.h"
#include "Platform/Paths.h"

namespace murmory::app {

namespace fs = std::filesystem;

fs::path ProblemReport::defaultFolder() { return platform::paths::applicationSupport() / "Reports"; }

std::vector<std::string> ProblemReport::recentLogLines(std::size_t count) {
  std::deque<std::string> lines;
  sd_journal* journal = nullptr;
  if (sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY | SD_JOURNAL_CURRENT_USER) < 0) return {};
  if (sd_journal_add_match(journal, "SYSLOG_IDENTIFIER=murmory", 0) >= 0 && sd_journal_seek_tail(journal) >= 0) {
    while (lines.size() < count && sd_journal_previous(journal) > 0) {
      const void* data = nullptr;
      std::size_t length = 0;
      std::string category;
      if (sd_journal_get_data(journal, "MURMORY_CATEGORY", &data, &length) >= 0) {
        category = std::string(static_cast<const char*>(data), length).substr(std::string_view("MURMORY_CATEGORY=").size());
      }
      if (sd_journal_get_data(journal, "MESSAGE", &data, &length) < 0) continue;
      std::string message(static_cast<const char*>(data), length);
      message.erase(0, std::string_view("MESSAGE=").size());
      std::uint64_t micros = 0;
      sd_journal_get_realtime_usec(journal, &micros);
      const std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
      std::tm utc{};
      ::gmtime_r(&seconds, &utc);
      lines.push_front(fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z [{}] {}", utc.tm_year + 1900, utc.tm_mon + 1,
                                   utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, category, message));
    }
  }
  sd_journal_close(journal);
  return {lines.begin(), lines.end()};
}

std::vector<std::string> ProblemReport::settingLines() {
  std::vector<std::string> lines;
  auto& defaults = platform::UserDefaults::standard();
  for (const auto& row : SettingsTable::all()) {
    // Names and roles say who the user is: only whether one is set goes into a report.
    const bool personal = row.key.rfind("userIdentity.", 0) == 0;
    std::string value = SettingsTable::display(SettingsTable::current(row, defaults));
    if (personal) value = value.empty() ? "(not set)" : "(set)";
    lines.push_back(row.key + " = " + value);
  }
  return lines;
}

std::string ProblemReport::redact(std::string text) {
  static const platform::IcuRegex email(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", {.mustHoldOneOf = "@"});
  static const platform::IcuRegex bearer(R"((Bearer|token=|code=)\s*[^\s&"']+)",
                                         {.caseInsensitive = true, .mustHoldOneOf = ""});
  const std::string home = platform::paths::home().string();
  if (home.size() > 1) {
    for (std::size_t at = 0; (at = text.find(home, at)) != std::string::npos;) {
      text.replace(at, home.size(), "~");
      at += 1;
    }
  }
  text = email.replaceAll(text, "<address>");
  text = bearer.replaceAll(text, "$1<hidden>");
  if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && std::string_view(user->pw_name).size() > 2) {
    const std::string name = user->pw_name;
    for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos;) {
      text.replace(at, name.size(), "<user>");
      at += 6;
    }
  }
  return text;
}

fs::path ProblemReport::write(const fs::path& folder) const {
  std::string text = "Murmory problem report\n\n";
  text += "Version: " + version + "\n";
  utsname system{};
  if (::uname(&system) == 0) text += fmt::format("System: {} {} {}\n", system.sysname, system.release, system.machine);
  text += "Status: " + status.value_or("(Murmory is not running)") + "\n\nSettings:\n";
  for (const auto& line : settings) text += "  " + line + "\n";
  text += "\nRecent log lines (private values appear as <private>):\n";
  if (logLines.empty()) text += "  (none found in the journal)\n";
  for (const auto& line : logLines) text += "  " + line + "\n";
  text = redact(std::move(text));

  // A link planted at the folder is refused: a report is written nowhere else.
  platform::makePrivateFolder(folder, platform::LooseFolder::tightenRefusingLinks);
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  const std::string stamp = fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                                        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The name is taken by creating the file, so that two reports made in the same second (two
  // processes at once) never share one.
  fs::path file = folder / ("Murmory-report-" + stamp + ".txt");
  for (int n = 2;; ++n) {
    try {
      platform::createFileExclusively(file);
      break;
    } catch (const platform::FileError& e) {
      if (e.code() != platform::FileErrorCode::alreadyExists) throw;
    }
    file = folder / fmt::format("Murmory-report-{}-{}.txt", stamp, n);
  }
  platform::writeFileAtomically(file, text, 0600);
  return file;
}

}  // namespace murmory::app

namespace murmory::app {

std::filesystem::path ProblemReport::writeNow(std::optional<std::string> status) {
  ProblemReport report;
  report.version = MCPConnectController::serverVersion();
  report.status = std::move(status);
  report.settings = settingLines();
  report.logLines = recentLogLines(300);
  return report.write(defaultFolder());
}

}  // namespace murmory::app
