#pragma once
// The error that asks the user to sign in to the maker's cloud before a cloud feature is used.
#include <string>

#include "Platform/Error.h"

namespace murmory::ai {

enum class CloudFeature { transcription, ai };

// "transcription" or "ai".
std::string rawValue(CloudFeature feature);

class CloudAccessRequiredError : public platform::TypedError<CloudFeature> {
 public:
  explicit CloudAccessRequiredError(CloudFeature feature);
  CloudFeature feature() const noexcept { return code(); }
  bool operator==(const CloudAccessRequiredError& other) const { return feature() == other.feature(); }
};

}  // namespace murmory::ai
