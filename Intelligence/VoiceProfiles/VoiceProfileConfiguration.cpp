#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"

#include <algorithm>
#include <cmath>

namespace murmory::ai {

const VoiceProfileConfiguration VoiceProfileConfiguration::standard{};

bool VoiceProfileAccess::isEnabled(const platform::UserDefaults& defaults) {
  auto value = defaults.value(std::string(enabledKey));
  if (!value) return true;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number_integer()) return value->get<std::int64_t>() != 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() != 0;
  if (value->is_number_float()) return value->get<double>() != 0;
  return true;
}

void VoiceProfileEvents::post(std::string_view name, const platform::UserInfo& userInfo,
                              platform::NotificationCenter& center) {
  center.post(std::string(name), userInfo);
}

void VoiceProfileEvents::profilesDidChange(platform::NotificationCenter& center) {
  post(voiceProfilesDidChange, {}, center);
}

}  // namespace murmory::ai
