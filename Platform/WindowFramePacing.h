#pragma once
// When a window stream reads the window: as soon as its content changed, but at most once a frame
// period, so a window that keeps changing is read at the stream's rate and a still one is not read
// at all. A change after a long still stretch is read at once. The periods follow one another from
// the read that began the run of changes, not from each read's own moment: a read that came late
// (the change was heard late, the thread woke late) leaves the next one due on time, where pacing
// from the late read let the lateness add up until two of the window's pictures fell into one read.
//
// A plain value, used by one thread.
#include <algorithm>
#include <chrono>
#include <optional>

namespace murmory::platform {

class WindowFramePacing {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WindowFramePacing(Clock::duration period) : period_(period) {}

  // The window's content changed, or must be read anyway (the first frame, another window). With
  // `at`, the moment it changed: a read later than a period after both it and the read's due time
  // missed pictures, which read() counts; a change whose moment is not known counts none.
  void changed() { changed_ = true; }
  void changed(Clock::time_point at) {
    if (!heardKnown_ || at < heard_) heard_ = at;
    heardKnown_ = true;
    changed_ = true;
  }

  // A read was made at `at` (whether or not its picture turned out new); changes until then are in
  // it. Returns the whole periods a change waited past its due read: the window's pictures of those
  // periods were never read (the reader came late: the processor was busy).
  int read(Clock::time_point at) {
    int missed = 0;
    if (hasRead_ && changed_) {
      const auto since = std::max(due_, heard_);
      if (heardKnown_ && at > since) missed = static_cast<int>((at - since) / period_);
    }
    // On time, within a period of when it was due: the next period follows this one's, though never
    // sooner than three quarters of a period after the read itself. Later than that, the run of
    // changes had ended: the periods start again from this read.
    const bool onTime = hasRead_ && at < due_ + period_;
    due_ = onTime ? std::max(due_ + period_, at + period_ * 3 / 4) : at + period_;
    changed_ = false;
    heardKnown_ = false;
    hasRead_ = true;
    return missed;
  }

  // When the next read is due; absent while nothing changed since the last one.
  std::optional<Clock::time_point> nextRead() const {
    if (!changed_) return std::nullopt;
    if (!hasRead_) return Clock::time_point::min();
    return due_;
  }

 private:
  Clock::duration period_;
  bool changed_ = true;
  bool hasRead_ = false;
  Clock::time_point due_{};  // of the next read, once the content changes
  Clock::time_point heard_{};  // when the first change since the last read was heard,
  bool heardKnown_ = false;     // when the caller said
};

}  // namespace murmory::platform
