#include "App/SettingsCommand.h"

#include <fmt/format.h>

#include "App/SettingsTable.h"
#include "Platform/Unicode.h"

namespace murmory::app {

namespace {

constexpr const char* usage =
    "usage: murmory settings [get KEY | set KEY VALUE | reset KEY]\n";

// Every line: keys and values come from the user, the settings file or the running copy, and
// nothing of theirs may steer the terminal.
void print(std::FILE* to, const std::string& text) {
  std::fprintf(to, "%s\n", platform::unicode::displayableText(text, platform::unicode::TextLines::oneLine).c_str());
}

const SettingDefinition* rowOrComplain(const std::string& key, std::FILE* err) {
  const auto* row = SettingsTable::find(key);
  if (row == nullptr) print(err, "Unknown setting " + key + ". `murmory settings` lists them.");
  return row;
}

std::string line(const SettingDefinition& row, const platform::UserDefaults& defaults) {
  const std::string value = SettingsTable::display(SettingsTable::current(row, defaults));
  const std::string fallback = SettingsTable::display(row.defaultValue);
  return fmt::format("{} = {} (default {}; {}: {}) {}", row.key, value.empty() ? "\"\"" : value,
                     fallback.empty() ? "\"\"" : fallback, SettingsTable::typeName(row),
                     SettingsTable::allowedText(row, defaults), row.summary);
}

// The reply line's text and whether it was accepted.
int answer(const std::string& reply, std::FILE* out, std::FILE* err) {
  const bool ok = reply.rfind("ok", 0) == 0;
  print(ok ? out : err, reply.substr(std::min<std::size_t>(reply.size(), ok ? 3 : 8)));
  return ok ? 0 : 1;
}

}  // namespace

int runSettingsCommand(const std::vector<std::string>& arguments, std::FILE* out, std::FILE* err,
                       platform::UserDefaults& defaults, const std::function<std::optional<std::string>(const std::string&)>& ask) {
  // The answers below may be defaults, not what the user wrote: say why, before them.
  for (const auto& problem : SettingsTable::problems(defaults)) print(err, problem);
  if (arguments.empty()) {
    for (const auto& row : SettingsTable::all()) print(out, line(row, defaults));
    return 0;
  }
  const std::string& verb = arguments[0];
  if (verb == "get" && arguments.size() == 2) {
    const auto* row = rowOrComplain(arguments[1], err);
    if (row == nullptr) return 1;
    print(out, SettingsTable::display(SettingsTable::current(*row, defaults)));
    return 0;
  }
  const bool set = verb == "set" && arguments.size() == 3;
  const bool reset = verb == "reset" && arguments.size() == 2;
  if (!set && !reset) {
    std::fputs(usage, err);
    return 1;
  }
  const auto* row = rowOrComplain(arguments[1], err);
  if (row == nullptr) return 1;
  std::optional<nlohmann::json> value;
  if (set) {
    auto parsed = SettingsTable::parse(*row, arguments[2], defaults);
    if (!parsed.value) {
      print(err, parsed.error);
      return 1;
    }
    value = std::move(parsed.value);
  }
  const std::string request = set ? "settings set " + row->key + " " + value->dump() : "settings reset " + row->key;
  if (auto reply = ask(request)) return answer(*reply, out, err);
  // Nobody runs: the file is the setting, read at the next start.
  if (!SettingsTable::write(*row, value, defaults)) {
    print(err, "The settings file could not be written; " + row->key + " is unchanged.");
    return 1;
  }
  print(out, row->key + " = " + SettingsTable::display(SettingsTable::current(*row, defaults)) +
                 " (Murmory is not running: it takes the setting when it starts)");
  return 0;
}

}  // namespace murmory::app
