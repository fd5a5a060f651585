#pragma once
// What a fake was asked, in order, whichever threads asked it: the fakes of services the
// application calls from its pool and main loop record their calls here.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace murmory::testing {

class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool has(const std::string& call) const {
    const auto calls = all();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace murmory::testing
