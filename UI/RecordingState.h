#pragma once
// Whether the application is recording now, for those that follow it (the frame search bridge
// pauses video indexing while it is true). Set by the recording coordinator.
#include "UI/Published.h"

namespace murmory::ui {

class RecordingState {
 public:
  static RecordingState& shared();
  RecordingState() = default;
  RecordingState(const RecordingState&) = delete;
  RecordingState& operator=(const RecordingState&) = delete;

  Published<bool> isRecording{false};
};

}  // namespace murmory::ui
