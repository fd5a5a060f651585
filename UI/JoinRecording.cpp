#include "UI/JoinRecording.h"

namespace murmory::ui {

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::int64_t JoinRecordingDecider::willStart(std::optional<Clock::time_point> heldUntil) {
  ++startToken;
  isHeld = heldUntil.has_value();
  holdDeadline = heldUntil;
  return startToken;
}

std::optional<MicrophoneSource> JoinRecordingDecider::microphoneActivated(const MicrophoneSource& source,
                                                                          const std::optional<MicrophoneSource>& current,
                                                                          Phase phase) {
  if (!isHeld || !current) return std::nullopt;
  if (phase != Phase::starting && phase != Phase::recording) return std::nullopt;
  const std::string held = lower(current->bundleID);
  if (held.empty() || !startsWith(lower(source.bundleID), held)) return std::nullopt;
  clearHold();
  return source;
}

std::optional<MicrophoneSource> JoinRecordingDecider::recordNowSource(const JoinIntent& intent,
                                                                      const std::vector<MicrophoneSource>& onMicrophone) {
  for (const auto& source : onMicrophone) {
    if (source.isBrowser != intent.isBrowser) continue;
    const std::string id = lower(source.bundleID);
    for (const auto& prefix : intent.bundleIDPrefixes) {
      if (!prefix.empty() && startsWith(id, lower(prefix))) return source;
    }
  }
  return std::nullopt;
}

}  // namespace murmory::ui
