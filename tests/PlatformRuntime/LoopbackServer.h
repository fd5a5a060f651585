#pragma once
// Test support: a cpp-httplib server on a free loopback port, a gate that holds a handler until
// the test (or the fixture's end) opens it, and a runner for one coroutine.
#include <httplib.h>

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace murmory::testing {

class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  httplib::Server& routes() { return server_; }

  // Binds a free port and serves on a thread of its own until stop().
  void start() {
    // Idle keep-alive connections hold a worker (and stop()) this long.
    server_.set_keep_alive_timeout(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("no loopback port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Connections queue on the bound socket already; stop() needs the loop to be running.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  void stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// Holds server handlers until opened; opened at the latest when destroyed, so that a server can stop.
class Gate {
 public:
  ~Gate() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until opened, at most `limit`; true when opened.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Runs `operation` on `context` (driven by this thread) until it ends; rethrows its exception.
template <class T>
T runCoroutine(asio::io_context& context, asio::awaitable<T> operation) {
  auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
  context.run();
  context.restart();
  return future.get();
}

}  // namespace murmory::testing
