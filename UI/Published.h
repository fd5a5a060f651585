#pragma once
// A value that others follow: a subscriber is called with the current value when it subscribes and
// then with every change; setting the value it already has calls nobody. Subscribers run on the
// thread that sets the value, outside the lock, one change at a time in the order set. Thread-safe.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/ObserverToken.h"

namespace murmory::ui {

template <class T>
class Published {
 public:
  explicit Published(T initial = T{}) : state_(std::make_shared<State>()) { state_->value = std::move(initial); }
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  T value() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  // Returns whether the value changed (and subscribers were called).
  bool set(T value) {
    // Serializes deliveries so subscribers see changes in the order they were made.
    std::lock_guard deliver(state_->deliveryMutex);
    std::map<std::uint64_t, std::shared_ptr<Entry>> subscribers;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->value == value) return false;
      state_->value = value;
      subscribers = state_->subscribers;
    }
    for (const auto& [id, subscriber] : subscribers) {
      if (subscriber->active()) subscriber->call(value);
    }
    return true;
  }

  using Subscriber = std::function<void(const T&)>;
  [[nodiscard]] platform::ObserverToken subscribe(Subscriber subscriber) {
    std::lock_guard deliver(state_->deliveryMutex);
    auto entry = std::make_shared<Entry>(std::move(subscriber));
    std::uint64_t id;
    T current;
    {
      std::lock_guard lock(state_->mutex);
      id = state_->nextId++;
      state_->subscribers.emplace(id, entry);
      current = state_->value;
    }
    entry->call(current);
    std::weak_ptr<State> weak = state_;
    return platform::ObserverToken([weak, id, entry] {
      entry->deactivate();
      if (auto state = weak.lock()) {
        std::lock_guard lock(state->mutex);
        state->subscribers.erase(id);
      }
    });
  }

 private:
  struct Entry {
    explicit Entry(Subscriber s) : subscriber(std::move(s)) {}
    bool active() const {
      std::lock_guard lock(mutex);
      return !removed;
    }
    void deactivate() {
      std::lock_guard lock(mutex);
      removed = true;
    }
    void call(const T& value) { subscriber(value); }
    Subscriber subscriber;
    mutable std::mutex mutex;
    bool removed = false;
  };
  struct State {
    std::recursive_mutex deliveryMutex;
    mutable std::mutex mutex;
    T value{};
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::shared_ptr<Entry>> subscribers;
  };
  std::shared_ptr<State> state_;
};

}  // namespace murmory::ui
