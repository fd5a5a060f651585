#include "UI/RecordingRequestGate.h"
#include <asio/experimental/as_tuple.hpp>

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ui {

RecordingRequestGate::RecordingRequestGate(asio::any_io_executor executor) : executor_(std::move(executor)) {}

RecordingRequestGate::~RecordingRequestGate() {
  if (state_->idle) state_->idle->cancel();
}

std::optional<platform::Task> RecordingRequestGate::requestStart(Operation operation) {
  return run(&State::startRunning, std::move(operation));
}

std::optional<platform::Task> RecordingRequestGate::requestStop(Operation operation) {
  return run(&State::stopRunning, std::move(operation));
}

std::optional<platform::Task> RecordingRequestGate::run(bool State::*flag, Operation operation) {
  if ((*state_).*flag) return std::nullopt;
  (*state_).*flag = true;
  auto state = state_;
  auto executor = executor_;
  auto onDone = [state, flag, executor](std::exception_ptr) {
    (*state).*flag = false;
    if (!state->startRunning && !state->stopRunning && state->idle) {
      state->idle->cancel();
      state->idle.reset();
    }
  };
  return platform::Task::spawn(executor_, std::move(operation), std::move(onDone));
}

asio::awaitable<void> RecordingRequestGate::waitUntilIdle() {
  auto state = state_;
  while (state->startRunning || state->stopRunning) {
    if (!state->idle) state->idle = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    auto timer = state->idle;
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
}

}  // namespace murmory::ui
