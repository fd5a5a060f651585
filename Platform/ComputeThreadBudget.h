#pragma once
// The process's one budget of threads for ggml computations: local generation, Whisper
// transcription, text and image embeddings, the live recap. Every such computation runs through
// run(): it takes up to the threads it wants from the budget, fewer when other computations hold
// some, and waits while none are free; requests are served in the order they came. So computations
// running at once never hold more threads than the budget, whose standard size is the number of
// cores the process may run on.
//
// Why the budget also owns the threads the computations run on: ggml's CPU backend runs on
// libgomp, and the thread that starts a computation keeps its team of OpenMP threads after it ends.
// Once libgomp manages more threads than the process has cores it stops spinning at its barriers,
// which ggml crosses between every two operations, and from then on every computation in the
// process runs several times slower. So computations run on the budget's compute threads, whose
// teams count against the budget for as long as they live: a computation reuses an idle compute
// thread (its team is warm, its threads settled on their cores), and a compute thread that stays
// idle for a while ends, taking its team with it. A compute thread runs at one nice value, and only
// computations asking for that value reuse it; an idle one is ended early when its threads are
// needed.
//
// The process's budget does not narrow a computation to the cores idle as it starts. The scheduler
// shares a busy machine out by threads: a computation narrowed to the few idle cores got that much
// less of it (one of two computations started together, the second, saw the first's threads busy
// and ran on one thread; generation on a loaded machine fell to 0.6-0.8x llama-bench, which keeps
// its width), and a width read from the load made results that follow the width (Whisper's text)
// change with the load. A budget given a reading of idle cores (`idleCores`) still narrows by it.
// A computation alone keeps its width and its spin however busy the machine is.
//
// Computations running at once share the cores: each that starts beside others gets its share of
// the cores the process may use less the other programs' ready threads (as the spin control reads
// them), but of half those cores at least, not its full width, and as one ends the others widen
// back; one alone runs at its full width. Two generations of eight threads beside eight busy
// threads on 16 cores had 24 threads meeting at barriers where 16 fit. A computation that follows
// its share (see ComputeShare) reads its width before each step; one whose width is fixed once it
// starts keeps it, and the others share what it leaves. Widths change only as computations start
// and end, so the runtime's teams change size then, not at every step; a computation that narrows
// others waits until their runtime has ended the team threads they no longer use, so the threads
// never outnumber the budget.
//
// Given a board (the process's budget has the user's, see ComputeBoard), the budget shares the
// cores with the computations of the user's other processes as it does with its own: a computation
// counts as alone only when no other process computes, the others' computations take their shares
// of the pool as if they ran here, and their threads are not counted again among the other
// programs' ready threads. It records its own computations there as they start, end and change
// width, and while one runs it reads the board a few times a second, so that one running when
// another process's starts or ends narrows or widens back. No computation ever waits for another
// process's: the board moves only the widths of those that follow their share.
//
// Safe for concurrent use from any thread. A computation must not call run() itself (it would
// wait for threads it holds).
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "Platform/ComputeBoard.h"

namespace murmory::platform {

struct ComputeRunOptions {
  // Added to the calling thread's nice value (0 to 19) for the computation's threads: a computation
  // that must yield the processor to others (capture, the user's own work) runs at a lower
  // priority. With 0 it runs at its caller's priority, whichever computation ran before it.
  int niceness = 0;
  // The computation's width was fixed when its model was made (a picture projector's threads):
  // it waits until all the threads it wants are free rather than take fewer.
  bool fixedWidth = false;
};

// The width a running computation may use now: the budget narrows it as other computations start
// beside it and widens it back as they end. Read before each step of the work (a decode), where the
// runtime can take a new width; a step in flight keeps the width it started with.
class ComputeShare {
 public:
  int threads() const { return threads_.load(std::memory_order_relaxed); }
  // The width for the next step, with the runtime's team placed for it where the width changed
  // (see ComputeTeamPlacement). Call it on the compute thread, before each step.
  int forNextStep() const;

 private:
  friend class ComputeThreadBudget;
  explicit ComputeShare(int threads) : threads_(threads), taken_(threads) {}
  // The width the computation last took for a step; none (-1) while forNextStep() is reading it.
  // A narrowed team is down to its new width only once a step has taken that width: until then a
  // step that took the wider one may have yet to start its team.
  int taken() const { return taken_.load(); }
  std::atomic<int> threads_;
  mutable std::atomic<int> taken_;
  const std::function<void(int threads)>* place_ = nullptr;
  mutable int placed_ = 0;  // the width the team was last placed at; the compute thread's own
  // The threads of the runtime's team as the last step left it, the compute thread's included (a
  // step on one thread leaves it as it was); the compute thread's own.
  mutable int team_ = 1;
};

// Places the runtime's team of `threads` that the calling compute thread starts: each of its threads
// on cores of its own. On a machine whose cores are all busy the scheduler wakes a thread on the core
// of the thread that woke it, so a team whose threads sleep at the runtime's barriers piles up on a
// few cores, where each spins for the team mate queued behind it on the same core: one generation
// alone beside other programs' load ran on 2-3 of its 16 cores and took minutes for what takes half
// a second, and a transcription kept 2.5 cores busy. Kept apart, a team's threads still share their
// cores with other programs, as anyone's do.
using ComputeTeamPlacement = std::function<void(int threads)>;

// The process's own, over libgomp's team (empty where libgomp is not loaded): thread i of the team
// runs on group i of ComputeThreadBudget::teamCores over the process's cores; on one thread the
// compute thread runs on all of them.
ComputeTeamPlacement liveComputeTeamPlacement();

// Whether the computations' threads spin at the runtime's barriers. A spinning thread holds its core
// while it waits for its team mates, which pays while every ready thread of the machine has a core
// of its own; once threads outnumber the cores, a team mate that another program preempted holds
// every spinning thread of its team at the barrier (two generations beside eight busy threads on 16
// cores spent seven eighths of their CPU there and ran 14-47x their time alone), so there they
// sleep at once instead. The budget decides as each computation starts and ends (and as another
// process's takes a new width): while two or more computations run, the threads of the running
// computations against the cores they share (the capacity less the other programs' ready threads,
// half the capacity at least, as their shares are made); a computation alone always spins. Where
// the other programs' threads take more than half the cores, the computations keep spinning at
// their half: a wake-up at every barrier cost more there than the others' preemptions (two
// generations of 4 threads each beside 8 busy threads and other work on 16 cores ran 2.5-5.7x
// their time alone with the spin stopped, 1.4-1.8x spinning).
struct ComputeSpinControl {
  // Threads of other programs ready to run now; none when it cannot be told (the spin then stays).
  std::function<std::optional<int>()> othersReady;
  // Told whether the computations may spin, each time that changes (first with false).
  std::function<void(bool spin)> setSpinning;
};

// The process's own: the threads /proc shows ready on the cores the process may use, less this
// process's computations' (where the threads cannot be read one by one, the machine's count of
// ready threads shared out by othersReadyOnUsableCores), and libgomp's spin, which it throttles
// while it manages more threads than the process has cores: stopping the spin holds an idle team of
// that many threads, letting it go starts it again. Empty where libgomp is not loaded.
ComputeSpinControl liveComputeSpinControl();

// The other programs' threads ready to run on the cores this process may use, from the machine's
// ready threads and this process's (of which `processComputations` are its computations'): all of
// its own other threads, and of the rest those that the cores it may not use do not hold.
int othersReadyOnUsableCores(int machineReady, int processReady, int processComputations, int onlineCores,
                             int usableCores);

class ComputeThreadBudget {
 public:
  // Threads taken from a budget without a compute thread, given back when the lease is
  // destroyed. Move-only.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    int threads() const { return threads_; }

   private:
    friend class ComputeThreadBudget;
    Lease(ComputeThreadBudget* budget, int threads) : budget_(budget), threads_(threads) {}
    ComputeThreadBudget* budget_;
    int threads_;
  };

  // The process's budget: one thread per core this process may run on.
  static ComputeThreadBudget& shared();
  // The cores this process may run on (its CPU affinity, as its main thread has it), at least 1.
  static int usableCores();
  // Their numbers, in order.
  static std::vector<int> usableCoreList();
  // The cores each of a team of `threads` runs on, from `cores`: consecutive groups, one per thread,
  // that share no core and together hold them all, their sizes at most one apart; where the threads
  // outnumber the cores, one core each, the cores taken in turn.
  static std::vector<std::vector<int>> teamCores(const std::vector<int>& cores, int threads);
  // The threads a computation asks for when its caller names none: the usable cores, at most 8
  // (the runtimes gain little beyond that on the CPU, where memory bandwidth runs out).
  static int defaultThreads();
  // The threads worth asking for a computation over a model of `weights` weights: `wanted` (at
  // least one), at most one per `weightsPerThread`. A model that small splits each operation into
  // slices of a few microseconds, so its extra threads only meet at the runtime's barriers; on a
  // busy machine each of those meetings waits for a preempted team mate, and a machine running
  // several such computations at once is oversubscribed for no gain. Every model a user installs
  // (the smallest, Whisper tiny, has about 38 million weights) keeps the threads it asks for.
  static constexpr std::uint64_t weightsPerThread = 4'000'000;
  static int threadsForWeights(int wanted, std::uint64_t weights);

  // How many cores are idle now; none when it cannot be told.
  using IdleCores = std::function<std::optional<double>()>;

  // `idleLifetime`: how long a compute thread waits for its next computation before it ends.
  // `idleCores`: read as each computation starts, which then takes no more threads than the idle
  // cores; empty (the process's budget), each computation takes the threads it asks for.
  // `spin`: how the computations wait (see ComputeSpinControl); empty, they wait as the runtime does.
  // `placeTeam`: called on a computation's compute thread as it starts and as its width changes;
  // empty, the runtime's teams run where the scheduler puts them.
  // `board`: where the computations of the user's other processes are shared with (see above);
  // none, only this budget's computations share its capacity.
  explicit ComputeThreadBudget(int capacity, std::chrono::milliseconds idleLifetime = std::chrono::seconds(2),
                               IdleCores idleCores = {}, ComputeSpinControl spin = {},
                               ComputeTeamPlacement placeTeam = {}, std::shared_ptr<ComputeBoard> board = {});

  // One of the computations running at once: the threads it wants, and whether it runs at exactly
  // that many (its width fixed) rather than at its share.
  struct Claim {
    int wanted = 1;
    bool fixed = false;
  };
  // The widths of `claims` running at once on `pool` threads: each fixed one its own; the others
  // share what is left equally, none more than it wants (what one leaves goes to the rest) nor
  // fewer than one thread, however little is left.
  static std::vector<int> shareOut(int pool, const std::vector<Claim>& claims);

  // The threads a computation that wants `wanted` may start with `idleCores` idle: no more than
  // the idle cores (rounded), at least one; all it wants when the idleness is not known.
  static int threadsForIdleCores(int wanted, std::optional<double> idleCores);
  ComputeThreadBudget(const ComputeThreadBudget&) = delete;
  ComputeThreadBudget& operator=(const ComputeThreadBudget&) = delete;
  // Ends the idle compute threads. REQUIRES: no computation runs and no lease is held.
  ~ComputeThreadBudget();

  int capacity() const { return capacity_; }
  // Threads held now: leases, and the compute threads with their teams.
  int inUse() const;
  // The most threads held at once since the budget was made.
  int peakInUse() const;
  // Requests waiting for threads now.
  int waiting() const;

  // Up to `wanted` threads (clamped into 1..capacity): as soon as no earlier request waits and at
  // least one thread is free, min(wanted, free) of them. None when `stop` is requested first.
  std::optional<Lease> acquire(int wanted, std::stop_token stop = {});

  // Calls `computation` with the threads it may use (up to `wanted`, its compute thread included:
  // alone as acquire() counts them, beside other computations its share; all of them with
  // `fixedWidth`) on a compute thread, and waits for it. Its width stays as it starts, and the
  // computations that start beside it share what it leaves. False, without calling it,
  // when `stop` was requested while waiting for threads. An exception of the computation is
  // rethrown here.
  bool run(int wanted, std::stop_token stop, const std::function<void(int threads)>& computation,
           ComputeRunOptions options = {});
  // As above, for a computation that follows its share: it starts with its share of the threads
  // beside the computations running (all it wants when alone), and `width` changes as others start
  // and end. With `fixedWidth` it is never changed.
  bool run(int wanted, std::stop_token stop, const std::function<void(const ComputeShare& width)>& computation,
           ComputeRunOptions options = {});

 private:
  struct Worker;
  // What a request asks for: threads, and for run() the nice value of its compute thread and
  // whether its width may change while it runs.
  struct Request {
    int wanted = 1;
    bool fixedWidth = false;
    std::optional<int> nice;
    bool follows = false;
  };
  // What a request is granted: threads, and for run() the compute thread.
  struct Grant {
    int threads = 0;
    Worker* worker = nullptr;
  };

  // Waits for the request's turn and a grant. REQUIRES: mutex_ held (through `lock`).
  std::optional<Grant> waitForGrant(std::unique_lock<std::mutex>& lock, const Request& request, std::stop_token& stop);
  // A grant for the request at the head of the queue, or none yet. REQUIRES: mutex_ held.
  std::optional<Grant> tryGrant(const Request& request);
  // Asks the idle compute threads other than `keep` to end; true when there was one.
  // REQUIRES: mutex_ held.
  bool retireIdle(const Worker* keep);
  // Whether a narrowed computation's runtime has yet to end threads of its team. REQUIRES: mutex_ held.
  bool narrowingLocked() const;
  // Ends the narrowing of those whose teams are down to their new width (the lock is let go while
  // /proc is read). REQUIRES: mutex_ held (through `lock`).
  void settleNarrowing(std::unique_lock<std::mutex>& lock);
  // Joins the compute threads that have ended and gives their threads back (the lock is let go
  // around each join). REQUIRES: mutex_ held (through `lock`).
  void joinEnded(std::unique_lock<std::mutex>& lock);
  void workerLoop(Worker& worker);
  void release(int threads);
  // Threads of the computations running now, at their widths, and of the leases (not the idle
  // compute threads' teams, which sleep). REQUIRES: mutex_ held.
  int runningThreadsLocked() const;
  bool runComputation(int wanted, std::stop_token stop, const std::function<void(const ComputeShare&)>& computation,
                      ComputeRunOptions options, bool follows);
  // Reads the other programs' ready threads into others_ where two or more computations will run
  // (`starting`: one more than runs now). Takes mutex_ briefly; reads /proc outside it.
  void readOthers(bool starting);
  // The threads the computations running at once may share. REQUIRES: mutex_ held.
  int poolLocked(int computations) const;
  // The running computations and their claims, in the order of workers_; returns the threads the
  // leases hold. REQUIRES: mutex_ held.
  int runningClaimsLocked(std::vector<Worker*>& busy, std::vector<Claim>& claims) const;
  // Sets the running computations' widths to their shares. REQUIRES: mutex_ held (through `lock`).
  void reshareLocked(std::unique_lock<std::mutex>& lock);
  // Tells the spin control whether the computations running now may spin. Takes mutex_ briefly.
  void decideSpinning();
  // REQUIRES: mutex_ held.
  void changed();
  // Records the running computations on the board and reads the other processes' into elsewhere_;
  // true when their claims changed, and `widthsChanged` (where given) whether anything of theirs
  // did, their widths too. Takes mutex_ briefly; the board is read and written outside it.
  bool recordOnBoard(bool* widthsChanged = nullptr);
  // While computations run, reads the board every boardInterval_ and reshares as it changes.
  void watchBoard(std::stop_token stop);
  // The other programs' ready threads less those of the other processes' computations on the
  // board (counted as computations). REQUIRES: mutex_ held.
  std::optional<int> othersBesideBoardLocked() const;

  const int capacity_;
  const std::chrono::milliseconds idleLifetime_;
  const IdleCores idleCores_;
  const ComputeSpinControl spin_;
  const ComputeTeamPlacement placeTeam_;
  std::mutex spinMutex_;              // one decision at a time, in order
  std::optional<bool> spinning_;      // as last told; REQUIRES: spinMutex_ held
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t version_ = 0;  // bumped by every change the waiters may care about
  int inUse_ = 0;
  int peakInUse_ = 0;
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in the order they were asked for
  std::list<std::unique_ptr<Worker>> workers_;
  std::optional<int> others_;  // the other programs' ready threads, as last read for a share
  bool closing_ = false;
  const std::shared_ptr<ComputeBoard> board_;
  std::mutex boardMutex_;  // one recording at a time, so the board holds the latest
  std::vector<ComputeBoard::Elsewhere> elsewhere_;  // the other processes' computations, as last read
  std::once_flag boardWatchStarted_;
  std::jthread boardWatch_;  // started with the first computation where there is a board
};

}  // namespace murmory::platform
