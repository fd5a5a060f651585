#pragma once
// Voice profiles of known speakers and their samples. DatabaseManager's part for them: the manager
// derives from this class, and its operations are safe from any thread as the manager's are. A
// caller includes Database/VoiceProfileStore.h, which brings the manager and the records these
// operations read and write.
#include "Database/DatabaseCore.h"

namespace murmory::db {

class VoiceProfileStore : public virtual DatabaseCore {
 public:
  using VoiceSampleSource = db::VoiceSampleSource;
  static const VoiceSampleSource allVoiceSampleSources[3];  // every value, in declaration order
  static std::string_view rawValue(VoiceSampleSource source);
  static std::optional<VoiceSampleSource> voiceSampleSource(std::string_view rawValue);
  using VoiceSampleTrack = db::VoiceSampleTrack;
  static const VoiceSampleTrack allVoiceSampleTracks[2];  // every value, in declaration order
  static std::string_view rawValue(VoiceSampleTrack track);
  static std::optional<VoiceSampleTrack> voiceSampleTrack(std::string_view rawValue);

  using VoiceClip = db::VoiceClip;
  using VoiceProfileRow = db::VoiceProfileRow;
  using VoiceSampleRow = db::VoiceSampleRow;
  using VoiceProfileUsage = db::VoiceProfileUsage;

  // Name keys are stored and compared in Unicode NFC, so canonically equivalent keys are one key.
  // An empty key throws invalidArgument before anything is read.
  std::int64_t upsertVoiceProfile(const std::string& name, const std::string& nameKey, Date now);
  std::int64_t upsertSelfVoiceProfile(const std::string& name, const std::string& nameKey, Date now);
  std::optional<VoiceProfileRow> selfVoiceProfile();
  // Ordered by name without regard to case, then id.
  std::vector<VoiceProfileRow> voiceProfiles();
  std::optional<VoiceProfileRow> voiceProfile(const std::string& nameKey);
  // Returns the id of the profile that carries the name afterwards (another profile's when the key
  // was taken: this one is merged into it).
  std::int64_t renameVoiceProfile(std::int64_t id, const std::string& name, const std::string& nameKey,
                                  int maxSamplesPerProfile, Date now);
  void mergeVoiceProfiles(std::int64_t from, std::int64_t into, int maxSamplesPerProfile, Date now);
  void deleteVoiceProfile(std::int64_t id);
  void deleteAllVoiceProfiles();
  // Replaces the profile's sample of that recording and evicts down to the cap. No id when the
  // recording or the profile is gone. A speech length that is not finite is stored as 0; a clip
  // with a bound that is not finite is stored as no clip.
  std::optional<std::int64_t> addVoiceSample(std::int64_t profileId, std::int64_t recordingId,
                                             const std::vector<std::byte>& embedding, double speechSeconds,
                                             VoiceSampleSource source, const std::optional<std::string>& platform,
                                             const std::string& modelId, int maxSamplesPerProfile,
                                             VoiceSampleTrack track, std::optional<VoiceClip> clip, Date now);
  // Both ordered by profile, creation time and id.
  std::vector<VoiceSampleRow> voiceSamples(const std::string& modelId);
  std::vector<VoiceSampleRow> voiceSamples(std::int64_t profileId);
  void removeVoiceSamples(std::int64_t profileId, std::int64_t recordingId);
  // True when the profile went with its last sample.
  bool deleteVoiceSample(std::int64_t id);
  std::map<std::int64_t, VoiceProfileUsage> voiceProfileUsage();

 protected:
  VoiceProfileStore() = default;
};

}  // namespace murmory::db
