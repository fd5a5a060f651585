#pragma once
// A dedicated thread that runs model calls one at a time, in the order they were submitted, for
// coroutine callers: a long synchronous inference blocks only this thread, never a pool's. Search
// makes two: the indexing thread (utility) and the question thread (user-initiated). Every member is
// safe to call from any thread.
#include <asio.hpp>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Error.h"
#include "Platform/Resumption.h"
#include "Platform/Threads.h"

namespace murmory::ai {

class FrameEmbedderThread {
 public:
  // A call submitted after stop().
  class RunError : public platform::Error {
   public:
    RunError() : platform::Error(0, "The embedder thread was stopped before this call could run.") {}
  };

  static constexpr std::size_t stackBytes = 4194304;

  // Starts the thread at once with a 4 MiB stack; `name` is what the kernel shows (15 bytes at most).
  // Throws std::system_error when no thread can be made.
  FrameEmbedderThread(std::string name, platform::QualityOfService quality);
  // As stop(): the thread ends once its queue is empty.
  ~FrameEmbedderThread();
  FrameEmbedderThread(const FrameEmbedderThread&) = delete;
  FrameEmbedderThread& operator=(const FrameEmbedderThread&) = delete;

  // Runs `body` on the thread and resumes the caller on its own executor with its value, or
  // rethrows its exception; RunError when the thread no longer takes calls (the body is not run).
  // The call itself is not abandoned when the caller is cancelled: the caller waits for it.
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn&>> run(Fn body);

  // Refuses further calls and lets the thread end once the calls already queued have run.
  // Idempotent.
  void stop();

 private:
  struct Loop {
    std::mutex mutex;
    std::condition_variable condition;
    std::deque<std::function<void()>> jobs;
    bool stopRequested = false;
    void run();
    bool submit(std::function<void()> job);
  };
  std::shared_ptr<Loop> loop_;
};

template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> FrameEmbedderThread::run(Fn body) {
  using R = std::invoke_result_t<Fn&>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  struct Outcome {
    std::optional<Value> value;
    std::exception_ptr error;
    bool refused = false;
  };
  auto outcome = std::make_shared<Outcome>();
  auto loop = loop_;
  auto submit = [loop, outcome, body = std::move(body)](platform::Resumption<> resume) mutable {
    const bool queued = loop->submit([outcome, resume, body = std::move(body)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          body();
          outcome->value.emplace();
        } else {
          outcome->value.emplace(body());
        }
      } catch (...) {
        outcome->error = std::current_exception();
      }
      resume();
    });
    if (!queued) {
      outcome->refused = true;
      resume();
    }
  };
  co_await platform::suspendUntilResumed(std::move(submit));
  if (outcome->refused) throw RunError();
  if (outcome->error) std::rethrow_exception(outcome->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->value);
}

}  // namespace murmory::ai
