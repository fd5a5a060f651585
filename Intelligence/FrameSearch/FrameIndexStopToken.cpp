#include "Intelligence/FrameSearch/FrameIndexStopToken.h"

#include <vector>

namespace murmory::ai {

void FrameIndexStopToken::stop(FrameIndexStopReason reason) {
  std::vector<Handler> run;
  {
    std::lock_guard lock(mutex_);
    if (!reason_) {
      reason_ = reason;
      for (auto& [key, handler] : handlers_) run.push_back(std::move(handler));
      handlers_.clear();
    } else if (reason.precedence() > reason_->precedence()) {
      reason_ = reason;
    }
  }
  for (auto& handler : run)
    if (handler) handler(reason);
}

std::optional<FrameIndexStopReason> FrameIndexStopToken::reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

std::optional<std::int64_t> FrameIndexStopToken::addHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  if (reason_) return std::nullopt;
  const auto key = nextHandlerKey_++;
  handlers_.emplace(key, std::move(handler));
  return key;
}

void FrameIndexStopToken::removeHandler(std::int64_t key) {
  std::lock_guard lock(mutex_);
  handlers_.erase(key);
}

std::size_t FrameIndexStopToken::handlerCount() const {
  std::lock_guard lock(mutex_);
  return handlers_.size();
}

}  // namespace murmory::ai
