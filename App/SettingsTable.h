#pragma once
// Every setting a user may change, in one table: its key, type, default, the values it allows and
// what in the running application must hear of a change. `murmory settings` and the control
// socket's settings requests read and write through it, so a value outside a row's allowed ones is
// never stored. A row is one entry of SettingsTable::all(); adding a setting is adding a row.
//
// A setting's value is read the way its consumers read it: a stored value of another type, or one
// the row does not allow, reads as the default. Secrets are not settings (`murmory keys`).
//
// Stateless; any thread.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/UserDefaults.h"

namespace murmory::app {

struct SettingDefinition {
  enum class Kind {
    boolean,     // true or false
    integer,     // whole number within [minimum, maximum], or one of `choices` when given
    number,      // finite number within [minimum, maximum]
    text,        // any text `check` accepts
    choice,      // one of `choices`, stored as text
    choiceList,  // some of `choices`, stored as one text joined by ","
  };
  // Where the value lives: its own key, or a member of the AI service's settings record.
  enum class Storage { key, aiConfig };
  // What the running application does after a change beyond its observers of the settings: the
  // transcription settings are pushed into the engine; the AI record goes through the AI service,
  // which owns it while it runs.
  enum class Effect { none, transcription, aiService };

  std::string key;
  Kind kind = Kind::boolean;
  std::string summary;
  nlohmann::json defaultValue;
  std::optional<double> minimum;
  std::optional<double> maximum;
  // The allowed values of a choice, a choice list or an integer choice; asked afresh each time.
  std::function<std::vector<std::string>(const platform::UserDefaults&)> choices;
  // Text rows: none when `text` may be stored, else why not; and what is allowed, in words.
  // Choice rows (optional): why a value outside the choices is refused, when the row can say.
  std::function<std::optional<std::string>(const std::string& text)> check;
  std::string textRule = "text";
  Storage storage = Storage::key;
  std::string member;  // Storage::aiConfig: the member of the record
  Effect effect = Effect::none;
};

class SettingsTable {
 public:
  static const std::vector<SettingDefinition>& all();
  static const SettingDefinition* find(std::string_view key);

  // What the user typed, as the row stores it; otherwise `error` says why, naming what is allowed.
  struct Parsed {
    std::optional<nlohmann::json> value;
    std::string error;
  };
  static Parsed parse(const SettingDefinition& row, std::string_view text, const platform::UserDefaults& defaults);
  // Whether a value in stored form is one the row allows.
  static bool allows(const SettingDefinition& row, const nlohmann::json& value, const platform::UserDefaults& defaults);

  // The value in effect: the stored one when the row allows it, or when its text is one `parse`
  // takes and the settings' typed reads take too (0 for false, "5" for 5); else the default.
  static nlohmann::json current(const SettingDefinition& row, const platform::UserDefaults& defaults);
  // The stored value as `current` reads it; none when it reads as the default.
  static std::optional<nlohmann::json> readable(const SettingDefinition& row, const nlohmann::json& stored,
                                                const platform::UserDefaults& defaults);
  // What the user must hear of the settings file: that it can't be read (why, and the fix), a
  // damage (what was kept, what was lost, that automatic recording waits), each stored value read
  // as its default instead (which key, what it holds, what is used), each key one edit from a
  // setting's (the setting it may mean), and each change this process could not save. One line
  // each; empty when there is nothing to tell.
  static std::vector<std::string> problems(const platform::UserDefaults& defaults);
  // Whether a value is stored for the row (a stored value it does not allow counts).
  static bool isStored(const SettingDefinition& row, const platform::UserDefaults& defaults);
  // Stores `value` (already allowed), or removes the stored value when none is given; false when
  // the settings file could not be written. Not for AI rows while the AI service runs: it owns
  // their record then.
  static bool write(const SettingDefinition& row, const std::optional<nlohmann::json>& value,
                    platform::UserDefaults& defaults);

  // "true or false", "1 to 600", "smart, alwaysAsk or auto"...
  static std::string allowedText(const SettingDefinition& row, const platform::UserDefaults& defaults);
  static std::string typeName(const SettingDefinition& row);
  // A value as the user types it: texts without quotes.
  static std::string display(const nlohmann::json& value);
};

}  // namespace murmory::app
