#pragma once
// Keeps recordings' key details built: after a slides extraction is stored and labelled, and at
// launch once the AI service has started, it refreshes the recordings that need it, newest first,
// one at a time and never two at once for one recording, with the model the AI service gives (none
// until it can give one). Lives on one executor (the main loop); its methods are called there.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Platform/Concurrency.h"

namespace murmory::ui {

class KeyDetailsRefresher {
 public:
  // The model for the next refresh, or none (the AI service's key-detail model once it exists).
  using ModelProvider = std::function<asio::awaitable<std::optional<ai::KeyDetailModel>>()>;

  KeyDetailsRefresher(asio::any_io_executor executor, std::shared_ptr<db::DatabaseManager> database,
                      ModelProvider modelProvider = {});
  ~KeyDetailsRefresher();
  KeyDetailsRefresher(const KeyDetailsRefresher&) = delete;
  KeyDetailsRefresher& operator=(const KeyDetailsRefresher&) = delete;

  // A recording's extraction was stored and labelled.
  void extractionStored(std::int64_t recordingId);
  // At launch, once the AI service has started: every recording whose key details need work.
  void refreshNeeding();
  // Stops the current refresh at its next model request and drops the queue.
  void cancel();
  bool isIdle() const { return !running_ && queue_.empty(); }

 private:
  void enqueue(std::int64_t recordingId);
  void startIfIdle();
  asio::awaitable<void> drain();

  asio::any_io_executor executor_;
  std::shared_ptr<db::DatabaseManager> database_;
  ModelProvider modelProvider_;
  std::deque<std::int64_t> queue_;
  std::set<std::int64_t> queued_;
  std::optional<std::int64_t> current_;
  bool again_ = false;  // the current recording was asked for again while it ran
  bool running_ = false;
  platform::Task task_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace murmory::ui
