#pragma once
// An executor run by a thread of its own, for a service that lives there (as the AI service lives
// on its executor): operations are started there and awaited, state is read there.
#include <asio.hpp>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace murmory::testing {

class ServiceThread {
 public:
  ServiceThread() : thread_([this] { context_.run(); }) {}
  ~ServiceThread() { stop(); }
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  asio::io_context::executor_type executor() { return context_.get_executor(); }
  // Runs `operation` there and waits for its end; throws what it throws, or when it outlasts `limit`.
  template <class T>
  T run(asio::awaitable<T> operation, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = asio::co_spawn(context_, std::move(operation), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("operation did not end");
    return future.get();
  }
  template <class F>
  auto read(F function) {
    return asio::post(context_, asio::use_future(function)).get();
  }
  // Lets the thread end once the work queued there is done; waits for it.
  void stop() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
};

}  // namespace murmory::testing
