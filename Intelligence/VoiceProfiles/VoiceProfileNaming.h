#pragma once
// Names the still-unnamed diarized speakers of a fresh transcript from the stored voice profiles,
// and the one way the rest of the system reads those profiles.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/Transcription/TranscriptionEngine.h"
#include "Intelligence/VoiceProfiles/VoiceProfileMatcher.h"
#include "Platform/Logger.h"

namespace murmory::ai {

// Profiles with their usable samples of one embedding model. Safe to call from any thread.
class VoiceProfileLibrary {
 public:
  virtual ~VoiceProfileLibrary() = default;
  // Throws the store's error unchanged.
  virtual std::vector<VoiceProfileMatcher::Profile> voiceProfiles(const std::string& modelId) = 0;
};

class DatabaseVoiceProfileLibrary : public VoiceProfileLibrary {
 public:
  explicit DatabaseVoiceProfileLibrary(std::shared_ptr<db::DatabaseManager> database) : database(std::move(database)) {}
  // Samples that do not decode to a usable unit vector are skipped silently; a profile without one
  // is absent. Profiles come in the order of their first usable sample.
  std::vector<VoiceProfileMatcher::Profile> voiceProfiles(const std::string& modelId) override;

  std::shared_ptr<db::DatabaseManager> database;
};

struct VoiceProfileNaming {
  struct Outcome {
    std::vector<TranscriptionEngine::Segment> segments;
    std::map<std::int64_t, VoiceProfileMatcher::Match> matches;  // by diarized speaker index
    bool operator==(const Outcome&) const = default;
  };

  // The shared log of voice-profile work. Vectors never go into it.
  static const platform::Logger& logger();

  // Pure: only lines of numbered diarized speakers can get a name; names already on lines, the
  // user's names and "You" are never offered.
  static Outcome name(const std::vector<TranscriptionEngine::Segment>& segments,
                      const std::vector<SpeakerDiarizationEngine::RemoteVoice>& voices,
                      const std::vector<SpeakerDiarizationEngine::RemoteVoice>& roomVoices,
                      const std::vector<VoiceProfileMatcher::Profile>& profiles, const std::vector<std::string>& userNames,
                      const std::vector<std::string>& rosterParticipantNames, const std::string& modelId,
                      const VoiceProfileConfiguration& configuration);
};

}  // namespace murmory::ai
