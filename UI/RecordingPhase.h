#pragma once
// The recording phase the menu bar and the recording state show, and the events that move it. The
// recording coordinator keeps the current phase and changes it only through reduce().
#include <chrono>
#include <string>

namespace murmory::ui {

struct RecordingPhase {
  using Clock = std::chrono::system_clock;
  enum class Kind { recording, saving, idle, starting };
  Kind kind = Kind::idle;
  Clock::time_point since{};  // recording and saving only

  static RecordingPhase recording(Clock::time_point at) { return {Kind::recording, at}; }
  static RecordingPhase saving(Clock::time_point at) { return {Kind::saving, at}; }
  static RecordingPhase idle() { return {}; }
  static RecordingPhase starting() { return {Kind::starting, {}}; }
  bool isSaving() const { return kind == Kind::saving; }
  bool isRecording() const { return kind == Kind::recording; }
  std::string description() const;  // "recording", "saving", "idle", "starting"
  bool operator==(const RecordingPhase&) const = default;
};

struct RecordingPhaseEvent {
  using Clock = std::chrono::system_clock;
  enum class Kind { recordingStarted, savingStarted, startRequested, startAbandoned, savingFinished };
  Kind kind = Kind::startRequested;
  Clock::time_point at{};  // recordingStarted and savingStarted only

  static RecordingPhaseEvent recordingStarted(Clock::time_point t) { return {Kind::recordingStarted, t}; }
  static RecordingPhaseEvent savingStarted(Clock::time_point t) { return {Kind::savingStarted, t}; }
  static RecordingPhaseEvent startRequested() { return {Kind::startRequested, {}}; }
  static RecordingPhaseEvent startAbandoned() { return {Kind::startAbandoned, {}}; }
  static RecordingPhaseEvent savingFinished() { return {Kind::savingFinished, {}}; }
  bool operator==(const RecordingPhaseEvent&) const = default;
};

struct RecordingPhaseMachine {
  // Saving holds until savingFinished, which leaves idle; a start request shows starting only from
  // idle; an abandoned start returns to idle only from starting; a recording start shows recording
  // unless a save is under way.
  static RecordingPhase reduce(const RecordingPhase& phase, const RecordingPhaseEvent& event);
};

}  // namespace murmory::ui
