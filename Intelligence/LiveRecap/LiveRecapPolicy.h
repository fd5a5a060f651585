#pragma once
// The state the live recap reports and the rule for an automatic refresh: pure functions of small
// input records, so the session only gathers inputs and acts on the answers.
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "Intelligence/LiveRecap/LiveRecapConfiguration.h"
#include "Intelligence/RAG/AppleModelAvailability.h"
#include "Platform/PowerState.h"

namespace murmory::ai {

struct LiveRecapState {
  enum class Kind { paused, unavailable, off, listening, ready };
  enum class PauseReason { lowPower, thermal, user };
  enum class UnavailableReason { needsAppleIntelligence, needsNewerOS, speechModelMissing };

  Kind kind = Kind::off;
  std::optional<PauseReason> pauseReason;              // with paused
  std::optional<UnavailableReason> unavailableReason;  // with unavailable

  static LiveRecapState paused(PauseReason r) { return {Kind::paused, r, std::nullopt}; }
  static LiveRecapState unavailable(UnavailableReason r) { return {Kind::unavailable, std::nullopt, r}; }
  static LiveRecapState off() { return {Kind::off, std::nullopt, std::nullopt}; }
  static LiveRecapState listening() { return {Kind::listening, std::nullopt, std::nullopt}; }
  static LiveRecapState ready() { return {Kind::ready, std::nullopt, std::nullopt}; }

  bool isListeningOrReady() const { return kind == Kind::listening || kind == Kind::ready; }
  bool operator==(const LiveRecapState&) const = default;
};

std::string_view rawValue(LiveRecapState::PauseReason reason);
std::string_view rawValue(LiveRecapState::UnavailableReason reason);
// Exact, case-sensitive.
std::optional<LiveRecapState::PauseReason> pauseReason(std::string_view rawValue);
std::optional<LiveRecapState::UnavailableReason> unavailableReason(std::string_view rawValue);
// The recap's reading of why the on-device model cannot be used; none when that does not stop it.
std::optional<LiveRecapState::UnavailableReason> unavailableReason(AppleModelUnavailableReason appleReason);

namespace LiveRecapPolicy {

struct Inputs {
  bool isActive = false;
  bool lowPowerMode = false;  // the system is in it and the settings pause for it
  platform::ThermalState thermalState = platform::ThermalState::nominal;
  bool userPaused = false;
  bool resumeAnyway = false;
  std::optional<LiveRecapState::UnavailableReason> unavailable;
  bool hasSummary = false;
  bool operator==(const Inputs&) const = default;
};

struct RefreshInputs {
  LiveRecapState state;
  double now = 0;                       // s on the run's timeline
  std::optional<double> lastRefresh;    // start of the last counted refresh
  std::int64_t newCharacters = 0;       // in lines begun after lastRefresh
  std::optional<double> newestLineStart;
  bool otherGenerationRunning = false;
  double refreshInterval = 0;
  bool operator==(const RefreshInputs&) const = default;
};

LiveRecapState state(const Inputs& inputs);
bool shouldRefresh(const RefreshInputs& inputs, const LiveRecapConfiguration& configuration);
// Serious and critical.
bool pausesForHeat(platform::ThermalState thermalState);

}  // namespace LiveRecapPolicy

}  // namespace murmory::ai
