#pragma once
// The user's join intents: what the calendar reminders were told to do with a meeting's call.
// Record Now and Join leave an intent to record the call (its app is recorded when it takes the
// microphone, even with automatic recording off); Skip leaves a join-only intent (the call is not
// recorded by itself). The meeting detector asks the store for a source's directive, reports the
// join-only calls it declined and the apps that left the microphone; the recording coordinator
// asks which meeting a starting recording belongs to and consumes the intent it used.
//
// An intent is pending while it is neither matched (a declined join-only call) nor consumed (a
// recording used it) and its expiry, a quarter of an hour after its meeting ends, lies ahead.
//
// Thread-safe: the detector asks for directives off the main loop. The published values change on
// the thread that changed the store.
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "UI/CalendarEvents.h"
#include "UI/CalendarLinkCandidate.h"
#include "UI/JoinRecording.h"
#include "UI/Published.h"

namespace murmory::ui {

class JoinIntentStore {
 public:
  struct Entry {
    JoinIntent intent;
    JoinDirective::Kind kind = JoinDirective::Kind::record;
    Clock::time_point createdAt{};
    Clock::time_point expiresAt{};
    bool matched = false;   // a join-only call of it was declined
    bool consumed = false;  // a recording was linked by it
    bool isPending(Clock::time_point now) const { return !matched && !consumed && now < expiresAt; }
    bool operator==(const Entry&) const = default;
  };

  static constexpr std::chrono::minutes keptAfterMeeting{15};

  JoinIntentStore() = default;
  JoinIntentStore(const JoinIntentStore&) = delete;
  JoinIntentStore& operator=(const JoinIntentStore&) = delete;

  // A new intent for `meeting`, pending until its expiry; the app it names follows the meeting's
  // platform (a meeting of no known platform, and Meet, are taken for a call in a web browser).
  JoinIntent add(const CalendarMeeting& meeting, JoinDirective::Kind kind, Clock::time_point now);

  // The directive of the newest pending intent whose app `bundleID` is; none when no intent names it.
  std::optional<JoinDirective> directive(const std::string& bundleID, bool isBrowser, Clock::time_point now) const;
  // The detector declined the join-only call of intent `id`; the intent as it was, when known.
  std::optional<JoinIntent> skipMatched(const std::string& id, Clock::time_point now);
  // The apps that hold the microphone now: matched intents whose app left it are done with.
  void microphoneHoldersChanged(const std::set<std::string>& bundleIDs);
  bool hasLiveRecordIntent(Clock::time_point now) const;
  // The meeting a starting recording of this source belongs to: the one of a pending intent to
  // record its app (linked by join, with the fresh copy of the meeting from `meetings` when there
  // is one), else the one going on now (linked by time).
  std::optional<CalendarLinkCandidate> linkCandidate(const std::string& detectorAppID, const std::string& bundleID,
                                                     bool isBrowser, std::optional<ai::MeetingPlatform> platform,
                                                     Clock::time_point now,
                                                     const std::vector<CalendarMeeting>& meetings) const;
  std::optional<JoinIntent> consume(const std::string& id, Clock::time_point now);
  // Drops the intents whose expiry has passed and answers them.
  std::vector<JoinIntent> expire(Clock::time_point now);

  std::vector<Entry> entries() const;
  std::optional<Entry> entry(const std::string& id) const;

  // Every change of the list, and whether a pending intent to record exists (as of the last change).
  Published<std::vector<Entry>> intents{std::vector<Entry>{}};
  Published<bool> liveRecordIntent{false};

 private:
  static bool names(const Entry& entry, const std::string& bundleID, bool isBrowser);
  // Changes the list under the lock, then publishes it outside the lock.
  template <class Change>
  void change(Clock::time_point now, Change&& change);

  mutable std::mutex mutex_;
  std::vector<Entry> list_;  // guarded by mutex_
};

}  // namespace murmory::ui
