#include "App/SearchTurns.h"

#include <algorithm>
#include <utility>

#include "App/Coordinator/SingleFlight.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

struct SearchTurns::Turn::State {
  asio::any_io_executor executor;
  std::size_t atOnce = 1;
  std::size_t running = 0;
  std::deque<std::shared_ptr<Latch>> waiting;

  // A turn given back goes to the first one waiting, so none that comes later takes it first.
  void giveBack() {
    if (waiting.empty()) {
      --running;
      return;
    }
    auto next = std::move(waiting.front());
    waiting.pop_front();
    next->open();
  }
};

SearchTurns::Turn::Turn(Turn&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

SearchTurns::Turn::~Turn() {
  if (state_) state_->giveBack();
}

SearchTurns::SearchTurns(asio::any_io_executor executor, std::size_t atOnce) : state_(std::make_shared<Turn::State>()) {
  state_->executor = std::move(executor);
  state_->atOnce = std::max<std::size_t>(atOnce, 1);
}

asio::awaitable<SearchTurns::Turn> SearchTurns::take() {
  auto state = state_;
  if (state->running < state->atOnce && state->waiting.empty()) {
    ++state->running;
    co_return Turn(state);
  }
  auto latch = std::make_shared<Latch>(state->executor);
  state->waiting.push_back(latch);
  // Counted as running by the one that opened it.
  co_await latch->wait();
  co_return Turn(state);
}

std::size_t SearchTurns::running() const { return state_->running; }

std::size_t SearchTurns::waiting() const { return state_->waiting.size(); }

}  // namespace murmory::app
