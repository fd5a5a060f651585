// The transcription engine's speaker-attribution stages: the pure speaker rules, roster naming and
// the reconciler's context, voice naming and clusters, and the stages on a real extraction with a
// scripted speech toolkit and recognizer.
#include <gtest/gtest.h>

#include <fstream>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Intelligence/ScriptedSpeechModels.h"
#include "Intelligence/Transcription/SpeakerAttributionStages.h"
#include "Intelligence/Transcription/SpeechModelStore.h"
#include "Intelligence/Transcription/TranscriptionResult.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Platform/Runtime/FakeSpeechRuntimes.h"
#include "Platform/Runtime/ModelFolderVerification.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

namespace fs = std::filesystem;
using Engine = TranscriptionEngine;
using Stages = SpeakerAttributionStages;
using Speaker = Engine::Speaker;
using Segment = Engine::Segment;
using DSeg = SpeakerDiarizationEngine::DiarizationSegment;

Segment line(double start, double end, Speaker speaker, std::string text = "words") {
  return Segment(start, end, std::move(text), std::move(speaker), 0.5f, std::nullopt, std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt);
}

Stages::Diarization diarization(std::vector<DSeg> segments, std::vector<SpeakerDiarizationEngine::RemoteVoice> voices = {}) {
  Stages::Diarization d;
  d.segments = std::move(segments);
  d.remoteVoices = std::move(voices);
  return d;
}

TEST(SpeakerAttributionRules, SpeakersOfSpansFromADiarization) {
  const auto d = diarization({{0.0, 1.4, "Speaker 2", false, 1}, {1.4, 3.0, "Speaker 5", false, 1},
                              {0.9, 2.1, "USER", true, 1}});
  struct Case {
    double start, end;
    Speaker matched, identified;
  };
  const Case cases[] = {
      {1.0, 2.0, Speaker::remote(5), Speaker::user()},       // midpoint in B; the user's segment overlaps most
      {0.0, 0.5, Speaker::remote(2), Speaker::remote(2)},    // inside A
      {5.0, 6.0, Speaker::remote(0), Speaker::unknown()},    // touches nothing
      {3.0, 4.0, Speaker::remote(0), Speaker::unknown()},    // touches B only at its end
      {-1.0, 0.1, Speaker::remote(2), Speaker::remote(2)},   // midpoint outside, overlap rule
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Stages::matchRemoteSpeaker(c.start, c.end, d), c.matched) << c.start;
    EXPECT_EQ(Stages::identifySpeakerFromDiarization(c.start, c.end, d), c.identified) << c.start;
  }
  // Equal overlaps: the earlier segment.
  const auto tie = diarization({{0.0, 1.0, "Speaker 3", false, 1}, {2.0, 3.0, "Speaker 4", false, 1}});
  EXPECT_EQ(Stages::identifySpeakerFromDiarization(0.0, 3.0, tie), Speaker::remote(3));
  EXPECT_EQ(Stages::matchRemoteSpeaker(0.0, 3.5, diarization({})), Speaker::remote(0));
}

TEST(SpeakerAttributionRules, WordRunsNeverMixSpeakers) {
  std::vector<Stages::TaggedWord> words = {{0.0, 0.3, "one", 0.9f, Speaker::remote(1)},
                                           {0.3, 0.6, "two", 0.9f, Speaker::remote(1)},
                                           {0.6, 0.9, "three", 0.9f, Speaker::remote(2)},
                                           {0.9, 1.2, "four.", 0.9f, Speaker::remote(1)}};
  const auto lines = Stages::groupWordsBySpeaker(words);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front().speaker, Speaker::remote(1));
  EXPECT_EQ(lines.back().speaker, Speaker::remote(1));
  EXPECT_EQ(lines.back().diarizationCluster, 1);
  EXPECT_EQ(lines[1].speaker, Speaker::remote(2));
  EXPECT_TRUE(Stages::groupWordsBySpeaker({}).empty());
}

MeetingRosterTimeline roster() {
  MeetingRosterTimeline r;
  r.platform = MeetingPlatform::zoom;
  r.coverage = 0.9;
  r.participants = {{.name = "Dana Reyes"}, {.name = "Me Myself", .isSelf = true}};
  r.speakingIntervals = {{"Dana Reyes", 0.0, 10.0}};
  return r;
}

TEST(SpeakerAttributionRules, RosterNamingKeepsAssignedUnknownsAndMarksItsNames) {
  Segment voiced = line(20, 21, Speaker::custom("Kim"));
  voiced.voiceProfileId = 7;
  voiced.voiceCluster = 3;
  const std::vector<Segment> lines = {line(1, 2, Speaker::unknown()), line(3, 4, Speaker::remote(0)), voiced,
                                      line(22, 23, Speaker::custom("Lee")).replacingSpeaker(Speaker::custom("Lee"),
                                                                                            Engine::NameSource::user)};
  murmory::testing::LogCapture logs;
  const auto assigned = Stages::applyMeetingRoster(roster(), lines, true);
  ASSERT_EQ(assigned.size(), lines.size());
  EXPECT_EQ(assigned[0], lines[0]);  // unknown stays exactly as it was
  EXPECT_EQ(assigned[2].nameSource, Engine::NameSource::roster);  // a name without a source gets the roster's
  EXPECT_FALSE(assigned[2].voiceProfileId);
  EXPECT_FALSE(assigned[2].voiceCluster);
  EXPECT_EQ(assigned[3].nameSource, Engine::NameSource::user);
  const auto messages = logs.messages("MeetingRoster");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(messages.back().find("segments (source accessibility, coverage 0.90)"), std::string::npos);

  EXPECT_EQ(Stages::applyMeetingRoster(std::nullopt, lines, true), lines);
  EXPECT_TRUE(Stages::applyMeetingRoster(roster(), {}, false).empty());
}

struct Fixture {
  murmory::testing::TempFolder dir;
  platform::UserDefaults defaults{dir.path() / "defaults.json"};
  std::unique_ptr<platform::Keychain> keychain = platform::makeMemoryKeychain();
  std::shared_ptr<LocalSpeechModelInventory> inventory;
  std::unique_ptr<Engine> engine;
  Engine::TranscriptionContext context;

  explicit Fixture(bool speakerModels = true) {
    inventory = std::make_shared<LocalSpeechModelInventory>(
        dir.path() / "hf", dir.path() / "toolkit", SpeechModelDownloadJournal{dir.path() / "journal"},
        std::vector<SpeechToolkitRepository>{testing::scriptedSegmentationRepository()});
    if (speakerModels) testing::writeScriptedSpeakerModels(dir.path() / "toolkit");
    engine = std::make_unique<Engine>(inventory, defaults, *keychain);
  }
  void services(platform::FakeSpeechToolkit::Script script, bool access = true) {
    Engine::SpeakerServices s;
    s.voiceProfileAccess = [access] { return access; };
    s.toolkitLoader = [script](const std::optional<fs::path>&) -> std::shared_ptr<platform::SpeechToolkit> {
      return std::make_shared<platform::FakeSpeechToolkit>(script);
    };
    engine->setSpeakerServices(std::move(s));
  }
};

class FixedLibrary : public VoiceProfileLibrary {
 public:
  std::vector<VoiceProfileMatcher::Profile> profiles;
  bool fails = false;
  int reads = 0;
  std::vector<VoiceProfileMatcher::Profile> voiceProfiles(const std::string&) override {
    ++reads;
    if (fails) throw std::runtime_error("store closed");
    return profiles;
  }
};

TEST(SpeakerAttributionStages, ReconcilerContextFollowsTheRosterAndTheTranscriptionsHints) {
  Fixture f;
  f.context.calendarAttendeeHints = {"Kim Park", "kim park", "Dana Reyes"};
  f.context.rosterNameHints = {"Lee Chan"};
  Stages stages(*f.engine, f.context);
  Segment voiced = line(0, 1, Speaker::custom("Kim Park")).replacingSpeaker(Speaker::custom("Kim Park"), Engine::NameSource::voice);
  const std::vector<Segment> lines = {voiced, line(1, 2, Speaker::custom("Dana Reyes"))};

  const auto without = stages.reconcilerContext("Weekly sync", std::nullopt, lines);
  EXPECT_EQ(without.title, "Weekly sync");
  EXPECT_EQ(without.attendeeHints, (std::vector<std::string>{"Lee Chan", "Kim Park", "Dana Reyes"}));
  EXPECT_EQ(without.fixedSpeakerNames, std::set<std::string>{"Kim Park"});
  EXPECT_FALSE(without.microphoneIsUser);

  const auto with = stages.reconcilerContext("Weekly sync", roster(), lines);
  EXPECT_TRUE(with.attendeeHints.empty());  // Dana is a line name already; the calendar's names are named lines
  EXPECT_EQ(with.fixedSpeakerNames, (std::set<std::string>{"Dana Reyes", "Kim Park"}));
  EXPECT_TRUE(with.microphoneIsUser);

  auto onlyMe = roster();
  onlyMe.participants.erase(onlyMe.participants.begin());
  EXPECT_FALSE(stages.reconcilerContext("t", onlyMe, {}).microphoneIsUser);
}

TEST(SpeakerAttributionStages, VoiceNamingAndClustersNeedALibraryAccessAndOtherPeoplesProfiles) {
  Fixture f;
  f.services({}, true);
  auto library = std::make_shared<FixedLibrary>();
  const std::vector<float> voice(16, 0.25f);
  const auto d = diarization({{0, 5, "Speaker 2", false, 1}}, {{2, voice, 5.0}});
  const std::vector<SpeakerDiarizationEngine::RemoteVoice> room = {{4, voice, 41.0}};
  const std::vector<Segment> lines = {line(0, 5, Speaker::remote(2))};

  Stages none(*f.engine, f.context);
  EXPECT_EQ(none.namingVoices(lines, d, room), lines);
  EXPECT_TRUE(none.clusterVoices(d, room).empty());

  f.context.voiceProfileLibrary = library;
  Stages stages(*f.engine, f.context);
  const auto clusters = stages.clusterVoices(d, room);
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(clusters[0].key, "remote_2");
  EXPECT_EQ(clusters[0].track, db::DatabaseManager::VoiceSampleTrack::call);
  EXPECT_EQ(clusters[1].key, "room_4");
  EXPECT_EQ(clusters[1].track, db::DatabaseManager::VoiceSampleTrack::mic);
  EXPECT_DOUBLE_EQ(clusters[1].speechSeconds, 41.0);

  // Only the user's own profile: unchanged and no summary line.
  library->profiles = {{1, "Me", "me", {{voice, std::string(VoiceEmbedding::modelId)}}, true}};
  murmory::testing::LogCapture logs;
  EXPECT_EQ(stages.namingVoices(lines, d, room), lines);
  EXPECT_TRUE(logs.messages("SpeakerDiarization").empty());
  library->fails = true;
  EXPECT_EQ(stages.namingVoices(lines, d, room), lines);
  ASSERT_EQ(logs.messages("SpeakerDiarization").size(), 1u);
  EXPECT_EQ(logs.messages("SpeakerDiarization")[0], "Voice profiles unreadable; not naming by voice: runtime_error");

  f.services({}, false);  // voice features switched off
  EXPECT_TRUE(stages.clusterVoices(d, room).empty());
}

// A two-track movie with speech-like tones on both tracks.
fs::path movie(const fs::path& folder) {
  const auto mic = folder / "mic.wav", system = folder / "system.wav", out = folder / "Weekly sync.mov";
  testing::writeBeepSource(mic, 1.0, 3.0, 1);
  testing::writeBeepSource(system, 2.0, 3.0, 2);
  testing::writeCaptureMovie(out, mic, system);
  return out;
}

std::size_t foldersIn(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind("Murmory_", 0) == 0) ++n;
  return n;
}

TEST(SpeakerAttributionStages, DiarizationStageOnARealExtraction) {
  murmory::testing::TempFolder temp;
  murmory::testing::ScopedEnv tmp("TMPDIR", temp.path().string());
  {
    // Missing speaker models: nothing is extracted and the reason is logged.
    Fixture f(false);
    const auto recording = movie(f.dir.path());
    Stages stages(*f.engine, f.context);
    murmory::testing::LogCapture logs;
    const auto [tracks, result] = stages.extractTracksAndRunDiarization(recording, SpeakerDiarizationEngine::DiarizationOptions::meetings);
    EXPECT_FALSE(tracks);
    EXPECT_FALSE(result);
    EXPECT_EQ(foldersIn(temp.path()), 0u);
    const auto messages = logs.messages("Transcription");
    ASSERT_FALSE(messages.empty());
    EXPECT_NE(messages.back().find("Track extraction/diarization failed: "), std::string::npos);
  }
  Fixture f;
  platform::FakeSpeechToolkit::Script script;
  script.diarization = {{0.5f, 2.5f, 3}};
  f.services(script);
  const auto recording = movie(f.dir.path());
  Stages stages(*f.engine, f.context);
  auto [tracks, result] = stages.extractTracksAndRunDiarization(recording, SpeakerDiarizationEngine::DiarizationOptions::meetings);
  ASSERT_TRUE(tracks);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->remoteSpeakerCount, 1);
  EXPECT_TRUE(fs::exists(tracks->microphoneURL));
  // The engine keeps one diarization engine for every later call.
  EXPECT_EQ(f.engine->diarizationEngine(), f.engine->diarizationEngine(SpeakerDiarizationEngine::DiarizationOptions::oneOnOne));
  f.engine->trackExtractor()->cleanup(*tracks);
  EXPECT_EQ(foldersIn(temp.path()), 0u);

  // No "You" line: the microphone is never diarized.
  f.context.voiceProfileLibrary = std::make_shared<FixedLibrary>();
  const auto again = stages.extractTracksWithoutDiarization(recording);
  ASSERT_TRUE(again);
  const auto split = stages.splittingMicrophone({line(0, 1, Speaker::remote(3))}, again, std::nullopt, {});
  EXPECT_FALSE(split.segments);
  EXPECT_TRUE(split.roomVoices.empty());
  f.engine->trackExtractor()->cleanup(*again);
}

TEST(SpeakerAttributionStages, WhisperPathGivesDiarizedSpeakersAndRemovesItsTracks) {
  murmory::testing::TempFolder temp;
  murmory::testing::ScopedEnv tmp("TMPDIR", temp.path().string());
  Fixture f;
  platform::FakeSpeechToolkit::Script script;
  script.diarization = {{0.0f, 1.5f, 1}, {1.5f, 3.0f, 4}};
  script.speech = {{0.9f, 1.2f}};
  f.services(script);
  // A complete model on disk, so the engine loads the scripted recognizer.
  testing::writeScriptedWhisperModel(f.dir.path() / "hf");
  f.defaults.setText("whisperModel", "tiny.en");
  platform::WhisperResult scripted;
  scripted.language = "en";
  scripted.segments = {{0.1f, 1.0f, "first words", -0.2f, {}}, {1.8f, 2.8f, "second words", -0.3f, {}}};
  f.engine = std::make_unique<Engine>(f.inventory, f.defaults, *f.keychain, nullptr,
                                      [&](const fs::path&) -> std::shared_ptr<platform::WhisperRecognizer> {
                                        return std::make_shared<platform::FakeWhisperRecognizer>(scripted);
                                      });
  f.services(script);
  f.engine->setProvider(TranscriptionProvider::local);
  Engine::TranscriptionRequest request;
  request.audioURL = movie(f.dir.path());
  request.voiceProfiles = std::make_shared<FixedLibrary>();
  const auto result = f.engine->transcribe(request);
  ASSERT_EQ(result.segments.size(), 2u);
  EXPECT_EQ(result.segments[0].speaker, Speaker::remote(1));
  EXPECT_EQ(result.segments[0].diarizationCluster, 1);
  EXPECT_EQ(result.segments[1].speaker, Speaker::remote(4));
  ASSERT_EQ(result.voiceClusters.size(), 2u);  // one per call voice, with a library bound
  EXPECT_EQ(result.voiceClusters[0].key, "remote_1");
  EXPECT_EQ(result.text, "first words second words");
  EXPECT_EQ(foldersIn(temp.path()), 0u);
}

}  // namespace
}  // namespace murmory::ai
