#include "Sonvelt/Deadline.h"

#include <cmath>
#include <limits>

namespace murmory::sonvelt {

const MuxBudget MuxBudget::standard{};

double MuxBudget::overall(double mediaDuration) const {
  if (!std::isfinite(mediaDuration)) return overallCap;
  const double v = overallBase + std::max(mediaDuration, 0.0) * overallPerMediaSecond;
  return v < overallCap ? v : overallCap;
}

Deadline::Clock::time_point Deadline::offset(Clock::time_point start, double seconds) {
  if (!(std::isfinite(seconds) && seconds > 0)) return start;
  const double ns = seconds * 1e9;
  const double room = static_cast<double>(Clock::time_point::max().time_since_epoch().count()) -
                      static_cast<double>(start.time_since_epoch().count());
  if (!(ns < room)) return Clock::time_point::max();
  return start + std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

Deadline::Deadline(double seconds, Clock::time_point from) : start_(from), expiry_(offset(from, seconds)) {}

void Deadline::reset(double seconds) {
  {
    std::lock_guard lock(mutex_);
    expiry_ = offset(start_, seconds);
  }
  changed_.notify_all();
}

Deadline::Clock::time_point Deadline::expiry() const {
  std::lock_guard lock(mutex_);
  return expiry_;
}

bool Deadline::isExpired() const { return expiry() <= Clock::now(); }

bool Deadline::wait(std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  while (true) {
    if (expiry_ <= Clock::now()) return true;
    if (stop.stop_requested()) return false;
    // Poll at most every 250 ms as well as on reset.
    const auto limit = std::min(expiry_, Clock::now() + std::chrono::milliseconds(250));
    changed_.wait_until(lock, stop, limit, [] { return false; });
  }
}

void MuxCancellationHandle::cancel() {
  std::lock_guard lock(mutex_);
  isCancelled_ = true;
}

bool MuxCancellationHandle::isCancelled() const {
  std::lock_guard lock(mutex_);
  return isCancelled_;
}

void MuxCancellationHandle::setStage(std::string stage) {
  std::lock_guard lock(mutex_);
  stage_ = std::move(stage);
}

std::string MuxCancellationHandle::stage() const {
  std::lock_guard lock(mutex_);
  return stage_;
}

}  // namespace murmory::sonvelt
