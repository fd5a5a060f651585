#pragma once
// Keeps the user's recording requests apart: one start request and one stop request at a time.
// A request that arrives while one of its kind runs is refused (the caller gets no task). Lives on
// one executor (the main loop): every method is called there, and the requests run there.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "Platform/Concurrency.h"

namespace murmory::ui {

class RecordingRequestGate {
 public:
  using Operation = std::function<asio::awaitable<void>()>;

  explicit RecordingRequestGate(asio::any_io_executor executor);
  ~RecordingRequestGate();
  RecordingRequestGate(const RecordingRequestGate&) = delete;
  RecordingRequestGate& operator=(const RecordingRequestGate&) = delete;

  // Runs `operation` in a task and answers its handle; none while a start request still runs.
  std::optional<platform::Task> requestStart(Operation operation);
  std::optional<platform::Task> requestStop(Operation operation);
  bool isBusy() const { return state_->startRunning || state_->stopRunning; }
  // Completes once no request runs.
  asio::awaitable<void> waitUntilIdle();

 private:
  struct State {
    bool startRunning = false;
    bool stopRunning = false;
    std::shared_ptr<asio::steady_timer> idle;  // cancelled (and replaced) when the gate goes idle
  };
  std::optional<platform::Task> run(bool State::*flag, Operation operation);

  asio::any_io_executor executor_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murmory::ui
