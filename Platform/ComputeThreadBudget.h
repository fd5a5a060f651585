#pragma once
// The process's one budget of threads for ggml computations: local generation, Whisper
// transcription, text and image embeddings, the live recap. Every such computation runs through
// run(): it takes up to the threads it wants from the budget, fewer when other computations hold
// some, and waits while none are free; leases are granted in the order they were asked for. So two
// computations at once never hold more threads than the budget, whose standard size is the number
// of cores the process may run on.
//
// Why each computation also gets a thread of its own: ggml's CPU backend runs on libgomp, and the
// thread that starts a computation keeps its team of OpenMP threads after it ends. Once libgomp
// manages more threads than the process has cores it stops spinning at its barriers, which ggml
// crosses between every two operations, and from then on every computation in the process runs
// several times slower. A team therefore lives exactly as long as its computation: run() starts the
// computation on a new thread, which ends (taking its team with it) before run() returns.
//
// Safe for concurrent use from any thread. A computation must not call run() itself (it would wait
// for threads it holds).
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace murmory::platform {

struct ComputeRunOptions {
  // Added to the computation's threads' nice value (0 to 19): a computation that must yield the
  // processor to others (capture, the user's own work) runs at a lower priority.
  int niceness = 0;
};

class ComputeThreadBudget {
 public:
  // Threads taken from a budget, given back when the lease is destroyed. Move-only.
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
  // The cores this process may run on (its CPU affinity), at least 1.
  static int usableCores();
  // The threads a computation asks for when its caller names none: the usable cores, at most 8
  // (the runtimes gain little beyond that on the CPU and memory bandwidth runs out).
  static int defaultThreads();

  explicit ComputeThreadBudget(int capacity);
  ComputeThreadBudget(const ComputeThreadBudget&) = delete;
  ComputeThreadBudget& operator=(const ComputeThreadBudget&) = delete;
  // A budget outlives its leases.
  ~ComputeThreadBudget() = default;

  int capacity() const { return capacity_; }
  int inUse() const;
  // The most threads held at once since the budget was made.
  int peakInUse() const;
  // Requests waiting for threads now.
  int waiting() const;

  // Up to `wanted` threads (clamped into 1..capacity): as soon as no earlier request waits and at
  // least one thread is free, min(wanted, free) of them. None when `stop` is requested first.
  std::optional<Lease> acquire(int wanted, std::stop_token stop = {});

  // Takes a lease as acquire() does, then calls `computation` with its thread count on a new thread
  // and waits for it; the lease goes back once that thread has ended. False, without calling it,
  // when `stop` was requested while waiting for threads. An exception of the computation is
  // rethrown here.
  bool run(int wanted, std::stop_token stop, const std::function<void(int threads)>& computation,
           ComputeRunOptions options = {});

 private:
  void release(int threads);

  const int capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int inUse_ = 0;      // REQUIRES: mutex_ held
  int peakInUse_ = 0;  // REQUIRES: mutex_ held
  std::uint64_t nextTicket_ = 0;
  std::deque<std::uint64_t> waiting_;  // tickets in the order they were asked for
};

}  // namespace murmory::platform
