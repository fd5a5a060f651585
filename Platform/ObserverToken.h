#pragma once
// The one registration handle of the platform layer: whatever hands out an observer, a
// subscription or a listener returns one, and destroying or resetting it removes the registration.
#include <functional>
#include <utility>

namespace murmory::platform {

class ObserverToken {
 public:
  ObserverToken() = default;
  explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
  ObserverToken(ObserverToken&& other) noexcept : remove_(std::exchange(other.remove_, {})) {}
  ObserverToken& operator=(ObserverToken&& other) noexcept {
    if (this != &other) {
      reset();
      remove_ = std::exchange(other.remove_, {});
    }
    return *this;
  }
  ObserverToken(const ObserverToken&) = delete;
  ObserverToken& operator=(const ObserverToken&) = delete;
  ~ObserverToken() { reset(); }
  void reset() {
    if (remove_) std::exchange(remove_, {})();
  }
  explicit operator bool() const { return static_cast<bool>(remove_); }

 private:
  std::function<void()> remove_;
};

}  // namespace murmory::platform
