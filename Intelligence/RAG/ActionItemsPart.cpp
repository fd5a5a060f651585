#include "Intelligence/RAG/ActionItemsPart.h"

#include "Platform/NotificationCenter.h"

namespace murmory::ai {

void ActionItemsPart::post(std::int64_t recordingId) const {
  post(recordingId, platform::NotificationCenter::defaultCenter());
}

void ActionItemsPart::post(std::int64_t recordingId, platform::NotificationCenter& center) const {
  center.post(notificationName, {{recordingIdKey, recordingId}, {userInfoKey, platform::UserInfoRecord::of(*this)}});
}

}  // namespace murmory::ai
