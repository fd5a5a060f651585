#pragma once
// The turns of generation at one loaded model, which runs one generation at a time: a person's
// (interactive) request waits only for the generation running now, ahead of every background one
// still waiting; requests of one kind go in the order they came. Says which background work runs
// now, so a person who must wait can be told what for.
//
// Safe for concurrent use from any thread.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace murmory::platform {

class GenerationTurns {
 public:
  // The turn, held until destroyed. Move-only.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class GenerationTurns;
    explicit Turn(GenerationTurns* turns) : turns_(turns) {}
    GenerationTurns* turns_;
  };

  GenerationTurns() = default;
  GenerationTurns(const GenerationTurns&) = delete;
  GenerationTurns& operator=(const GenerationTurns&) = delete;

  // Waits for the turn; `work` names a background generation ("a summary"). None when `stop` is
  // requested first (the request then leaves the line).
  std::optional<Turn> acquire(bool interactive, std::string work, std::stop_token stop = {});
  // The work of the background generation running now; none when none runs or an interactive
  // one does.
  std::optional<std::string> runningBackgroundWork() const;
  // Requests waiting for their turn now.
  std::size_t waiting() const;

 private:
  void release();
  // REQUIRES: mutex_ held.
  bool isNext(std::uint64_t ticket, bool interactive) const;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool busy_ = false;                      // REQUIRES: mutex_
  std::optional<std::string> running_;     // REQUIRES: mutex_; the running background work
  std::uint64_t nextTicket_ = 0;           // REQUIRES: mutex_
  std::deque<std::uint64_t> interactive_;  // REQUIRES: mutex_; tickets in arrival order
  std::deque<std::uint64_t> background_;   // REQUIRES: mutex_
};

}  // namespace murmory::platform
