#include "Platform/ComputeThreadBudget.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

namespace murmory::platform {

ComputeThreadBudget::Lease::Lease(Lease&& other) noexcept : budget_(other.budget_), threads_(other.threads_) {
  other.budget_ = nullptr;
  other.threads_ = 0;
}

ComputeThreadBudget::Lease& ComputeThreadBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(threads_);
    budget_ = other.budget_;
    threads_ = other.threads_;
    other.budget_ = nullptr;
    other.threads_ = 0;
  }
  return *this;
}

ComputeThreadBudget::Lease::~Lease() {
  if (budget_) budget_->release(threads_);
}

ComputeThreadBudget& ComputeThreadBudget::shared() {
  static ComputeThreadBudget budget(usableCores());
  return budget;
}

int ComputeThreadBudget::usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ComputeThreadBudget::defaultThreads() { return std::min(usableCores(), 8); }

ComputeThreadBudget::ComputeThreadBudget(int capacity) : capacity_(std::max(1, capacity)) {}

int ComputeThreadBudget::inUse() const {
  std::lock_guard lock(mutex_);
  return inUse_;
}

int ComputeThreadBudget::peakInUse() const {
  std::lock_guard lock(mutex_);
  return peakInUse_;
}

int ComputeThreadBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiting_.size());
}

std::optional<ComputeThreadBudget::Lease> ComputeThreadBudget::acquire(int wanted, std::stop_token stop) {
  wanted = std::clamp(wanted, 1, capacity_);
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  const bool granted =
      changed_.wait(lock, stop, [&] { return waiting_.front() == ticket && inUse_ < capacity_; });
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  if (!granted) {
    // The next in line may be able to go now that this one left the queue.
    lock.unlock();
    changed_.notify_all();
    return std::nullopt;
  }
  const int threads = std::min(wanted, capacity_ - inUse_);
  inUse_ += threads;
  peakInUse_ = std::max(peakInUse_, inUse_);
  const bool more = inUse_ < capacity_ && !waiting_.empty();
  lock.unlock();
  if (more) changed_.notify_all();
  return Lease(this, threads);
}

void ComputeThreadBudget::release(int threads) {
  {
    std::lock_guard lock(mutex_);
    inUse_ -= threads;
  }
  changed_.notify_all();
}

bool ComputeThreadBudget::run(int wanted, std::stop_token stop, const std::function<void(int threads)>& computation,
                              ComputeRunOptions options) {
  auto lease = acquire(wanted, stop);
  if (!lease) return false;
  std::exception_ptr failure;
  std::thread worker([&] {
    // Threads the runtime starts from here inherit this one's nice value.
    if (options.niceness > 0) {
      const auto self = static_cast<id_t>(::syscall(SYS_gettid));
      errno = 0;
      const int current = ::getpriority(PRIO_PROCESS, self);
      if (errno == 0) ::setpriority(PRIO_PROCESS, self, std::min(current + std::min(options.niceness, 19), 19));
    }
    try {
      computation(lease->threads());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  worker.join();
  lease.reset();
  if (failure) std::rethrow_exception(failure);
  return true;
}

}  // namespace murmory::platform
