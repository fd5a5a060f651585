#include "Platform/ComputeThreadBudget.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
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

namespace {

// A name no other living compute thread has; the team its runtime starts inherits it.
std::string freshWorkerName() {
  static std::atomic<unsigned> next{0};
  return "compute-" + std::to_string(next++ % 10'000'000u);  // at most 15 characters, as thread names are
}

bool anyThreadNamed(const std::string& name) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) return true;
  }
  return false;
}

// The calling thread's own nice value (a thread's, not the process's: Linux keeps one per thread).
int currentNice() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
  return errno == 0 ? nice : 0;
}

}  // namespace

struct ComputeThreadBudget::Worker {
  explicit Worker(int nice) : nice(nice), name(freshWorkerName()) {}
  const int nice;  // the value its thread, and the team started from it, run at
  const std::string name;
  int team = 0;          // threads counted for it: itself and the team its runtime keeps
  bool busy = false;     // granted to a request
  bool retiring = false;  // asked to end while idle
  bool ended = false;    // its loop has returned; whoever joins it gives its threads back
  const std::function<void(int)>* job = nullptr;
  int jobThreads = 0;
  bool done = false;
  std::exception_ptr failure;
  std::thread thread;
};

ComputeThreadBudget& ComputeThreadBudget::shared() {
  // Never destroyed: a computation may still run while the process exits.
  // No reading of idle cores: see the header.
  static auto* budget = new ComputeThreadBudget(usableCores(), std::chrono::seconds(2), {}, liveComputeSpinControl());
  return *budget;
}

int ComputeThreadBudget::usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(0, sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

int ComputeThreadBudget::defaultThreads() { return std::min(usableCores(), 8); }

ComputeThreadBudget::ComputeThreadBudget(int capacity, std::chrono::milliseconds idleLifetime, IdleCores idleCores,
                                         ComputeSpinControl spin)
    : capacity_(std::max(1, capacity)),
      idleLifetime_(idleLifetime),
      idleCores_(std::move(idleCores)),
      spin_(std::move(spin)) {}

int ComputeThreadBudget::runningThreadsLocked() const {
  int idleTeams = 0;
  for (const auto& w : workers_)
    if (!w->busy) idleTeams += w->team;
  return inUse_ - idleTeams;
}

void ComputeThreadBudget::decideSpinning() {
  if (!spin_.othersReady || !spin_.setSpinning) return;
  std::lock_guard decision(spinMutex_);
  int running = 0;
  int computations = 0;
  {
    std::lock_guard lock(mutex_);
    running = runningThreadsLocked();
    for (const auto& w : workers_) computations += w->busy ? 1 : 0;
  }
  // A computation alone keeps the spin whatever else the machine runs: without it every barrier
  // costs a wake-up (one generation alone ran 0.14x), and alone it meets only other programs'
  // threads, as llama-bench does. Read outside the budget's lock: it reads /proc.
  std::optional<int> others;
  if (computations >= 2) others = spin_.othersReady();
  const bool spin = computations < 2 || !others || running + std::max(0, *others) <= capacity_;
  if (spinning_ == spin || (!spinning_ && spin)) {
    spinning_ = spin;
    return;
  }
  spinning_ = spin;
  spin_.setSpinning(spin);
}

int ComputeThreadBudget::threadsForIdleCores(int wanted, std::optional<double> idleCores) {
  wanted = std::max(1, wanted);
  if (!idleCores || !std::isfinite(*idleCores)) return wanted;
  return std::clamp(static_cast<int>(std::lround(*idleCores)), 1, wanted);
}

ComputeThreadBudget::~ComputeThreadBudget() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  changed();
  while (true) {
    joinEnded(lock);
    if (workers_.empty()) break;
    const auto seen = version_;
    changed_.wait(lock, [&] { return version_ != seen; });
  }
}

void ComputeThreadBudget::changed() {
  ++version_;
  changed_.notify_all();
}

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

bool ComputeThreadBudget::retireIdle(const Worker* keep) {
  bool coming = false;
  bool asked = false;
  for (auto& w : workers_) {
    if (w.get() == keep || w->busy) continue;
    if (!w->retiring && !w->ended) {
      w->retiring = true;
      asked = true;
    }
    coming = true;
  }
  if (asked) changed();
  return coming;
}

void ComputeThreadBudget::joinEnded(std::unique_lock<std::mutex>& lock) {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (!(*it)->ended) {
      ++it;
      continue;
    }
    std::unique_ptr<Worker> worker = std::move(*it);
    workers_.erase(it);
    // Its threads stay counted until the thread, and the team the runtime freed with it, are gone:
    // the team's threads are detached and still leave after the thread has been joined, as does the
    // thread itself for a moment, so what counts is the kernel no longer listing any of them.
    lock.unlock();
    worker->thread.join();
    for (int waited = 0; waited < 2000 && anyThreadNamed(worker->name); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
    inUse_ -= worker->team;
    changed();
    it = workers_.begin();
  }
}

std::optional<ComputeThreadBudget::Grant> ComputeThreadBudget::tryGrant(const Request& request) {
  const int wanted = request.wanted;
  Worker* idle = nullptr;
  if (request.nice) {
    for (auto& w : workers_) {
      if (!w->busy && !w->retiring && !w->ended && w->nice == *request.nice) {
        idle = w.get();
        break;
      }
    }
  }
  const int heldByOthers = inUse_ - (idle ? idle->team : 0);
  const int free = capacity_ - heldByOthers;
  // Idle compute threads give their threads back for a request that needs them.
  if (free < wanted && retireIdle(idle)) return std::nullopt;
  if (free < (request.fixedWidth ? wanted : 1)) return std::nullopt;
  Grant grant{std::min(wanted, free), idle};
  if (!request.nice) {
    inUse_ += grant.threads;
  } else {
    if (!grant.worker) {
      // Made by the requesting thread, so it starts at the caller's nice value and only lowers it.
      workers_.push_back(std::make_unique<Worker>(*request.nice));
      grant.worker = workers_.back().get();
      grant.worker->thread = std::thread([this, worker = grant.worker] { workerLoop(*worker); });
    }
    // A computation on one thread starts no team, so the runtime keeps the one it had.
    grant.worker->team = grant.threads > 1 ? grant.threads : std::max(1, grant.worker->team);
    grant.worker->busy = true;
    inUse_ = heldByOthers + grant.worker->team;
  }
  peakInUse_ = std::max(peakInUse_, inUse_);
  return grant;
}

std::optional<ComputeThreadBudget::Grant> ComputeThreadBudget::waitForGrant(std::unique_lock<std::mutex>& lock,
                                                                            const Request& request, std::stop_token& stop) {
  const std::uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  std::optional<Grant> grant;
  while (!stop.stop_requested()) {
    joinEnded(lock);
    if (waiting_.front() == ticket && (grant = tryGrant(request))) break;
    const auto seen = version_;
    changed_.wait(lock, stop, [&] { return version_ != seen; });
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
  // The next request may go now, or go with what is left.
  changed();
  return grant;
}

std::optional<ComputeThreadBudget::Lease> ComputeThreadBudget::acquire(int wanted, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  const auto grant = waitForGrant(lock, {.wanted = std::clamp(wanted, 1, capacity_), .fixedWidth = false, .nice = std::nullopt}, stop);
  if (!grant) return std::nullopt;
  return Lease(this, grant->threads);
}

void ComputeThreadBudget::release(int threads) {
  std::lock_guard lock(mutex_);
  inUse_ -= threads;
  changed();
}

bool ComputeThreadBudget::run(int wanted, std::stop_token stop, const std::function<void(int threads)>& computation,
                              ComputeRunOptions options) {
  const int caller = currentNice();
  // Read before the request waits its turn: the reading may take a moment, and holds nothing.
  if (idleCores_ && !options.fixedWidth) wanted = threadsForIdleCores(std::clamp(wanted, 1, capacity_), idleCores_());
  const Request request{.wanted = std::clamp(wanted, 1, capacity_),
                        .fixedWidth = options.fixedWidth,
                        .nice = std::clamp(caller + std::clamp(options.niceness, 0, 19), caller, 19)};
  std::unique_lock lock(mutex_);
  const auto grant = waitForGrant(lock, request, stop);
  if (!grant) return false;
  Worker& worker = *grant->worker;
  lock.unlock();
  decideSpinning();
  lock.lock();
  worker.job = &computation;
  worker.jobThreads = grant->threads;
  worker.done = false;
  changed();
  changed_.wait(lock, [&] { return worker.done; });
  const std::exception_ptr failure = worker.failure;
  worker.job = nullptr;
  worker.done = false;
  worker.failure = nullptr;
  worker.busy = false;
  changed();
  lock.unlock();
  decideSpinning();
  if (failure) std::rethrow_exception(failure);
  return true;
}

void ComputeThreadBudget::workerLoop(Worker& worker) {
  ::pthread_setname_np(::pthread_self(), worker.name.c_str());
  // The runtime's team threads, started from here, inherit this thread's nice value.
  if (currentNice() != worker.nice)
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), worker.nice);
  std::unique_lock lock(mutex_);
  while (true) {
    const bool woken = changed_.wait_for(lock, idleLifetime_, [&] {
      return (worker.job != nullptr && !worker.done) || worker.retiring || closing_;
    });
    if (worker.job != nullptr && !worker.done) {
      const auto* job = worker.job;
      const int threads = worker.jobThreads;
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*job)(threads);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      worker.failure = failure;
      worker.done = true;
      changed();
      continue;
    }
    // Granted but not yet handed its computation: it comes under this same lock.
    if (worker.busy) continue;
    if (!woken || worker.retiring || closing_) break;
  }
  worker.ended = true;
  changed();
}

}  // namespace murmory::platform
