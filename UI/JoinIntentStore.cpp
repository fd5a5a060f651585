#include "UI/JoinIntentStore.h"

#include <algorithm>

#include "Platform/RandomId.h"
#include "Sonvelt/MicrophoneSourceResolver.h"

namespace murmory::ui {

namespace {

std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool anyPending(const std::vector<JoinIntentStore::Entry>& list, Clock::time_point now) {
  return std::any_of(list.begin(), list.end(), [&](const JoinIntentStore::Entry& e) {
    return e.kind == JoinDirective::Kind::record && e.isPending(now);
  });
}

std::optional<ai::MeetingPlatform> platformOf(const std::string& detectorAppID, const std::string& bundleID) {
  if (auto platform = ai::meetingPlatformFromRawValue(detectorAppID)) return platform;
  return ai::detectMeetingPlatform(bundleID, std::nullopt);
}

}  // namespace

template <class Change>
void JoinIntentStore::change(Clock::time_point now, Change&& change) {
  std::vector<Entry> list;
  {
    std::lock_guard lock(mutex_);
    change(list_);
    list = list_;
  }
  intents.set(list);
  liveRecordIntent.set(anyPending(list, now));
}

JoinIntent JoinIntentStore::add(const CalendarMeeting& meeting, JoinDirective::Kind kind, Clock::time_point now) {
  JoinIntent intent;
  intent.id = platform::randomUUID();
  intent.meeting = meeting;
  if (meeting.platform == ai::MeetingPlatform::zoom) {
    intent.bundleIDPrefixes = {"us.zoom"};
  } else if (meeting.platform == ai::MeetingPlatform::teams) {
    intent.bundleIDPrefixes = {"com.microsoft.teams"};
  } else {
    intent.isBrowser = true;
    for (const auto& prefix : sonvelt::MicrophoneSourceResolver::knownBrowserBundleIDPrefixes())
      intent.bundleIDPrefixes.insert(lower(prefix));
  }
  Entry entry;
  entry.intent = intent;
  entry.kind = kind;
  entry.createdAt = now;
  entry.expiresAt = std::max(meeting.end, now) + keptAfterMeeting;
  change(now, [&](std::vector<Entry>& list) { list.push_back(std::move(entry)); });
  return intent;
}

bool JoinIntentStore::names(const Entry& entry, const std::string& bundleID, bool isBrowser) {
  if (entry.intent.isBrowser != isBrowser) return false;
  const std::string id = lower(bundleID);
  for (const auto& prefix : entry.intent.bundleIDPrefixes)
    if (!prefix.empty() && id.rfind(lower(prefix), 0) == 0) return true;
  return false;
}

std::vector<JoinIntentStore::Entry> JoinIntentStore::entries() const {
  std::lock_guard lock(mutex_);
  return list_;
}

std::optional<JoinIntentStore::Entry> JoinIntentStore::entry(const std::string& id) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : list_)
    if (e.intent.id == id) return e;
  return std::nullopt;
}

std::optional<JoinDirective> JoinIntentStore::directive(const std::string& bundleID, bool isBrowser,
                                                        Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
    if (it->isPending(now) && names(*it, bundleID, isBrowser)) return JoinDirective{it->kind, it->intent.id};
  }
  return std::nullopt;
}

std::optional<JoinIntent> JoinIntentStore::skipMatched(const std::string& id, Clock::time_point now) {
  std::optional<JoinIntent> found;
  change(now, [&](std::vector<Entry>& list) {
    for (auto& e : list) {
      if (e.intent.id == id) {
        e.matched = true;
        found = e.intent;
      }
    }
  });
  return found;
}

void JoinIntentStore::microphoneHoldersChanged(const std::set<std::string>& bundleIDs) {
  const auto now = Clock::now();
  change(now, [&](std::vector<Entry>& list) {
    std::erase_if(list, [&](const Entry& e) {
      if (!e.matched) return false;
      return std::none_of(bundleIDs.begin(), bundleIDs.end(),
                          [&](const std::string& id) { return names(e, id, e.intent.isBrowser); });
    });
  });
}

bool JoinIntentStore::hasLiveRecordIntent(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  return anyPending(list_, now);
}

std::optional<CalendarLinkCandidate> JoinIntentStore::linkCandidate(const std::string& detectorAppID,
                                                                    const std::string& bundleID, bool isBrowser,
                                                                    std::optional<ai::MeetingPlatform> platform,
                                                                    Clock::time_point now,
                                                                    const std::vector<CalendarMeeting>& meetings) const {
  std::optional<Entry> joined;
  {
    std::lock_guard lock(mutex_);
    for (auto it = list_.rbegin(); it != list_.rend() && !joined; ++it) {
      if (it->kind == JoinDirective::Kind::record && it->isPending(now) && names(*it, bundleID, isBrowser)) joined = *it;
    }
  }
  if (joined) {
    CalendarLinkCandidate candidate{joined->intent.meeting, db::CalendarEventLinkKind::join, joined->intent.id};
    for (const auto& meeting : meetings)
      if (meeting.id == joined->intent.meeting.id) candidate.meeting = meeting;
    return candidate;
  }
  if (!platform) platform = platformOf(detectorAppID, bundleID);
  auto meeting = CalendarLinking::byTime(meetings, platform, now);
  if (!meeting) return std::nullopt;
  return CalendarLinkCandidate{*meeting, db::CalendarEventLinkKind::time, std::nullopt};
}

std::optional<JoinIntent> JoinIntentStore::consume(const std::string& id, Clock::time_point now) {
  std::optional<JoinIntent> found;
  change(now, [&](std::vector<Entry>& list) {
    for (auto& e : list) {
      if (e.intent.id == id && !e.consumed) {
        e.consumed = true;
        found = e.intent;
      }
    }
  });
  return found;
}

std::vector<JoinIntent> JoinIntentStore::expire(Clock::time_point now) {
  std::vector<JoinIntent> expired;
  change(now, [&](std::vector<Entry>& list) {
    std::erase_if(list, [&](const Entry& e) {
      if (e.expiresAt > now) return false;
      expired.push_back(e.intent);
      return true;
    });
  });
  return expired;
}

}  // namespace murmory::ui
