#include "UI/RecordingPhase.h"

namespace murmory::ui {

std::string RecordingPhase::description() const {
  switch (kind) {
    case Kind::recording: return "recording";
    case Kind::saving: return "saving";
    case Kind::idle: return "idle";
    case Kind::starting: return "starting";
  }
  return "idle";
}

RecordingPhase RecordingPhaseMachine::reduce(const RecordingPhase& phase, const RecordingPhaseEvent& event) {
  using P = RecordingPhase::Kind;
  using E = RecordingPhaseEvent::Kind;
  switch (event.kind) {
    case E::savingStarted:
      // A second save start keeps the time the first one began.
      return phase.kind == P::saving ? phase : RecordingPhase::saving(event.at);
    case E::savingFinished:
      return phase.kind == P::saving ? RecordingPhase::idle() : phase;
    case E::recordingStarted:
      if (phase.kind == P::saving || phase.kind == P::recording) return phase;
      return RecordingPhase::recording(event.at);
    case E::startRequested:
      return phase.kind == P::idle ? RecordingPhase::starting() : phase;
    case E::startAbandoned:
      return phase.kind == P::starting ? RecordingPhase::idle() : phase;
  }
  return phase;
}

}  // namespace murmory::ui
