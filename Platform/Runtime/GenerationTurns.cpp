#include "Platform/Runtime/GenerationTurns.h"

#include <algorithm>
#include <utility>

namespace murmory::platform {

GenerationTurns::Turn::~Turn() {
  if (turns_ != nullptr) turns_->release();
}

bool GenerationTurns::isNext(std::uint64_t ticket, bool interactive) const {
  if (busy_) return false;
  if (interactive) return interactive_.front() == ticket;
  return interactive_.empty() && background_.front() == ticket;
}

std::optional<GenerationTurns::Turn> GenerationTurns::acquire(bool interactive, std::string work, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  auto& line = interactive ? interactive_ : background_;
  line.push_back(ticket);
  if (!changed_.wait(lock, stop, [&] { return isNext(ticket, interactive); })) {
    line.erase(std::find(line.begin(), line.end(), ticket));
    // Whoever waited behind this request may be next now.
    changed_.notify_all();
    return std::nullopt;
  }
  line.pop_front();
  busy_ = true;
  if (!interactive) running_ = std::move(work);
  return Turn(this);
}

void GenerationTurns::release() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
    running_.reset();
  }
  changed_.notify_all();
}

std::optional<std::string> GenerationTurns::runningBackgroundWork() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t GenerationTurns::waiting() const {
  std::lock_guard lock(mutex_);
  return interactive_.size() + background_.size();
}

}  // namespace murmory::platform
