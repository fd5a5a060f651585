#include "Platform/UserDefaults.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "Platform/FileUtil.h"
#include "Platform/LenientJson.h"
#include "Platform/Logger.h"
#include "Platform/Paths.h"

namespace murmory::platform {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {
const Logger log("UserDefaults");

// Far above any real settings file; a bigger one is treated as damaged rather than loaded.
constexpr std::uint64_t kMaxFileBytes = 16 * 1024 * 1024;

struct ObserverList {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<const UserDefaults::Observer>> observers;
  std::uint64_t nextId = 1;
};

nlohmann::json damageRecord(const UserDefaults::Damage& damage) {
  return json{{"copy", damage.copyName ? json(*damage.copyName) : json()}, {"lost", damage.lostKeys}, {"lostText", damage.lostText}};
}

std::optional<UserDefaults::Damage> damageOf(const std::optional<json>& record) {
  if (!record || !record->is_object()) return std::nullopt;
  UserDefaults::Damage damage;
  if (auto copy = record->find("copy"); copy != record->end() && copy->is_string()) damage.copyName = copy->get<std::string>();
  if (auto lost = record->find("lost"); lost != record->end() && lost->is_array()) {
    for (const auto& key : *lost)
      if (key.is_string()) damage.lostKeys.push_back(key.get<std::string>());
  }
  auto lostText = record->find("lostText");
  // A record that does not say whether text was lost may have lost some.
  damage.lostText = lostText == record->end() || !lostText->is_boolean() || lostText->get<bool>();
  return damage;
}

// The file's object; nullopt when it is unreadable (`unreadable` then says why). An absent file
// is an empty object. A damaged one (a copy is then kept beside it, and `damage` says so) reads as
// what can still be read of it, with a record of the damage under damageKey when it lost anything.
std::optional<json> readObject(const fs::path& file, std::optional<UserDefaults::Damage>* damage,
                               std::optional<UserDefaults::Unreadable>* unreadable) {
  std::string text;
  unreadable->reset();
  try {
    text = readFile(file, kMaxFileBytes);
    json parsed = json::parse(text, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  } catch (const FileError& e) {
    if (e.code() == FileErrorCode::notFound) return json::object();
    if (e.code() != FileErrorCode::tooLarge) {
      // Unreadable is not damaged: leave the file alone and keep no copy.
      log.error("Could not read settings: {}", platform::failure(e));
      UserDefaults::Unreadable why;
      why.error = e.errnoValue();
      why.cause = e.errnoValue() != 0 ? std::strerror(e.errnoValue()) : "it could not be read";
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && st.st_uid != ::geteuid()) why.owner = st.st_uid;
      *unreadable = std::move(why);
      return std::nullopt;
    }
  }
  RecoveredObject recovered = recoverObject(text);
  if (text.empty()) recovered.lostText = true;  // too large to read, or emptied
  UserDefaults::Damage found;
  found.lostKeys = recovered.lostKeys;
  found.lostText = recovered.lostText;
  if (auto copy = keepDamagedCopy(file)) {
    found.copyName = copy->filename().string();
    // Its name only: the folder lies in the user's home.
    log.error("Settings file is damaged; {} settings read from it, {} lost (copy kept beside it as {})",
              recovered.values.size(), pub(std::string(found.lostSomething() ? "some" : "none")), pub(*found.copyName));
  } else {
    log.error("Settings file is damaged; {} settings read from it, {} lost (no copy could be kept)",
              recovered.values.size(), pub(std::string(found.lostSomething() ? "some" : "none")));
  }
  json values = std::move(recovered.values);
  {
    // A damage not yet answered stays told with this one: its lost settings are still lost.
    UserDefaults::Damage told = found;
    if (auto earlier = damageOf(values.contains(UserDefaults::damageKey) ? std::optional<json>(values[UserDefaults::damageKey])
                                                                         : std::nullopt)) {
      for (const auto& key : earlier->lostKeys)
        if (std::find(told.lostKeys.begin(), told.lostKeys.end(), key) == told.lostKeys.end()) told.lostKeys.push_back(key);
      told.lostText = told.lostText || earlier->lostText;
    }
    values[UserDefaults::damageKey] = damageRecord(told);
  }
  if (damage != nullptr) *damage = std::move(found);
  return values;
}

// Where a write of `file` goes: the file a link at its name leads to (a settings file kept among
// the user's dotfiles stays theirs), else the file itself.
fs::path throughLinks(const fs::path& file) {
  fs::path at = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) return at;
    const fs::path target = fs::read_symlink(at, ec);
    if (ec) return at;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return at;
}

// Holds the settings folder locked against the other processes that write the settings (flock on
// the folder itself, so no file is added beside them); unlocked when it goes. Where the folder
// can't be locked (over NFS the kernel takes the lock as a write lock, which a folder's read-only
// descriptor cannot hold), a lock file in it is; every process on that folder meets the same
// refusal and so takes the same lock. A file system that refuses both is said in the log, and the
// change goes on unlocked: a change is not lost for want of a lock.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& folder) {
    const fs::path at = folder.empty() ? fs::path(".") : folder;
    fd_ = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int rc = -1;
    if (fd_ >= 0) {
      while ((rc = ::flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
      }
    }
    if (rc == 0) return;
    const std::string folderRefusal = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    try {
      file_.emplace(ProcessFileLock::lock(at / ".settings.lock"));
    } catch (const FileError& e) {
      static std::atomic<bool> told{false};
      if (!told.exchange(true))
        log.error("The settings folder can't be locked ({}; {}): settings changed at the same moment by several Murmory "
                  "programs may overwrite each other",
                  pub(folderRefusal), failure(e));
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
  std::optional<ProcessFileLock> file_;
};

}  // namespace

struct UserDefaults::Impl {
  fs::path file;
  std::optional<Damage> damagedAtLoad;  // set once, before any other thread sees the object

  mutable std::mutex mutex;  // guards values, unreadable and unsavedKeys
  json values = json::object();
  std::optional<Unreadable> unreadable;
  std::vector<std::string> unsavedKeys;  // the keys of `unsaved`, for readers that do not take fileMutex

  // Serialises changes and outside-edit reloads in this process; the folder lock does so across
  // processes. Never taken while `mutex` is held.
  std::mutex fileMutex;
  // Changes this process made that no write has carried to the file yet (a failed write): each
  // later change and reload lays them over what the file holds. REQUIRES: fileMutex held
  std::map<std::string, std::optional<json>> unsaved;
  // The file became unreadable, or read again, since observers last heard of it: they hear
  // damageKey, whose meaning (may the values in effect not be the user's?) it changes.
  // REQUIRES: fileMutex held
  bool readabilityChanged = false;
  void heardReadability(std::vector<std::string>& changed) {
    if (!readabilityChanged) return;
    readabilityChanged = false;
    if (std::find(changed.begin(), changed.end(), damageKey) == changed.end()) changed.push_back(damageKey);
  }

  std::shared_ptr<ObserverList> observers = std::make_shared<ObserverList>();

  int inotifyFd = -1;
  int stopFd = -1;
  std::jthread watcher;

  ~Impl() {
    if (stopFd >= 0) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof one);
    }
    if (watcher.joinable()) watcher.join();
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (stopFd >= 0) ::close(stopFd);
  }

  std::optional<json> lookup(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return *it;
  }

  void notify(const std::string& key) {
    std::vector<std::shared_ptr<const Observer>> targets;
    {
      std::lock_guard lock(observers->mutex);
      for (const auto& [id, observer] : observers->observers) targets.push_back(observer);
    }
    for (const auto& observer : targets) (*observer)(key);
  }

  static void apply(json& object, const std::string& key, const std::optional<json>& value) {
    if (value) {
      object[key] = *value;
    } else {
      object.erase(key);
    }
  }

  // Makes `fresh`, with the unsaved changes laid over it, the values; the keys whose values that
  // changed. REQUIRES: fileMutex held
  std::vector<std::string> adopt(json fresh) {
    for (const auto& [key, value] : unsaved) apply(fresh, key, value);
    std::vector<std::string> changed;
    std::lock_guard lock(mutex);
    std::set<std::string> keys;
    for (const auto& item : values.items()) keys.insert(item.key());
    for (const auto& item : fresh.items()) keys.insert(item.key());
    for (const auto& key : keys) {
      auto before = values.find(key);
      auto after = fresh.find(key);
      bool had = before != values.end();
      bool has = after != fresh.end();
      if (had != has || (had && *before != *after)) changed.push_back(key);
    }
    values = std::move(fresh);
    return changed;
  }

  // What the file holds now; where a damage lost some of it, the values this process had stand
  // for what could not be read. REQUIRES: fileMutex held
  std::optional<json> readCurrent() {
    std::optional<Damage> damage;
    std::optional<Unreadable> why;
    auto fresh = readObject(file, &damage, &why);
    {
      std::lock_guard lock(mutex);
      if (unreadable.has_value() != why.has_value()) readabilityChanged = true;
      unreadable = std::move(why);
    }
    if (!fresh || !damage || !damage->lostSomething()) return fresh;
    json merged;
    {
      std::lock_guard lock(mutex);
      merged = values;
    }
    for (const auto& item : fresh->items()) merged[item.key()] = item.value();
    return merged;
  }

  // The change goes onto what the file holds now, read under the folder lock, so that a change
  // another process wrote since this one last read is kept. Observers hear the key, and every key
  // the file had changed meanwhile.
  bool change(const std::string& key, const std::optional<json>& value) {
    return update(key, [&value](const std::optional<json>&) { return value; });
  }

  bool update(const std::string& key, const std::function<std::optional<json>(const std::optional<json>&)>& next) {
    std::vector<std::string> changed;
    bool saved = false;
    {
      std::lock_guard fileLock(fileMutex);
      FolderLock folderLock(file.parent_path());
      // A damaged file is replaced with what can be read of it; an unreadable one is never
      // replaced: the change is this process's alone until it reads again.
      json base;
      const auto fresh = readCurrent();
      if (fresh) {
        base = *fresh;
      } else {
        std::lock_guard lock(mutex);
        base = values;
      }
      for (const auto& [unsavedKey, unsavedValue] : unsaved) apply(base, unsavedKey, unsavedValue);
      const auto current = base.find(key);
      const std::optional<json> value = next(current == base.end() ? std::nullopt : std::optional<json>(*current));
      apply(base, key, value);
      unsaved.erase(key);
      changed = adopt(std::move(base));
      std::string text;
      {
        std::lock_guard lock(mutex);
        text = values.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
      }
      try {
        if (!fresh) throw FileError(FileErrorCode::permissionDenied, "the settings file can't be read, so it is not written over");
        writeFileAtomically(throughLinks(file), text);
        unsaved.clear();
        saved = true;
      } catch (const std::exception& e) {
        // The value stays in memory for this run; the next change tries again with it.
        log.error("Could not save settings: {}", platform::failure(e));
        unsaved[key] = value;
      }
      noteUnsaved();
      heardReadability(changed);
    }
    if (std::find(changed.begin(), changed.end(), key) == changed.end()) changed.push_back(key);
    for (const auto& each : changed) notify(each);
    return saved;
  }

  // REQUIRES: fileMutex held
  void noteUnsaved() {
    std::vector<std::string> keys;
    for (const auto& [key, value] : unsaved) keys.push_back(key);
    std::lock_guard lock(mutex);
    unsavedKeys = std::move(keys);
  }

  void reload() {
    std::vector<std::string> changed;
    {
      std::lock_guard fileLock(fileMutex);
      auto fresh = readCurrent();
      // An unreadable file keeps what we have, and is never written until it reads again.
      if (fresh) changed = adopt(std::move(*fresh));
      heardReadability(changed);
    }
    for (const auto& key : changed) notify(key);
  }

  // Edits, and a change of owner or mode, which may make an unreadable file read again.
  static constexpr std::uint32_t kWatched = IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;

  void startWatching() {
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int watch = -1;
    if (inotifyFd < 0 || stopFd < 0 ||
        (watch = ::inotify_add_watch(inotifyFd, folder.c_str(), kWatched)) < 0) {
      log.error("Cannot watch settings for outside edits: {}", pub(std::string(std::strerror(errno))));
      return;
    }
    watchedNames[watch].insert(file.filename().string());
    // A linked file is edited where it lives.
    if (const fs::path target = throughLinks(file); target != file) {
      fs::path targetFolder = target.parent_path();
      if (targetFolder.empty()) targetFolder = ".";
      const int targetWatch = ::inotify_add_watch(inotifyFd, targetFolder.c_str(), kWatched);
      if (targetWatch >= 0) watchedNames[targetWatch].insert(target.filename().string());
    }
    watcher = std::jthread([this] { this->watch(); });
  }

  // The names each watch of a folder stands for. Written before the watcher starts.
  std::map<int, std::set<std::string>> watchedNames;

  void watch() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      bool relevant = false;
      for (;;) {
        ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
        if (length <= 0) break;
        for (ssize_t offset = 0; offset < length;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
          if ((event->mask & IN_Q_OVERFLOW) != 0) relevant = true;
          if (auto names = watchedNames.find(event->wd); event->len > 0 && names != watchedNames.end())
            relevant = relevant || names->second.contains(event->name);
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      if (relevant) reload();
    }
  }
};

UserDefaults& UserDefaults::standard() {
  static UserDefaults defaults(paths::applicationConfig() / "settings.json");
  return defaults;
}

UserDefaults::UserDefaults(fs::path file) : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  if (impl_->file.has_parent_path()) {
    try {
      makePrivateFolder(impl_->file.parent_path(), LooseFolder::tighten);
    } catch (const FileError& e) {
      // Settings then live in memory for this run; each save says why it could not.
      log.error("The settings folder could not be made private: {}", failure(e));
    }
  }
  // A damaged file stays as it is until the next set replaces it with what could be read of it.
  if (auto loaded = readObject(impl_->file, &impl_->damagedAtLoad, &impl_->unreadable)) impl_->values = std::move(*loaded);
  impl_->startWatching();
}

UserDefaults::~UserDefaults() = default;

std::optional<UserDefaults::Damage> UserDefaults::damagedAtLoad() const { return impl_->damagedAtLoad; }

std::optional<UserDefaults::Unreadable> UserDefaults::unreadable() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unreadable;
}

std::vector<std::string> UserDefaults::unsavedKeys() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->unsavedKeys;
}

const fs::path& UserDefaults::file() const { return impl_->file; }

bool UserDefaults::contains(const std::string& key) const { return impl_->lookup(key).has_value(); }

std::vector<std::string> UserDefaults::keys() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> found;
  for (const auto& item : impl_->values.items()) found.push_back(item.key());
  return found;
}

bool UserDefaults::oneEditApart(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > 1) return false;
  std::size_t i = 0;
  while (i < a.size() && a[i] == b[i]) ++i;
  if (a.size() < b.size()) return a.substr(i) == b.substr(i + 1);
  if (a.substr(i + 1) == b.substr(i + 1)) return true;
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] && a.substr(i + 2) == b.substr(i + 2);
}

std::optional<bool> UserDefaults::booleanWord(std::string_view word) {
  if (word == "true" || word == "on" || word == "yes" || word == "1") return true;
  if (word == "false" || word == "off" || word == "no" || word == "0") return false;
  return std::nullopt;
}

std::optional<UserDefaults::Damage> UserDefaults::unansweredDamage() const { return damageOf(impl_->lookup(damageKey)); }

bool UserDefaults::answerDamage() { return !contains(damageKey) || impl_->change(damageKey, std::nullopt); }

bool UserDefaults::boolean(const std::string& key, bool fallback) const {
  auto v = impl_->lookup(key);
  if (!v) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  std::optional<bool> read;
  if (v->is_number_integer()) read = booleanWord(v->dump());
  if (v->is_string()) read = booleanWord(v->get<std::string>());
  return read.value_or(fallback);
}

namespace {
template <typename Number>
std::optional<Number> numberInText(const json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  Number number{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_floating_point_v<Number>) {
    if (!std::isfinite(number)) return std::nullopt;
  }
  return number;
}
}  // namespace

std::int64_t UserDefaults::integer(const std::string& key, std::int64_t fallback) const {
  auto v = impl_->lookup(key);
  if (!v) return fallback;
  if (auto read = numberInText<std::int64_t>(*v)) return *read;
  if (!v->is_number_integer()) return fallback;
  if (v->is_number_unsigned() &&
      v->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fallback;
  }
  return v->get<std::int64_t>();
}

double UserDefaults::number(const std::string& key, double fallback) const {
  auto v = impl_->lookup(key);
  if (!v) return fallback;
  if (auto read = numberInText<double>(*v)) return *read;
  return v->is_number() ? v->get<double>() : fallback;
}

std::string UserDefaults::text(const std::string& key, const std::string& fallback) const {
  auto v = impl_->lookup(key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::optional<std::string> UserDefaults::optionalText(const std::string& key) const {
  auto v = impl_->lookup(key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::vector<std::string> UserDefaults::textList(const std::string& key) const {
  auto v = impl_->lookup(key);
  if (!v || !v->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& item : *v) {
    if (!item.is_string()) return {};
    list.push_back(item.get<std::string>());
  }
  return list;
}

std::optional<json> UserDefaults::value(const std::string& key) const { return impl_->lookup(key); }

void UserDefaults::setBoolean(const std::string& key, bool value) { impl_->change(key, json(value)); }
void UserDefaults::setInteger(const std::string& key, std::int64_t value) { impl_->change(key, json(value)); }
void UserDefaults::setNumber(const std::string& key, double value) {
  if (!std::isfinite(value)) return;  // JSON has no spelling for it
  impl_->change(key, json(value));
}
void UserDefaults::setText(const std::string& key, const std::string& value) { impl_->change(key, json(value)); }
void UserDefaults::setTextList(const std::string& key, const std::vector<std::string>& value) {
  impl_->change(key, json(value));
}
void UserDefaults::setValue(const std::string& key, const json& value) { impl_->change(key, value); }
void UserDefaults::remove(const std::string& key) { impl_->change(key, std::nullopt); }
bool UserDefaults::store(const std::string& key, const std::optional<json>& value) { return impl_->change(key, value); }
bool UserDefaults::update(const std::string& key, const std::function<std::optional<json>(const std::optional<json>&)>& next) {
  return impl_->update(key, next);
}

ObserverToken UserDefaults::observe(Observer observer) {
  auto& list = *impl_->observers;
  std::uint64_t id;
  {
    std::lock_guard lock(list.mutex);
    id = list.nextId++;
    list.observers.emplace(id, std::make_shared<const Observer>(std::move(observer)));
  }
  return ObserverToken([weak = std::weak_ptr<ObserverList>(impl_->observers), id] {
    if (auto list = weak.lock()) {
      std::shared_ptr<const Observer> dropped;
      std::lock_guard lock(list->mutex);
      auto it = list->observers.find(id);
      if (it != list->observers.end()) {
        dropped = std::move(it->second);
        list->observers.erase(it);
      }
    }
  });
}

ObserverToken UserDefaults::observe(asio::any_io_executor executor, Observer observer) {
  auto strand = asio::make_strand(std::move(executor));
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<const Observer>(std::move(observer));
  auto inner = std::make_shared<ObserverToken>(observe([strand, alive, shared](const std::string& key) {
    asio::post(strand, [alive, shared, key] {
      if (alive->load()) (*shared)(key);
    });
  }));
  return ObserverToken([alive, inner] {
    alive->store(false);
    inner->reset();
  });
}

}  // namespace murmory::platform
