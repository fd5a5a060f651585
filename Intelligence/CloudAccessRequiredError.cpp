#include "Intelligence/CloudAccessRequiredError.h"

namespace murmory::ai {

std::string rawValue(CloudFeature feature) { return feature == CloudFeature::transcription ? "transcription" : "ai"; }

CloudAccessRequiredError::CloudAccessRequiredError(CloudFeature feature)
    : TypedError(feature, feature == CloudFeature::transcription
                              ? "Sign in to Murmory Cloud in Settings → Plans to use cloud transcription."
                              : "Sign in to Murmory Cloud in Settings → Plans to use cloud AI.") {}

}  // namespace murmory::ai
