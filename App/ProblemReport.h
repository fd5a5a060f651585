#pragma once
// A report of a problem for the developers, written where the user can read and send it: the
// version, the system, the application's state, the settings (never a secret) and the
// application's recent log lines. What the log keeps private stays so; on top of that the home
// folder, the user's name, e-mail addresses and anything after "Bearer " or "token=" are masked.
// The file is the user's alone (0600 in a 0700 folder).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace murmory::app {

struct ProblemReport {
  std::string version;
  std::optional<std::string> status;  // `murmory status` of the running copy
  std::vector<std::string> settings;  // "key = value"
  std::vector<std::string> logLines;

  // $XDG_DATA_HOME/Murmory/Reports.
  static std::filesystem::path defaultFolder();
  // The application's last `count` log lines in the journal, oldest first; empty without one.
  static std::vector<std::string> recentLogLines(std::size_t count);
  // The settings as `murmory settings` shows their values.
  static std::vector<std::string> settingLines();
  // `text` with the home folder, the user name, addresses and tokens masked.
  static std::string redact(std::string text);

  // Writes the report into `folder` under a new name; its path. Throws platform::FileError.
  std::filesystem::path write(const std::filesystem::path& folder) const;
  // A report of this build with `status`, the settings and the last log lines, written into the
  // default folder; its path. Throws platform::FileError.
  static std::filesystem::path writeNow(std::optional<std::string> status);
};

}  // namespace murmory::app
