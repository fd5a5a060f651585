#pragma once
// Calendar join intents and the decisions the meeting detector takes on them: which source a
// Record Now records, whether a new microphone user is the held call arriving, and the token that
// tells the latest start from an older one. Plain values; owned and used by one detector.
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Intelligence/MeetingRoster/MeetingPlatform.h"
#include "Sonvelt/MicrophoneSourceResolver.h"
#include "UI/CalendarAttendees.h"

namespace murmory::ui {

using Clock = std::chrono::system_clock;
using sonvelt::MicrophoneSource;

struct CalendarMeeting {
  std::string id;
  std::string title;
  Clock::time_point start;
  Clock::time_point end;
  std::optional<ai::MeetingPlatform> platform;
  std::optional<CalendarAttendee> organizer{};
  std::vector<CalendarAttendee> attendees{};
  bool operator==(const CalendarMeeting&) const = default;
};

// The user's wish, from a calendar reminder, to join one meeting in one app.
struct JoinIntent {
  std::string id;  // a UUID
  CalendarMeeting meeting;
  // Lower-case prefixes of the bundle identifiers of the app that joins the meeting.
  std::set<std::string> bundleIDPrefixes;
  bool isBrowser = false;
  bool operator==(const JoinIntent&) const = default;
};

// What the reminders want done with a call: join without recording, or record it.
struct JoinDirective {
  enum class Kind { joinOnly, record };
  Kind kind = Kind::record;
  std::string intentID;
  bool isJoinOnly() const { return kind == Kind::joinOnly; }
  bool operator==(const JoinDirective&) const = default;
};

struct JoinRecordingDecider {
  // The detector's state as the decider sees it.
  enum class Phase { free = 0, starting = 1, recording = 2, ending = 3 };

  int recordNowCount = 0;
  // A held recording is a Record Now whose call has not yet taken the microphone; it ends by its
  // deadline, not by the microphone being free.
  bool isHeld = false;
  std::optional<Clock::time_point> holdDeadline;
  std::int64_t startToken = 0;

  // Records a new start and answers its token; a deadline holds the recording until then.
  std::int64_t willStart(std::optional<Clock::time_point> heldUntil);

  // A process of `source` took the microphone. While a held recording starts or runs and `source`
  // is its call's app (the same identifier, or one the held source's identifier begins, letter case
  // aside), the call has arrived: the hold ends and the source, now with its process, is answered
  // for the detector to adopt. Otherwise none.
  std::optional<MicrophoneSource> microphoneActivated(const MicrophoneSource& source,
                                                      const std::optional<MicrophoneSource>& current, Phase phase);

  // The first of `onMicrophone` whose identifier begins with one of the intent's prefixes (letter
  // case aside) and that is a browser exactly when the intent is; none when no source belongs.
  static std::optional<MicrophoneSource> recordNowSource(const JoinIntent& intent,
                                                         const std::vector<MicrophoneSource>& onMicrophone);

  void clearHold() {
    isHeld = false;
    holdDeadline.reset();
  }
};

}  // namespace murmory::ui
