#include "Platform/VideoReadPlan.h"

#include <algorithm>

namespace murmory::platform {

void VideoReadPosition::seeked() {
  positioned_ = true;
  atStart_ = false;
  currentUs_.reset();
  fedUs_.reset();
  readPast_ = false;
}

void VideoReadPosition::handedOver(std::optional<std::int64_t> decodingUs) {
  atStart_ = false;
  if (decodingUs) fedUs_ = std::max(fedUs_.value_or(*decodingUs), *decodingUs);
}

void VideoReadPosition::readPast(std::optional<std::int64_t> decodingUs) {
  handedOver(decodingUs);
  readPast_ = true;
}

VideoReadPlan VideoReadPosition::plan(std::int64_t lowUs, std::int64_t highUs, std::optional<std::int64_t> keyframeUs,
                                      bool reorders) const {
  const bool behind = !positioned_ || (currentUs_ && *currentUs_ > highUs);
  const bool keyframeInWindow = keyframeUs && *keyframeUs >= lowUs && !reorders;
  if (keyframeInWindow && !behind && (!currentUs_ || *keyframeUs > *currentUs_)) {
    const std::int64_t standsAt = std::max(currentUs_.value_or(0), fedUs_.value_or(0));
    const bool far = *keyframeUs - standsAt > readOnToKeyframeUs;
    // Since a seek nothing was decoded: only the start of the file is known to lie before it.
    return {far || (!currentUs_ && !atStart_), keyframeUs, true};
  }
  if (behind || readPast_) return {true, std::nullopt, false};
  if (!currentUs_) return {!atStart_ || keyframeUs.value_or(0) > 0, std::nullopt, false};
  if (!keyframeUs || *keyframeUs <= *currentUs_) return {};
  if (fedUs_ && *keyframeUs <= *fedUs_) return {false, keyframeUs, false};
  return {true, std::nullopt, false};
}

}  // namespace murmory::platform
