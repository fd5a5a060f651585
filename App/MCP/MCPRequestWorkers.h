#pragma once
// The threads MCP requests run on. A request blocks (library reads, picture decoding), so each
// request running at once has a thread of its own, made when first needed, up to a cap; past the
// cap, requests wait their turn in order. Keeping them off the shared worker pool also keeps a
// burst of AI-app calls from holding up the app's own work.
//
// A thread that has just finished a request keeps looking for the next one for a short while
// before it sleeps. A client usually sends its next request within tens of microseconds of a
// reply, and a thread woken from sleep (on a processor woken from idle) runs the same request
// several times slower than one that never slept. The look costs at most that while of one
// processor per request, and nothing while no AI app is calling. Once every thread is idle, the
// memory the requests freed is handed back to the system.
//
// Thread-safe. Tasks must not throw (one that does is ended there). The destructor runs what is
// queued, then joins; it must not run on one of these threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmory::app {

class MCPRequestWorkers {
 public:
  MCPRequestWorkers(std::size_t maxThreads, std::chrono::microseconds spin);
  ~MCPRequestWorkers();
  MCPRequestWorkers(const MCPRequestWorkers&) = delete;
  MCPRequestWorkers& operator=(const MCPRequestWorkers&) = delete;

  void submit(std::function<void()> task);
  std::size_t threadCount() const;

 private:
  void work();

  const std::size_t maxThreads_;
  const std::chrono::microseconds spin_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::atomic<std::size_t> queued_{0};       // queue_.size(), for a spinning thread to read without the lock
  std::vector<std::thread> threads_;         // guarded by mutex_
  std::size_t waiting_ = 0;                  // threads looking for work or asleep; guarded by mutex_
  std::size_t sleeping_ = 0;                 // of those, asleep; guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  bool trimDue_ = false;                     // a task ran since freed memory was last handed back; guarded by mutex_
};

}  // namespace murmory::app
