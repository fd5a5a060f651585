#pragma once
// The processing notices of one automatic generation run for one recording. Nothing is posted until
// the run has to wait for the model; from then on each announced kind gets exactly one completion,
// by finish(type, error) or at the latest by finish(error). A run that never waited announces
// nothing here (its separate steps post their own notices). Not thread-safe: one run owns it.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "Platform/NotificationCenter.h"
#include "UI/ProcessingNotifications.h"

namespace murmory::ui {

class ProcessingAnnouncer {
 public:
  ProcessingAnnouncer(std::int64_t recordingId, std::set<ProcessingType> types, platform::NotificationCenter& center);

  // Announces every kind as started and waiting for the model (once).
  void waitingForModel();
  // Announces the waiting kinds as running again.
  void running();
  bool hasAnnouncedWaiting() const { return announcedWaiting_; }
  // Completes one announced kind (no effect when it was not announced or is already complete).
  void finish(ProcessingType type, const std::optional<std::string>& error);
  // Completes every announced kind still open.
  void finish(const std::optional<std::string>& error);

  const std::set<ProcessingType>& types() const { return types_; }

 private:
  std::int64_t recordingId_;
  std::set<ProcessingType> types_;
  platform::NotificationCenter& center_;
  bool announcedWaiting_ = false;
  std::set<ProcessingType> open_;
};

}  // namespace murmory::ui
