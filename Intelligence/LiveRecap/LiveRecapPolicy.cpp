#include "Intelligence/LiveRecap/LiveRecapPolicy.h"

#include "Intelligence/RAG/AppleFoundationModelGenerating.h"

namespace murmory::ai {

using Pause = LiveRecapState::PauseReason;
using Unavailable = LiveRecapState::UnavailableReason;

std::string_view rawValue(Pause reason) {
  switch (reason) {
    case Pause::lowPower: return "lowPower";
    case Pause::thermal: return "thermal";
    case Pause::user: return "user";
  }
  return "";
}

std::string_view rawValue(Unavailable reason) {
  switch (reason) {
    case Unavailable::needsAppleIntelligence: return "needsAppleIntelligence";
    case Unavailable::needsNewerOS: return "needsNewerOS";
    case Unavailable::speechModelMissing: return "speechModelMissing";
  }
  return "";
}

std::optional<Pause> pauseReason(std::string_view raw) {
  for (auto r : {Pause::lowPower, Pause::thermal, Pause::user}) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

std::optional<Unavailable> unavailableReason(std::string_view raw) {
  for (auto r : {Unavailable::needsAppleIntelligence, Unavailable::needsNewerOS, Unavailable::speechModelMissing}) {
    if (rawValue(r) == raw) return r;
  }
  return std::nullopt;
}

std::optional<Unavailable> unavailableReason(AppleModelUnavailableReason appleReason) {
  switch (appleReason) {
    case AppleModelUnavailableReason::unsupportedOS: return Unavailable::needsNewerOS;
    case AppleModelUnavailableReason::deviceNotEligible:
    case AppleModelUnavailableReason::appleIntelligenceNotEnabled: return Unavailable::needsAppleIntelligence;
    case AppleModelUnavailableReason::modelNotReady:
    case AppleModelUnavailableReason::unknown: return std::nullopt;
  }
  return std::nullopt;
}

namespace LiveRecapPolicy {

bool pausesForHeat(platform::ThermalState thermalState) { return static_cast<int>(thermalState) > 1; }

LiveRecapState state(const Inputs& in) {
  const auto running = in.hasSummary ? LiveRecapState::ready() : LiveRecapState::listening();
  if (!in.isActive) return LiveRecapState::off();
  if (in.unavailable) return LiveRecapState::unavailable(*in.unavailable);
  if (in.userPaused) return LiveRecapState::paused(Pause::user);
  if (in.resumeAnyway) return running;
  if (in.lowPowerMode) return LiveRecapState::paused(Pause::lowPower);
  if (pausesForHeat(in.thermalState)) return LiveRecapState::paused(Pause::thermal);
  return running;
}

bool shouldRefresh(const RefreshInputs& in, const LiveRecapConfiguration& configuration) {
  if (!in.state.isListeningOrReady()) return false;
  if (in.otherGenerationRunning) return false;
  if (in.newCharacters < configuration.minNewCharactersBeforeRefresh) return false;
  if (!in.newestLineStart) return false;
  // Written so that a value that is not a number answers false.
  if (!(in.now - *in.newestLineStart <= configuration.idleSkipSeconds)) return false;
  if (!in.lastRefresh) return in.now >= configuration.firstSummaryDelay;
  return in.now - *in.lastRefresh >= in.refreshInterval;
}

}  // namespace LiveRecapPolicy

}  // namespace murmory::ai
