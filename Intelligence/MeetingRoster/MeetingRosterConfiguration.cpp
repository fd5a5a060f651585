#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"

namespace murmory::ai {

const MeetingRosterConfiguration MeetingRosterConfiguration::standard{};

}  // namespace murmory::ai
