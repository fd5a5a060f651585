#pragma once
// What the live recap shows and tells: the snapshots the panel reads, short notices, the name
// alerts, the answers to refresh requests, and the newest-only stream the snapshots travel on.
#include <asio.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Intelligence/LiveRecap/LiveRecapGenerator.h"
#include "Intelligence/LiveRecap/LiveRecapPolicy.h"
#include "Platform/EventChannel.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

enum class LiveRecapNotice { busy, nothingToSummarize };

struct LiveRecapSnapshot {
  LiveRecapState state = LiveRecapState::off();
  std::optional<LiveRecapSummary> summary;
  std::optional<platform::Date> summaryUpdatedAt;  // wall clock
  std::vector<LiveRecapLine> recentLines;         // oldest first
  std::int64_t windowMinutes = 0;
  bool isPausedByUser = false;
  bool isRefreshing = false;
  std::optional<LiveRecapNotice> notice;
  std::optional<platform::Date> nameMentionedAt;  // while the name cue lasts
  bool operator==(const LiveRecapSnapshot&) const = default;
};

struct LiveRecapNameMention {
  std::int64_t id = 0;  // 1, 2, … for the session object's life
  platform::Date at;
  bool operator==(const LiveRecapNameMention&) const = default;
};

struct LiveRecapNameAlertEvent {
  enum class Kind { mentioned, catchUp };
  Kind kind = Kind::mentioned;
  LiveRecapNameMention mention;             // catchUp: only its id is meaningful
  std::optional<LiveRecapSummary> summary;  // catchUp

  static LiveRecapNameAlertEvent mentioned(LiveRecapNameMention m) { return {Kind::mentioned, m, std::nullopt}; }
  static LiveRecapNameAlertEvent catchUp(std::int64_t id, std::optional<LiveRecapSummary> s) {
    return {Kind::catchUp, {id, {}}, std::move(s)};
  }
  bool operator==(const LiveRecapNameAlertEvent&) const = default;
};

enum class LiveRecapRefreshDecision { started, queued, alreadyRefreshing, fresh, notEnoughText, notActive };
enum class LiveRecapRefreshTrigger { panelShown, manual, windowChanged };

// Snapshots for one reader, newest only: a reader that falls behind gets the latest. Thread-safe.
class LiveRecapSnapshotStream {
 public:
  void publish(LiveRecapSnapshot snapshot) {
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      pending_ = std::move(snapshot);
      wake = !signalled_;
      signalled_ = true;
    }
    if (wake) signal_.send(true);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    signal_.close();
  }
  // The newest snapshot not yet taken, without waiting.
  std::optional<LiveRecapSnapshot> tryNext() {
    std::lock_guard lock(mutex_);
    signalled_ = false;
    return std::exchange(pending_, std::nullopt);
  }
  // The newest snapshot not yet taken; none once the stream has ended.
  asio::awaitable<std::optional<LiveRecapSnapshot>> next() {
    for (;;) {
      if (auto snapshot = tryNext()) co_return snapshot;
      const auto woken = co_await signal_.receive();
      if (!woken) co_return tryNext();
    }
  }

 private:
  std::mutex mutex_;
  std::optional<LiveRecapSnapshot> pending_;
  bool signalled_ = false;
  bool closed_ = false;
  platform::EventChannel<bool> signal_;
};

}  // namespace murmory::ai
