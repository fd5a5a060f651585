#include "Platform/Concurrency.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Threads.h"

namespace murmory::platform {

asio::io_context& mainContext() {
  static asio::io_context context;
  return context;
}

asio::thread_pool& workerPool() {
  static asio::thread_pool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

asio::thread_pool& recordingPool() {
  // A start, a stop, the detector's polls and a mux or two at most run at once; the rest is room for
  // a call that the sound server or a window holds up for a while.
  static const std::unique_ptr<asio::thread_pool> pool = makeConfiguredPool("recording", 8, QualityOfService::userInitiated);
  return *pool;
}

asio::thread_pool& searchPool() {
  // Four retrievers a search.
  static const std::unique_ptr<asio::thread_pool> pool = makeConfiguredPool("search", 8, QualityOfService::userInitiated);
  return *pool;
}

void throwTimedOut() { throw ConcurrencyError(ConcurrencyErrorCode::timedOut, "The operation timed out."); }

void throwCancelled() { throw ConcurrencyError(ConcurrencyErrorCode::cancelled, "The operation was cancelled."); }

void useIdlePriorityOnThisThread() {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, thread, 19);
  // The kernel's idle class (3) in the class bits of an I/O priority; glibc has no wrapper.
  constexpr int whoProcess = 1, idleClass = 3, classShift = 13;
  (void)::syscall(SYS_ioprio_set, whoProcess, static_cast<int>(thread), idleClass << classShift);
}

namespace {

bool isAbort(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}
}  // namespace

bool isCancellation(const std::exception& error) {
  if (const auto* ours = dynamic_cast<const Error*>(&error)) return ours->isCancellation();
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) return system->code() == asio::error::operation_aborted;
  return false;
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return isCancellation(e);
  } catch (...) {
    return false;
  }
}

void rethrowIfCancellation(const std::exception_ptr& error) {
  if (isCancellation(error)) std::rethrow_exception(error);
}

asio::awaitable<bool> currentTaskCancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration duration) {
  // A cancellation emitted before the timer was armed would never reach it.
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throwCancelled();
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throwCancelled();
  if (ec) throw asio::system_error(ec);
}

namespace {

// Marks a loop stopped for good for as long as the loop itself lives.
class StoppedLoop : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit StoppedLoop(asio::execution_context& loop) : service(loop) {}

 private:
  void shutdown() override {}
};
asio::execution_context::id StoppedLoop::id;

struct LoopWaits {
  std::mutex mutex;  // taken before any wait's own
  std::vector<detail::LoopWait*> waiting;
};

LoopWaits& loopWaits() {
  static LoopWaits waits;
  return waits;
}

}  // namespace

namespace detail {

void releaseLoopWaits(asio::execution_context& loop) {
  auto& waits = loopWaits();
  std::lock_guard lock(waits.mutex);
  asio::use_service<StoppedLoop>(loop);
  for (auto* wait : waits.waiting) {
    if (wait->loop_ != &loop) continue;
    std::lock_guard own(wait->mutex_);
    wait->released_ = true;
    wait->changed_.notify_all();
  }
}

void LoopWait::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

bool LoopWait::wait() {
  auto& waits = loopWaits();
  {
    std::lock_guard lock(waits.mutex);
    if (asio::has_service<StoppedLoop>(*loop_)) {
      std::lock_guard own(mutex_);
      released_ = true;
    } else {
      waits.waiting.push_back(this);
    }
  }
  bool finished = false;
  {
    std::unique_lock own(mutex_);
    changed_.wait(own, [this] { return finished_ || released_; });
    finished = finished_;
  }
  std::lock_guard lock(waits.mutex);
  std::erase(waits.waiting, this);
  return finished;
}

}  // namespace detail

void stopLoop(asio::io_context& loop) {
  loop.stop();
  detail::releaseLoopWaits(loop);
}

void stopLoop(asio::thread_pool& pool) {
  pool.stop();
  detail::releaseLoopWaits(pool);
}

struct Task::State {
  explicit State(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched only on the strand
  std::atomic<bool> cancelled{false};
  std::atomic<bool> finished{false};
};

Task Task::spawn(asio::any_io_executor executor, std::function<asio::awaitable<void>()> work,
                 std::function<void(std::exception_ptr)> onDone) {
  // A strand makes cancel() safe to post even when `executor` runs on several threads.
  auto state = std::make_shared<State>(asio::make_strand(std::move(executor)));
  Task task;
  task.state_ = state;
  // Never inline (see spawn): a caller may hold a lock the work takes.
  platform::spawn(
      state->strand, std::move(work),
      asio::bind_cancellation_slot(
          state->signal.slot(), [state, onDone = std::move(onDone)](std::exception_ptr error) {
            if (error && state->cancelled.load() && isAbort(error)) {
              error = std::make_exception_ptr(
                  ConcurrencyError(ConcurrencyErrorCode::cancelled, "The operation was cancelled."));
            }
            state->finished.store(true);
            if (onDone) onDone(error);
          }));
  return task;
}

void Task::cancel() {
  if (!state_ || state_->cancelled.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool Task::isCancelled() const { return state_ && state_->cancelled.load(); }

bool Task::isFinished() const { return !state_ || state_->finished.load(); }

}  // namespace murmory::platform
