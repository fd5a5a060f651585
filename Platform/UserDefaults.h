#pragma once
// The application's settings: typed values by key, persisted as JSON and written atomically.
// A stored value of another type is read from its text where that text reads as the type asked
// for (0 and "no" as false, "5" as 5); otherwise as the caller's default. Every set notifies observers, and
// edits made to the file by another process are picked up (inotify) and notified too. A set goes
// onto the file as it is at that moment, read and written under a lock of the settings folder
// that every process writing these settings takes: sets made at once by several processes are all
// kept. Thread-safe.
#include <asio.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/NotificationCenter.h"

namespace murmory::platform {

class UserDefaults {
 public:
  // The application's settings in applicationConfig()/"settings.json".
  static UserDefaults& standard();
  explicit UserDefaults(std::filesystem::path file);
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // A settings file that could not be parsed is copied aside before anything replaces it, and what
  // can still be read of it is kept (recoverObject): the values read are the settings.
  struct Damage {
    std::optional<std::string> copyName;  // the copy's file name beside the file; none when no copy could be kept
    std::vector<std::string> lostKeys;    // settings named in it whose values could not be read
    bool lostText = false;                // a part of it that may have held other settings could not be read
    bool lostSomething() const { return lostText || !lostKeys.empty(); }
  };
  // Set when the file was damaged as these settings were loaded.
  std::optional<Damage> damagedAtLoad() const;
  // A damage stays recorded in the settings themselves, under this key, from the read that found
  // it (written with the next change) until the user answers for it, so that every process, and
  // every later launch, can tell it, and knows when the values in effect may not be the user's.
  static constexpr const char* damageKey = "settingsDamage";
  std::optional<Damage> unansweredDamage() const;
  // The user has looked at the settings: the recorded damage goes. False when the file could not
  // be written.
  bool answerDamage();

  // A settings file that is there and cannot be read (not the user's to read, a folder at its
  // place, a read error): its settings read as their defaults, and nothing is written to it, since
  // a write would replace what it holds. Each change is then kept in memory only (store() is false)
  // and written with the first change after the file reads again; a read that works again, at a
  // change or an outside edit or a change of the file's owner or mode, ends this.
  struct Unreadable {
    std::string cause;                 // the system's words ("Permission denied")
    int error = 0;                     // its errno
    std::optional<unsigned> owner;     // the file's owner, when it is not this process's user
  };
  std::optional<Unreadable> unreadable() const;
  // Keys changed in this process that no write has carried to the file yet, in key order.
  std::vector<std::string> unsavedKeys() const;
  const std::filesystem::path& file() const;

  // "true", "on", "yes", "1" and "false", "off", "no", "0"; none for any other word.
  static std::optional<bool> booleanWord(std::string_view word);

  // Whether two different keys are one edit apart: a character added, taken out or changed, or
  // two neighbours swapped ("autoRecordEnable" and "autoRecordEnabled").
  static bool oneEditApart(std::string_view a, std::string_view b);

  bool contains(const std::string& key) const;
  std::vector<std::string> keys() const;  // the stored keys, in order
  bool boolean(const std::string& key, bool fallback = false) const;
  std::int64_t integer(const std::string& key, std::int64_t fallback = 0) const;
  double number(const std::string& key, double fallback = 0) const;  // integers read as numbers too
  std::string text(const std::string& key, const std::string& fallback = {}) const;
  std::optional<std::string> optionalText(const std::string& key) const;
  std::vector<std::string> textList(const std::string& key) const;  // wrong type reads as empty
  std::optional<nlohmann::json> value(const std::string& key) const;

  void setBoolean(const std::string& key, bool value);
  void setInteger(const std::string& key, std::int64_t value);
  void setNumber(const std::string& key, double value);  // non-finite values are refused (ignored)
  void setText(const std::string& key, const std::string& value);
  void setTextList(const std::string& key, const std::vector<std::string>& value);
  void setValue(const std::string& key, const nlohmann::json& value);
  void remove(const std::string& key);
  // Sets the value (removes it when none is given) as above; false when the file could not be
  // written. The value is kept in memory all the same, and the next change writes it again.
  bool store(const std::string& key, const std::optional<nlohmann::json>& value);
  // store() of what `next` makes of the key's value as the file holds it now (none: not set), with
  // no other writer of these settings in between: a change to one part of a stored record keeps
  // the parts another process changed.
  bool update(const std::string& key,
              const std::function<std::optional<nlohmann::json>(const std::optional<nlohmann::json>& current)>& next);

  // Called with the changed key after every set or remove, and for each key an outside edit
  // changed. Called on the thread that made the change, or the watcher thread for outside edits.
  using Observer = std::function<void(const std::string& key)>;
  [[nodiscard]] ObserverToken observe(Observer observer);
  // The same, delivered on `executor` (a strand of it, one key at a time, in order) the way
  // NotificationCenter delivers: what a coordinator on the main loop uses. An observer removed
  // before a queued delivery runs is not called.
  [[nodiscard]] ObserverToken observe(asio::any_io_executor executor, Observer observer);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmory::platform
