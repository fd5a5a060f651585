#pragma once
// Whether the on-device system language model can be used, and if not, why: the one definition the
// AI service, the generation engines and the live recap share.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace murmory::ai {

enum class AppleModelUnavailableReason { unsupportedOS, deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, unknown };

// The text form is the case name; building from text is exact and case-sensitive.
std::string_view textForm(AppleModelUnavailableReason reason);
std::optional<AppleModelUnavailableReason> unavailableReasonFromText(std::string_view text);
// What the application shows where it explains why the on-device model is not in use.
std::string userMessage(AppleModelUnavailableReason reason);
// In JSON a reason is its text form; any other value does not decode (nlohmann::json::other_error).
void to_json(nlohmann::json& json, AppleModelUnavailableReason reason);
void from_json(const nlohmann::json& json, AppleModelUnavailableReason& reason);

struct AppleModelAvailability {
  // Absent: available.
  std::optional<AppleModelUnavailableReason> unavailableReason;

  static AppleModelAvailability available() { return {}; }
  static AppleModelAvailability unavailable(AppleModelUnavailableReason reason) { return {reason}; }
  bool isAvailable() const { return !unavailableReason.has_value(); }
  bool operator==(const AppleModelAvailability&) const = default;
};

}  // namespace murmory::ai
