#pragma once
// Keeps the desktop-search items of recordings in step with the library and the AI Apps switch: a
// whole rebuild one debounce period after the last of a burst of triggers (a recording saved or
// deleted, a title changed, the switch changed, an hourly check, start-up). One rebuild runs at a
// time; a trigger during one leads to exactly one more after it.
//
// Runs on a strand of the executor it is given; observers and the timer post there. The rebuild
// itself (removing all items, then writing every recording while the switch is on) is the
// application's sync over its item store, run on the worker pool.
#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Intelligence/Connect/ConnectSpotlight.h"
#include "Platform/Logger.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PeriodicTimer.h"
#include "Platform/UserDefaults.h"

namespace murmory::app {

class SpotlightIndexer : public std::enable_shared_from_this<SpotlightIndexer> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  struct Dependencies {
    asio::any_io_executor executor;
    platform::NotificationCenter* center = nullptr;
    platform::UserDefaults* defaults = nullptr;
    // The AI Apps switch as stored in the defaults.
    std::function<bool(const platform::UserDefaults&)> isEnabled;
    // Blocking; removes every item, then indexes every recording when `isEnabled`. Returns whether
    // the recordings are now indexed; throws what the store or the reader threw.
    std::function<bool(bool isEnabled)> rebuild;
    Duration debounce = std::chrono::seconds(1);
    Duration checkInterval = std::chrono::hours(1);
  };

  static std::shared_ptr<SpotlightIndexer> create(Dependencies dependencies);
  // The application's indexer: the AI Apps switch of `defaults`, and a rebuild that syncs `index`
  // with every recording `recordings` supplies.
  static Dependencies live(asio::any_io_executor executor, platform::NotificationCenter& center,
                           platform::UserDefaults& defaults, std::shared_ptr<ai::ConnectSpotlightIndexing> index,
                           std::function<std::vector<ai::ConnectRecordingSummary>()> recordings);
  ~SpotlightIndexer();

  // Idempotent. Adds the observers and the hourly check and schedules a first rebuild.
  void start();

  // Completed rebuilds (successful or not), for tests.
  int rebuildCount() const;
  std::optional<bool> indexed() const;

 private:
  explicit SpotlightIndexer(Dependencies dependencies);
  // REQUIRES: on the strand.
  void schedule();
  void checkSwitch();
  asio::awaitable<void> reindex();

  Dependencies d_;
  asio::strand<asio::any_io_executor> strand_;
  platform::Logger logger_{"Connect"};
  std::vector<platform::ObserverToken> observers_;
  platform::PeriodicTimer timer_;
  std::shared_ptr<asio::steady_timer> pending_;
  bool started_ = false;
  bool rebuilding_ = false;
  bool rebuildAgain_ = false;
  mutable std::mutex stateMutex_;  // guards indexed_ and rebuilds_ for readers off the strand
  std::optional<bool> indexed_;
  int rebuilds_ = 0;
};

}  // namespace murmory::app
