#pragma once
// How many library searches the running application's requests run at once: each search fans out
// over the shared pool, and past a few at once they would hold every thread of it. A search beyond
// the limit waits its turn, in the order they came; a turn ends with its search and goes to the
// next one waiting.
//
// Used on one executor (the main loop); a turn is given back there, also after its owner is gone.
#include <asio.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace murmory::app {

class Latch;

class SearchTurns {
 public:
  // One search's permission to run; given back when destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class SearchTurns;
    struct State;
    explicit Turn(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  SearchTurns(asio::any_io_executor executor, std::size_t atOnce);

  // Completes with a turn once fewer than `atOnce` turns are out, after those asked for before.
  asio::awaitable<Turn> take();
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<Turn::State> state_;
};

}  // namespace murmory::app
