#pragma once
// Named notifications with a user-info map, delivered to observers on an executor (the main loop
// by default). Posting is thread-safe; observers run one at a time on the delivery executor.
#include <asio.hpp>

#include <any>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ObserverToken.h"

namespace murmory::platform {

// A record carried whole in user info (a summary part, an action-items part): immutable, shared by
// every delivery, and read back by its own type.
class UserInfoRecord {
 public:
  template <class T>
  static UserInfoRecord of(T value) {
    UserInfoRecord record;
    record.value_ = std::make_shared<const std::any>(std::move(value));
    return record;
  }
  // The record when it holds a T; none otherwise.
  template <class T>
  const T* get() const {
    return value_ ? std::any_cast<T>(value_.get()) : nullptr;
  }

 private:
  std::shared_ptr<const std::any> value_;
};

using UserInfoValue = std::variant<std::int64_t, bool, std::string, std::filesystem::path, UserInfoRecord>;
using UserInfo = std::map<std::string, UserInfoValue>;

struct Notification {
  std::string name;
  UserInfo userInfo;

  std::optional<std::int64_t> integer(const std::string& key) const;
  std::optional<bool> boolean(const std::string& key) const;
  std::optional<std::string> text(const std::string& key) const;
  std::optional<std::filesystem::path> path(const std::string& key) const;
  // The record under `key` when it holds a T; valid while this notification lives.
  template <class T>
  const T* record(const std::string& key) const {
    auto it = userInfo.find(key);
    if (it == userInfo.end()) return nullptr;
    const auto* held = std::get_if<UserInfoRecord>(&it->second);
    return held ? held->get<T>() : nullptr;
  }
};

class NotificationCenter {
 public:
  // Delivers on the main loop.
  static NotificationCenter& defaultCenter();
  explicit NotificationCenter(asio::any_io_executor deliveryExecutor);
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  using Observer = std::function<void(const Notification&)>;
  // Observes `name`; an empty name observes every notification. An observer removed before a
  // queued delivery runs is not called.
  [[nodiscard]] ObserverToken addObserver(std::string name, Observer observer);
  // Observes `name` on the posting thread, before post() returns (a cache that must be stale no
  // longer than the post). The observer must be quick, must not block, and may run on any thread,
  // at the same time as itself.
  [[nodiscard]] ObserverToken addSynchronousObserver(std::string name, Observer observer);
  void post(std::string name, UserInfo userInfo = {});

 private:
  ObserverToken add(std::string name, Observer observer, bool synchronous);
  struct Registry;
  asio::any_io_executor executor_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace murmory::platform
