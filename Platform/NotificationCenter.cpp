#include "Platform/NotificationCenter.h"

#include <vector>

#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

namespace murmory::platform {

namespace {
const Logger log("NotificationCenter");

template <class T>
std::optional<T> find(const UserInfo& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (const T* value = std::get_if<T>(&it->second)) return *value;
  return std::nullopt;
}
}  // namespace

std::optional<std::int64_t> Notification::integer(const std::string& key) const {
  return find<std::int64_t>(userInfo, key);
}
std::optional<bool> Notification::boolean(const std::string& key) const { return find<bool>(userInfo, key); }
std::optional<std::string> Notification::text(const std::string& key) const {
  return find<std::string>(userInfo, key);
}
std::optional<std::filesystem::path> Notification::path(const std::string& key) const {
  return find<std::filesystem::path>(userInfo, key);
}

struct NotificationCenter::Registry {
  struct Entry {
    std::string name;
    std::shared_ptr<const Observer> observer;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Entry> entries;
  std::uint64_t nextId = 1;

  // The observer if it is still registered; the lock is not held while it runs, so an observer
  // may add or remove observers (itself included).
  std::shared_ptr<const Observer> lookup(std::uint64_t id) {
    std::lock_guard lock(mutex);
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : it->second.observer;
  }
};

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter center(mainContext().get_executor());
  return center;
}

NotificationCenter::NotificationCenter(asio::any_io_executor deliveryExecutor)
    // The strand keeps observers one at a time even on a multi-threaded executor.
    : executor_(asio::make_strand(std::move(deliveryExecutor))), registry_(std::make_shared<Registry>()) {}

ObserverToken NotificationCenter::addObserver(std::string name, Observer observer) {
  std::uint64_t id;
  {
    std::lock_guard lock(registry_->mutex);
    id = registry_->nextId++;
    registry_->entries.emplace(id, Registry::Entry{std::move(name), std::make_shared<const Observer>(std::move(observer))});
  }
  return ObserverToken([weak = std::weak_ptr<Registry>(registry_), id] {
    if (auto registry = weak.lock()) {
      std::shared_ptr<const Observer> dropped;  // destroyed after the lock is released
      std::lock_guard lock(registry->mutex);
      auto it = registry->entries.find(id);
      if (it != registry->entries.end()) {
        dropped = std::move(it->second.observer);
        registry->entries.erase(it);
      }
    }
  });
}

void NotificationCenter::post(std::string name, UserInfo userInfo) {
  // Observers registered now receive it; each is checked again at delivery time.
  std::vector<std::uint64_t> recipients;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [id, entry] : registry_->entries) {
      if (entry.name.empty() || entry.name == name) recipients.push_back(id);
    }
  }
  if (recipients.empty()) return;
  asio::post(executor_, [registry = registry_, recipients = std::move(recipients),
                         notification = Notification{std::move(name), std::move(userInfo)}] {
    for (std::uint64_t id : recipients) {
      auto observer = registry->lookup(id);
      if (!observer) continue;
      // One failing observer must neither stop the others nor the loop that delivers.
      try {
        (*observer)(notification);
      } catch (const std::exception& e) {
        log.error("Observer of {} failed: {}", pub(notification.name), platform::failure(e));
      }
    }
  });
}

}  // namespace murmory::platform
