#pragma once
// The meeting roster of a recording and its meeting information. DatabaseManager's part for them:
// the manager derives from this class, and its operations are safe from any thread as the manager's
// are. A caller includes Database/MeetingRosterStore.h, which brings the manager and the records
// these operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class MeetingRosterStore : public virtual DatabaseCore {
 public:
  using MeetingParticipantRow = db::MeetingParticipantRow;
  using MeetingRosterEventRow = db::MeetingRosterEventRow;
  using MeetingSpeakingIntervalRow = db::MeetingSpeakingIntervalRow;
  using MeetingRosterRecord = db::MeetingRosterRecord;

  // False (nothing written) when the recording is gone.
  bool saveMeetingRoster(std::int64_t recordingId, const MeetingRosterRecord& record, bool syncSidecar);
  std::optional<MeetingRosterRecord> meetingRoster(std::int64_t recordingId);
  void deleteMeetingRoster(std::int64_t recordingId, bool syncSidecar);
  // An absent platform changes nothing.
  void setRecordingMeetingPlatform(std::int64_t recordingId, const std::optional<std::string>& platform,
                                   bool syncSidecar);
  // A value that is not finite changes nothing.
  void setRecordingAudioLeadTime(std::int64_t recordingId, double audioLeadTime, bool syncSidecar);

  // MARK: Meeting information

  using RecordingMeetingInfo = db::RecordingMeetingInfo;
  // The recording's meeting platform and audio lead time. Throws notFound.
  RecordingMeetingInfo recordingMeetingInfo(std::int64_t recordingId);

 protected:
  MeetingRosterStore() = default;
};

}  // namespace murmory::db
