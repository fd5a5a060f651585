#pragma once
// Voice clusters, rejections and relabel runs of recordings. DatabaseManager's part for them: the
// manager derives from this class, and its operations are safe from any thread as the manager's are.
// A caller includes Database/VoiceClusterStore.h, which brings the manager and the records these
// operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class VoiceClusterStore : public virtual DatabaseCore {
 public:
  using VoiceClusterKind = db::VoiceClusterKind;
  static const VoiceClusterKind allVoiceClusterKinds[2];  // every value, in declaration order
  static std::string_view rawValue(VoiceClusterKind kind);
  static std::optional<VoiceClusterKind> voiceClusterKind(std::string_view rawValue);

  using VoiceClusterRow = db::VoiceClusterRow;
  using VoiceRejectionRow = db::VoiceRejectionRow;
  using VoiceLineChange = db::VoiceLineChange;
  using VoiceNamedRecording = db::VoiceNamedRecording;
  static constexpr std::string_view transcriptSpeakersDidChange = "Murmory.transcriptSpeakersDidChange";

  void replaceVoiceClusters(std::int64_t recordingId, const std::vector<VoiceClusterRow>& clusters, Date now);
  // Both ordered by recording id, then cluster key.
  std::vector<VoiceClusterRow> voiceClusters(std::int64_t recordingId, const std::string& modelId);
  std::vector<VoiceClusterRow> voiceClusters(const std::string& modelId);
  std::set<std::int64_t> recordingIdsWithVoiceClusters(const std::string& modelId);
  // Deletes the clusters of every other model; returns how many.
  int deleteVoiceClusters(const std::string& otherThanModelId);
  void addVoiceRejection(std::int64_t recordingId, std::int64_t profileId, const std::optional<std::string>& clusterKey,
                         const std::optional<std::vector<std::byte>>& embedding,
                         const std::optional<std::string>& modelId, Date now);
  std::vector<VoiceRejectionRow> voiceRejections(std::int64_t recordingId);
  // Applies guarded line changes to lines of this recording only, logging each under `runId`;
  // returns the number of lines changed.
  int applyVoiceLineChanges(std::int64_t recordingId, const std::string& runId,
                            const std::vector<VoiceLineChange>& changes, Date now);
  std::optional<std::string> latestVoiceRelabelRunId();
  // Restores the lines of the run that nobody changed since; returns lines restored per recording.
  std::map<std::int64_t, int> undoVoiceRelabelRun(const std::string& runId, Date now);
  std::optional<Date> speakersChangedAt(std::int64_t recordingId);
  // Highest recording id first.
  std::vector<VoiceNamedRecording> voiceNamedRecordings(std::int64_t profileId);

 protected:
  VoiceClusterStore() = default;
};

}  // namespace murmory::db
