#pragma once
// When a window stream reads the window: as soon as its content changed, but never sooner than one
// frame period after the last read, so a window that keeps changing is read at the stream's rate
// and a still one is not read at all. A change after a long still stretch is read at once.
//
// A plain value, used by one thread.
#include <chrono>
#include <optional>

namespace murmory::platform {

class WindowFramePacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WindowFramePacing(Clock::duration period) : period_(period) {}

  // The window's content changed, or must be read anyway (the first frame, another window).
  void changed() { changed_ = true; }

  // A read was made at `at` (whether or not its picture turned out new); changes until then are in it.
  void read(Clock::time_point at) {
    changed_ = false;
    hasRead_ = true;
    lastRead_ = at;
  }

  // When the next read is due; absent while nothing changed since the last one.
  std::optional<Clock::time_point> nextRead() const {
    if (!changed_) return std::nullopt;
    if (!hasRead_) return Clock::time_point::min();
    return lastRead_ + period_;
  }

 private:
  Clock::duration period_;
  bool changed_ = true;
  bool hasRead_ = false;
  Clock::time_point lastRead_{};
};

}  // namespace murmory::platform
