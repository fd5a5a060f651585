#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"

#include <set>

#include "Intelligence/VoiceProfiles/MeetingRosterTimeline.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceLearningSpans.h"

namespace murmory::ai {

const platform::Logger& VoiceProfileNaming::logger() {
  static const platform::Logger log("SpeakerDiarization");
  return log;
}

std::vector<VoiceProfileMatcher::Profile> DatabaseVoiceProfileLibrary::voiceProfiles(const std::string& modelId) {
  std::vector<VoiceProfileMatcher::Profile> profiles;
  std::map<std::int64_t, std::size_t> indexById;
  for (const auto& row : database->voiceSamples(modelId)) {
    auto decoded = VoiceEmbedding::decode(row.embedding);
    if (!decoded) continue;
    auto unit = VoiceEmbedding::normalized(*decoded);
    if (!unit) continue;
    auto [it, inserted] = indexById.try_emplace(row.profileId, profiles.size());
    if (inserted) profiles.push_back({row.profileId, row.profileName, row.profileNameKey, {}, row.profileIsSelf});
    profiles[it->second].samples.push_back({std::move(*unit), row.modelId, row.track});
  }
  return profiles;
}

VoiceProfileNaming::Outcome VoiceProfileNaming::name(
    const std::vector<TranscriptionEngine::Segment>& segments,
    const std::vector<SpeakerDiarizationEngine::RemoteVoice>& voices,
    const std::vector<SpeakerDiarizationEngine::RemoteVoice>& roomVoices,
    const std::vector<VoiceProfileMatcher::Profile>& profiles, const std::vector<std::string>& userNames,
    const std::vector<std::string>& rosterParticipantNames, const std::string& modelId,
    const VoiceProfileConfiguration& configuration) {
  using Kind = TranscriptionEngine::Speaker::Kind;
  auto excluded = VoiceLearningSpans::selfKeys(userNames);
  std::set<std::int64_t> indices;
  for (const auto& segment : segments) {
    if (segment.speaker.kind == Kind::custom) {
      if (auto key = RosterNameNormalizer::nameKey(segment.speaker.name); key && !key->empty()) excluded.insert(*key);
    } else if (segment.speaker.kind == Kind::remote) {
      indices.insert(segment.speaker.index);
    }
  }
  std::vector<VoiceProfileMatcher::Cluster> clusters;
  for (const auto& voice : voices)
    if (indices.contains(voice.speakerIndex))
      clusters.push_back({voice.speakerIndex, voice.centroid, voice.speechSeconds, VoiceSampleTrack::call});
  for (const auto& voice : roomVoices)
    if (indices.contains(voice.speakerIndex))
      clusters.push_back({voice.speakerIndex, voice.centroid, voice.speechSeconds, VoiceSampleTrack::mic});
  std::set<std::string> rosterKeys;
  for (const auto& name : rosterParticipantNames)
    if (auto key = RosterNameNormalizer::nameKey(name); key && !key->empty()) rosterKeys.insert(*key);
  Outcome outcome{segments, {}};
  if (clusters.empty()) return outcome;
  outcome.matches = VoiceProfileMatcher::match(clusters, profiles, modelId, excluded, rosterKeys, {}, configuration);
  if (outcome.matches.empty()) return outcome;
  for (auto& segment : outcome.segments) {
    if (segment.speaker.kind != Kind::remote) continue;
    auto found = outcome.matches.find(segment.speaker.index);
    if (found == outcome.matches.end()) continue;
    const std::int64_t n = segment.speaker.index;
    segment.speaker = TranscriptionEngine::Speaker::custom(found->second.name);
    segment.nameSource = TranscriptionEngine::NameSource::voice;
    segment.voiceProfileId = found->second.profileId;
    segment.voiceCluster = n;
  }
  return outcome;
}

}  // namespace murmory::ai
