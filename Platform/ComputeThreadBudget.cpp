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

int threadsNamed(const std::string& name) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

bool anyThreadNamed(const std::string& name) { return threadsNamed(name) > 0; }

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
  // Narrowed, with team threads the runtime has not ended yet: `teamBefore` of them at most.
  bool narrowing = false;
  int teamBefore = 0;
  // Of the computation it runs: the threads it wants, whether it follows its share, its width now,
  // and where that width is told to it.
  int wanted = 1;
  bool follows = false;
  int width = 1;
  ComputeShare* share = nullptr;
  int lastTeam = 1;  // the runtime's team as its last computation's last step left it (ComputeShare)
  bool retiring = false;  // asked to end while idle
  bool ended = false;    // its loop has returned; whoever joins it gives its threads back
  const std::function<void(const ComputeShare&)>* job = nullptr;
  bool done = false;
  std::exception_ptr failure;
  std::thread thread;
};

ComputeThreadBudget& ComputeThreadBudget::shared() {
  // Never destroyed: a computation may still run while the process exits.
  // No reading of idle cores: see the header.
  static auto* budget = new ComputeThreadBudget(usableCores(), std::chrono::seconds(2), {}, liveComputeSpinControl(),
                                                liveComputeTeamPlacement(), ComputeBoard::forThisUser());
  return *budget;
}

int ComputeThreadBudget::usableCores() {
  // The main thread's: a compute thread runs on the few its team placement gave it.
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(::getpid(), sizeof cores, &cores) == 0) return std::max(1, CPU_COUNT(&cores));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

std::vector<int> ComputeThreadBudget::usableCoreList() {
  std::vector<int> list;
  cpu_set_t cores;
  CPU_ZERO(&cores);
  if (::sched_getaffinity(::getpid(), sizeof cores, &cores) == 0) {
    for (int core = 0; core < CPU_SETSIZE; ++core)
      if (CPU_ISSET(core, &cores)) list.push_back(core);
  }
  if (list.empty())
    for (int core = 0, n = usableCores(); core < n; ++core) list.push_back(core);
  return list;
}

std::vector<std::vector<int>> ComputeThreadBudget::teamCores(const std::vector<int>& cores, int threads) {
  threads = std::max(1, threads);
  std::vector<std::vector<int>> groups(static_cast<std::size_t>(threads));
  if (cores.empty()) return groups;
  const auto n = static_cast<long long>(cores.size());
  for (long long i = 0; i < threads; ++i) {
    if (threads >= n) {
      groups[static_cast<std::size_t>(i)].push_back(cores[static_cast<std::size_t>(i % n)]);
      continue;
    }
    for (long long c = i * n / threads; c < (i + 1) * n / threads; ++c)
      groups[static_cast<std::size_t>(i)].push_back(cores[static_cast<std::size_t>(c)]);
  }
  return groups;
}

int ComputeShare::forNextStep() const {
  taken_.store(-1);
  const int now = threads_.load();
  taken_.store(now);
  if (now > 1) {
    // The runtime ends a narrowed team's surplus threads as the narrower step starts, and they
    // leave on their own; a wider step started before they have gone would start new threads
    // beside them, more than the budget. They are gone in well under a millisecond, so the wait
    // is short, and there is one only where the width grows.
    if (now > team_) {
      char name[16] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      for (int waited = 0; waited < 5000 && threadsNamed(name) > team_; ++waited)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    team_ = now;
  }
  if (place_ && *place_ && now != placed_) {
    (*place_)(now);
    placed_ = now;
  }
  return now;
}

int ComputeThreadBudget::defaultThreads() { return std::min(usableCores(), 8); }

int ComputeThreadBudget::threadsForWeights(int wanted, std::uint64_t weights) {
  const std::uint64_t worth = std::max<std::uint64_t>(1, weights / weightsPerThread);
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(std::max(1, wanted)), worth));
}

ComputeThreadBudget::ComputeThreadBudget(int capacity, std::chrono::milliseconds idleLifetime, IdleCores idleCores,
                                         ComputeSpinControl spin, ComputeTeamPlacement placeTeam,
                                         std::shared_ptr<ComputeBoard> board)
    : capacity_(std::max(1, capacity)),
      idleLifetime_(idleLifetime),
      idleCores_(std::move(idleCores)),
      spin_(std::move(spin)),
      placeTeam_(std::move(placeTeam)),
      board_(std::move(board)) {}

int ComputeThreadBudget::runningThreadsLocked() const {
  // A busy computation runs at its width: the rest of its team, kept from a wider run, sleeps.
  int teams = 0, widths = 0;
  for (const auto& w : workers_) {
    teams += w->team;
    if (w->busy) widths += w->width;
  }
  return inUse_ - teams + widths;
}

void ComputeThreadBudget::readOthers(bool starting) {
  if (!spin_.othersReady) return;
  int computations = starting ? 1 : 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : workers_) computations += w->busy ? 1 : 0;
    computations += static_cast<int>(elsewhere_.size());
  }
  // Read outside the budget's lock: it reads /proc. A computation alone needs no reading.
  const auto others = computations >= 2 ? spin_.othersReady() : std::nullopt;
  std::lock_guard lock(mutex_);
  others_ = others;
}

std::optional<int> ComputeThreadBudget::othersBesideBoardLocked() const {
  if (!others_) return std::nullopt;
  // The other processes' computations spin, so their threads read as ready: they are counted by
  // their widths among the computations, not a second time here.
  int elsewhere = 0;
  for (const auto& e : elsewhere_) elsewhere += e.computation.width;
  return std::max(0, *others_ - elsewhere);
}

int ComputeThreadBudget::poolLocked(int computations) const {
  const auto others = othersBesideBoardLocked();
  if (computations < 2 || !others) return capacity_;
  // Never below half the cores: the scheduler shares a busy machine out by threads, and narrowed
  // further the computations got less of it than the other programs' threads (two sharing 12 cores
  // beside 6 busy threads and other work, narrowed to a thread or two each, took 2.8x their time
  // alone, against 1.6x at six threads each). Where their threads and the others' then outnumber
  // the cores, they stop spinning (decideSpinning).
  return std::clamp(capacity_ - *others, std::max(1, (capacity_ + 1) / 2), capacity_);
}

std::vector<int> ComputeThreadBudget::shareOut(int pool, const std::vector<Claim>& claims) {
  std::vector<int> widths(claims.size(), 0);
  std::vector<std::size_t> sharing;
  int left = pool;
  for (std::size_t i = 0; i < claims.size(); ++i) {
    if (!claims[i].fixed) {
      sharing.push_back(i);
      continue;
    }
    widths[i] = std::max(1, claims[i].wanted);
    left -= widths[i];
  }
  // The smallest wants first, so what they leave of an equal share goes to those that want more.
  std::stable_sort(sharing.begin(), sharing.end(),
                   [&](std::size_t a, std::size_t b) { return claims[a].wanted < claims[b].wanted; });
  for (std::size_t k = 0; k < sharing.size(); ++k) {
    const int share = std::max(1, left / static_cast<int>(sharing.size() - k));
    const std::size_t i = sharing[k];
    widths[i] = std::min(std::max(1, claims[i].wanted), share);
    left -= widths[i];
  }
  return widths;
}

namespace {
// The threads counted for a compute thread whose computation runs `width` wide: on one thread the
// runtime starts no team, and keeps the one it had.
int teamAt(int width, int team) { return width > 1 ? width : std::max(1, team); }
}  // namespace

int ComputeThreadBudget::runningClaimsLocked(std::vector<Worker*>& busy, std::vector<Claim>& claims) const {
  int teams = 0;
  for (const auto& w : workers_) {
    teams += w->team;
    if (!w->busy) continue;
    busy.push_back(w.get());
    claims.push_back({.wanted = w->follows ? w->wanted : w->width, .fixed = !w->follows});
  }
  return inUse_ - teams;
}

void ComputeThreadBudget::reshareLocked(std::unique_lock<std::mutex>& lock) {
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<Worker*> busy;
    std::vector<Claim> claims;
    const int leases = runningClaimsLocked(busy, claims);
    if (busy.empty()) return;
    // The other processes' computations after this one's (see tryGrant).
    for (const auto& e : elsewhere_) claims.push_back({.wanted = e.computation.wanted, .fixed = e.computation.fixed});
    const auto widths = claims.size() == 1 ? std::vector<int>{claims[0].wanted}
                                           : shareOut(poolLocked(static_cast<int>(claims.size())) - leases, claims);
    bool blocked = false;
    for (std::size_t i = 0; i < busy.size(); ++i) {
      Worker& w = *busy[i];
      if (!w.follows) continue;
      // Widened no further than the threads free: idle compute threads give theirs back first.
      const int free = capacity_ - (inUse_ - w.team);
      const int width = std::clamp(widths[i], 1, std::max(1, free));
      blocked = blocked || width < widths[i];
      if (width == w.width) continue;
      w.width = width;
      // Narrowed (another process's computation started): its surplus threads stay counted until
      // its runtime has ended them, as for a narrowing on a request.
      const int team = teamAt(width, w.team);
      if (team < w.team) {
        w.teamBefore = std::max(w.teamBefore, w.team);
        w.narrowing = true;
      }
      inUse_ += team - w.team;
      w.team = team;
      if (w.share) w.share->threads_.store(width, std::memory_order_relaxed);
    }
    peakInUse_ = std::max(peakInUse_, inUse_);
    if (!blocked || pass > 0 || !retireIdle(nullptr)) return;
    changed_.wait(lock, [&] {
      return std::none_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->retiring && !w->ended; });
    });
    joinEnded(lock);
  }
}

void ComputeThreadBudget::decideSpinning() {
  if (!spin_.othersReady || !spin_.setSpinning) return;
  std::lock_guard decision(spinMutex_);
  int running = 0;
  int computations = 0;
  std::optional<int> others;
  int pool = capacity_;
  {
    std::lock_guard lock(mutex_);
    running = runningThreadsLocked();
    for (const auto& w : workers_) computations += w->busy ? 1 : 0;
    for (const auto& e : elsewhere_) running += e.computation.width;
    computations += static_cast<int>(elsewhere_.size());
    others = othersBesideBoardLocked();
    pool = poolLocked(computations);
  }
  // A computation alone keeps the spin whatever else the machine runs: without it every barrier
  // costs a wake-up (one generation alone ran 0.14x), and alone it meets only other programs'
  // threads, as llama-bench does. The reading is the one the shares were made from.
  if (computations < 2) others.reset();
  // The shares fill the pool, so only widths fixed beyond their share, or leases, outnumber it.
  const bool spin = computations < 2 || !others || running <= pool;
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
  if (boardWatch_.joinable()) {
    boardWatch_.request_stop();
    boardWatch_.join();
  }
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

bool ComputeThreadBudget::narrowingLocked() const {
  return std::any_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->narrowing; });
}

void ComputeThreadBudget::settleNarrowing(std::unique_lock<std::mutex>& lock) {
  // A team is down to its width once a step has taken that width and the kernel lists no more of
  // its threads. Counted alone, a team that a step of the wider width had yet to start looked down
  // to it (its compute thread alone), and the threads it then started came on top of the budget.
  // The width taken is read before the threads are counted: a step after it starts no wider team.
  struct Narrowing {
    const Worker* worker;
    std::string name;
    int taken;
  };
  std::vector<Narrowing> narrowing;
  for (const auto& w : workers_)
    if (w->narrowing) narrowing.push_back({w.get(), w->name, w->share ? w->share->taken() : -1});
  if (narrowing.empty()) return;
  std::vector<int> counts;
  lock.unlock();
  for (const auto& n : narrowing) counts.push_back(threadsNamed(n.name));
  lock.lock();
  for (std::size_t i = 0; i < narrowing.size(); ++i) {
    for (auto& w : workers_) {
      if (w.get() != narrowing[i].worker || !w->narrowing || counts[i] > w->team) continue;
      if (narrowing[i].taken < 0 || narrowing[i].taken > w->width) continue;
      w->narrowing = false;
      w->teamBefore = 0;
      changed();
    }
  }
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
  // Beside running computations a computation gets its share, and those that follow theirs
  // narrow to make room for it.
  std::vector<Worker*> busy;
  std::vector<int> widths;
  int target = wanted;
  if (request.nice) {
    // One narrowing at a time: the threads come back once the runtime has ended the surplus.
    if (narrowingLocked()) return std::nullopt;
    std::vector<Claim> claims;
    const int leases = runningClaimsLocked(busy, claims);
    if (!busy.empty() || !elsewhere_.empty()) {
      claims.push_back({.wanted = wanted, .fixed = request.fixedWidth});
      // The other processes' computations after this one's: of an odd thread over, shareOut gives
      // the later claims more, so each process takes the lesser part and together they fit.
      for (const auto& e : elsewhere_) claims.push_back({.wanted = e.computation.wanted, .fixed = e.computation.fixed});
      widths = shareOut(poolLocked(static_cast<int>(claims.size())) - leases, claims);
      target = widths[busy.size()];
      for (std::size_t i = 0; i < busy.size(); ++i) widths[i] = std::min(widths[i], busy[i]->width);
    }
  }
  int heldByOthers = inUse_ - (idle ? idle->team : 0);
  const int heldBeforeNarrowing = heldByOthers;
  for (std::size_t i = 0; i < busy.size(); ++i)
    if (busy[i]->follows) heldByOthers += teamAt(widths[i], busy[i]->team) - busy[i]->team;
  const int free = capacity_ - heldByOthers;
  // Idle compute threads give their threads back for a request that needs them.
  if (free < target && retireIdle(idle)) return std::nullopt;
  if (free < (request.fixedWidth ? target : 1)) return std::nullopt;
  Grant grant{std::min(target, free), idle};
  // The narrowed widths are told now and taken at each one's next step. Until a team has ended the
  // threads it no longer uses, the request starts on what fits the budget beside them, never
  // waiting for that step where a thread fits (a running computation may be waiting on it between
  // two steps); one of fixed width, or one for which no thread fits, waits until they are gone.
  bool narrowed = false;
  for (std::size_t i = 0; i < busy.size(); ++i) {
    Worker& w = *busy[i];
    if (!w.follows || widths[i] == w.width) continue;
    const int team = teamAt(widths[i], w.team);
    if (team < w.team) {
      w.teamBefore = std::max(w.teamBefore, w.team);
      w.narrowing = narrowed = true;
    }
    inUse_ += team - w.team;
    w.team = team;
    w.width = widths[i];
    if (w.share) w.share->threads_.store(w.width, std::memory_order_relaxed);
  }
  if (narrowed && capacity_ - heldBeforeNarrowing < grant.threads) {
    if (request.fixedWidth || capacity_ - heldBeforeNarrowing < 1) {
      changed();
      return std::nullopt;
    }
    grant.threads = capacity_ - heldBeforeNarrowing;
  }
  if (!request.nice) {
    inUse_ += grant.threads;
  } else {
    if (!grant.worker) {
      // Made by the requesting thread, so it starts at the caller's nice value and only lowers it.
      workers_.push_back(std::make_unique<Worker>(*request.nice));
      grant.worker = workers_.back().get();
      grant.worker->thread = std::thread([this, worker = grant.worker] { workerLoop(*worker); });
    }
    // An idle compute thread taken at a narrower width keeps its wider team until its first step
    // ends the surplus: until then no other request starts on those threads.
    const int team = teamAt(grant.threads, grant.worker->team);
    if (team < grant.worker->team) {
      grant.worker->narrowing = true;
      grant.worker->teamBefore = grant.worker->team;
    }
    grant.worker->team = team;
    grant.worker->busy = true;
    grant.worker->wanted = wanted;
    grant.worker->follows = request.follows && !request.fixedWidth;
    grant.worker->width = grant.threads;
    grant.worker->share = nullptr;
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
    settleNarrowing(lock);
    if (waiting_.front() == ticket && (grant = tryGrant(request))) break;
    const auto seen = version_;
    // Nothing tells when the runtime has ended a narrowed team's surplus: looked at again shortly.
    if (narrowingLocked())
      changed_.wait_for(lock, stop, std::chrono::milliseconds(1), [&] { return version_ != seen; });
    else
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
  return runComputation(
      wanted, std::move(stop), [&](const ComputeShare& width) { computation(width.threads()); }, options, false);
}

bool ComputeThreadBudget::run(int wanted, std::stop_token stop,
                              const std::function<void(const ComputeShare& width)>& computation, ComputeRunOptions options) {
  return runComputation(wanted, std::move(stop), computation, options, true);
}

bool ComputeThreadBudget::runComputation(int wanted, std::stop_token stop,
                                         const std::function<void(const ComputeShare&)>& computation,
                                         ComputeRunOptions options, bool follows) {
  const int caller = currentNice();
  // Read before the request waits its turn: the reading may take a moment, and holds nothing.
  if (idleCores_ && !options.fixedWidth) wanted = threadsForIdleCores(std::clamp(wanted, 1, capacity_), idleCores_());
  const Request request{.wanted = std::clamp(wanted, 1, capacity_),
                        .fixedWidth = options.fixedWidth,
                        .nice = std::clamp(caller + std::clamp(options.niceness, 0, 19), caller, 19),
                        .follows = follows};
  // Started outside the budget's lock, which the watch itself takes.
  if (board_) std::call_once(boardWatchStarted_, [this] { boardWatch_ = std::jthread([this](std::stop_token s) { watchBoard(s); }); });
  recordOnBoard();
  readOthers(true);
  std::unique_lock lock(mutex_);
  const auto grant = waitForGrant(lock, request, stop);
  if (!grant) return false;
  Worker& worker = *grant->worker;
  ComputeShare share(worker.width);
  share.team_ = worker.lastTeam;
  share.place_ = &placeTeam_;
  worker.share = &share;
  lock.unlock();
  recordOnBoard();
  decideSpinning();
  lock.lock();
  worker.job = &computation;
  worker.done = false;
  changed();
  changed_.wait(lock, [&] { return worker.done; });
  const std::exception_ptr failure = worker.failure;
  worker.lastTeam = share.team_;
  worker.job = nullptr;
  worker.done = false;
  worker.failure = nullptr;
  worker.busy = false;
  worker.share = nullptr;
  if (worker.narrowing) {
    // It ended before its team took the narrower width: its threads count as the runtime keeps them.
    lock.unlock();
    const int threads = threadsNamed(worker.name);
    lock.lock();
    const int team = std::clamp(threads, worker.team, std::max(worker.team, worker.teamBefore));
    inUse_ += team - worker.team;
    worker.team = team;
    worker.narrowing = false;
    worker.teamBefore = 0;
  }
  changed();
  lock.unlock();
  // Those still running widen back to their shares.
  recordOnBoard();
  readOthers(false);
  lock.lock();
  reshareLocked(lock);
  changed();
  lock.unlock();
  recordOnBoard();
  decideSpinning();
  if (failure) std::rethrow_exception(failure);
  return true;
}

bool ComputeThreadBudget::recordOnBoard(bool* widthsChanged) {
  if (!board_) return false;
  std::lock_guard order(boardMutex_);
  std::vector<ComputeBoard::Computation> mine;
  {
    std::lock_guard lock(mutex_);
    for (const auto& w : workers_)
      if (w->busy) mine.push_back({.wanted = w->follows ? w->wanted : w->width, .fixed = !w->follows, .width = w->width});
  }
  // Unreadable, the board counts no one: each process then shares its own cores alone.
  auto others = board_->record(mine).value_or(std::vector<ComputeBoard::Elsewhere>{});
  std::lock_guard lock(mutex_);
  // Only a computation starting or ending elsewhere changes the shares: a width changing there
  // changes the reading of the others' threads alone, and resharing on it would have two
  // processes answer each other's narrowing.
  const auto sameClaim = [](const ComputeBoard::Elsewhere& a, const ComputeBoard::Elsewhere& b) {
    return a.pid == b.pid && a.computation.wanted == b.computation.wanted && a.computation.fixed == b.computation.fixed;
  };
  const bool claimsChanged = !std::equal(others.begin(), others.end(), elsewhere_.begin(), elsewhere_.end(), sameClaim);
  if (widthsChanged) *widthsChanged = others != elsewhere_;
  elsewhere_ = std::move(others);
  if (claimsChanged) changed();
  return claimsChanged;
}

void ComputeThreadBudget::watchBoard(std::stop_token stop) {
  ::pthread_setname_np(::pthread_self(), "budget-board");
  // Often enough that a computation narrows within a few steps of another process's start, and
  // cheap: a locked read of a file of a few lines.
  constexpr auto interval = std::chrono::milliseconds(100);
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mutex_);
      // Idle, the board is not read: nothing here would change with it.
      changed_.wait(lock, stop, [&] { return std::any_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->busy; }); });
      if (stop.stop_requested()) return;
      changed_.wait_for(lock, stop, interval, [] { return false; });
      if (stop.stop_requested()) return;
    }
    // Recorded again after each resharing, so the board holds the widths taken.
    // The spin is decided again as another process's computation takes its new width: decided as
    // this one started, beside the other's width from before it narrowed, it had stopped where the
    // threads of both at their shares fit.
    bool widthsChanged = false;
    for (bool reshare = recordOnBoard(&widthsChanged); reshare && !stop.stop_requested(); reshare = recordOnBoard()) {
      readOthers(false);
      {
        std::unique_lock lock(mutex_);
        reshareLocked(lock);
        changed();
      }
      widthsChanged = true;
    }
    if (widthsChanged) decideSpinning();
  }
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
      const ComputeShare* share = worker.share;
      lock.unlock();
      std::exception_ptr failure;
      try {
        // Placed at the width it starts with; one that follows its share is placed again as that changes.
        share->forNextStep();
        (*job)(*share);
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
