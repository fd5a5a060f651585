#include "Intelligence/RAG/AppleModelAvailability.h"

#include <array>
#include <utility>

namespace murmory::ai {

namespace {
using Reason = AppleModelUnavailableReason;
constexpr std::array<std::pair<Reason, std::string_view>, 5> kTextForms = {{
    {Reason::unsupportedOS, "unsupportedOS"},
    {Reason::deviceNotEligible, "deviceNotEligible"},
    {Reason::appleIntelligenceNotEnabled, "appleIntelligenceNotEnabled"},
    {Reason::modelNotReady, "modelNotReady"},
    {Reason::unknown, "unknown"},
}};
}  // namespace

std::string_view textForm(AppleModelUnavailableReason reason) {
  for (const auto& [r, text] : kTextForms) {
    if (r == reason) return text;
  }
  return "unknown";
}

std::optional<AppleModelUnavailableReason> unavailableReasonFromText(std::string_view text) {
  for (const auto& [r, form] : kTextForms) {
    if (form == text) return r;
  }
  return std::nullopt;
}

std::string userMessage(AppleModelUnavailableReason reason) {
  switch (reason) {
    case Reason::unsupportedOS:
      return "Apple On-Device AI requires macOS 26 or later.";
    case Reason::deviceNotEligible:
      return "This computer is not eligible for Apple Intelligence.";
    case Reason::appleIntelligenceNotEnabled:
      return "Apple Intelligence is turned off.";
    case Reason::modelNotReady:
      return "Apple's on-device model is still downloading or not ready.";
    case Reason::unknown:
      return "Apple's on-device model is currently unavailable.";
  }
  return "Apple's on-device model is currently unavailable.";
}

void to_json(nlohmann::json& json, AppleModelUnavailableReason reason) { json = std::string(textForm(reason)); }

void from_json(const nlohmann::json& json, AppleModelUnavailableReason& reason) {
  const auto parsed = json.is_string() ? unavailableReasonFromText(json.get<std::string>()) : std::nullopt;
  if (!parsed) throw nlohmann::json::other_error::create(501, "not an unavailability reason: " + json.dump(), &json);
  reason = *parsed;
}

}  // namespace murmory::ai
