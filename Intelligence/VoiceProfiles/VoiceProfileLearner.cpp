#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/Unicode.h"
#include "Platform/UserDefaults.h"

// g++ 12 pairs asio's coroutine-frame operator delete with the global new when it inlines a frame
// and warns; the frame is allocated and freed by asio's own pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::offload;
using platform::pub;
using Source = db::DatabaseManager::VoiceSampleSource;

namespace {

struct SharedTable {
  std::mutex mutex;
  // Keyed by the database object itself, held alive, so a freed address never finds a stale learner.
  std::map<std::shared_ptr<db::DatabaseManager>, std::shared_ptr<VoiceProfileLearner>,
           std::owner_less<std::shared_ptr<db::DatabaseManager>>>
      learners;
  std::shared_ptr<VoiceLearningTrackReader> reader;
};

SharedTable& sharedTable() {
  static SharedTable* table = new SharedTable;  // lives for the process
  return *table;
}

// Until the audio-track component's reader is set, every open fails, and learning skips.
class UnavailableTrackReader : public VoiceLearningTrackReader {
 public:
  std::shared_ptr<VoiceLearningTrack> open(const std::filesystem::path&) override {
    throw std::runtime_error("no voice track reader");
  }
};

}  // namespace

const platform::Logger& VoiceProfileLearner::logger() {
  static const platform::Logger log("SpeakerDiarization");
  return log;
}

VoiceProfileLearner::VoiceProfileLearner(asio::any_io_executor executor, Dependencies dependencies)
    : deps_(std::move(dependencies)), strand_(asio::make_strand(std::move(executor))) {
  if (!deps_.isAllowed)
    deps_.isAllowed = [] { return VoiceProfileAccess::isEnabled(platform::UserDefaults::standard()); };
  if (!deps_.userNames) deps_.userNames = [] {
      auto identity = UserIdentity::load(platform::UserDefaults::standard());
      return identity ? identity->allNames() : std::vector<std::string>{};
    };
  if (!deps_.reader) deps_.reader = std::make_shared<UnavailableTrackReader>();
}

std::shared_ptr<VoiceProfileLearner> VoiceProfileLearner::make(asio::any_io_executor executor, Dependencies dependencies) {
  return std::shared_ptr<VoiceProfileLearner>(new VoiceProfileLearner(std::move(executor), std::move(dependencies)));
}

std::shared_ptr<VoiceProfileLearner> VoiceProfileLearner::shared(std::shared_ptr<db::DatabaseManager> database) {
  auto& table = sharedTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.learners.find(database);
  if (found != table.learners.end()) return found->second;
  Dependencies dependencies;
  dependencies.database = database;
  dependencies.reader = table.reader;
  auto learner = make(platform::mainContext().get_executor(), std::move(dependencies));
  table.learners.emplace(std::move(database), learner);
  return learner;
}

void VoiceProfileLearner::setSharedReader(std::shared_ptr<VoiceLearningTrackReader> reader) {
  auto& table = sharedTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.reader = std::move(reader);
}

platform::NotificationCenter& VoiceProfileLearner::center() const {
  return deps_.center ? *deps_.center : platform::NotificationCenter::defaultCenter();
}

// MARK: The queue

void VoiceProfileLearner::enqueue(Job job) {
  asio::post(strand_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->jobs_.push_back(std::move(job));
    if (self->running_) return;
    self->running_ = true;
    platform::spawn(self->strand_, [self]() { return self->runJobs(); }, asio::detached);
  });
}

asio::awaitable<void> VoiceProfileLearner::runJobs() {
  auto self = shared_from_this();  // a running job keeps the learner and what it holds alive
  while (!jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    try {
      co_await job(!stopped_.load());
    } catch (const std::exception& e) {
      logger().error("Voice learning: a job ended with {}", platform::failure(e));
    } catch (...) {
      logger().error("Voice learning: a job ended with {}", platform::failure(std::current_exception()));
    }
  }
  running_ = false;
}

void VoiceProfileLearner::shutdown() { stopped_.store(true); }

asio::awaitable<void> VoiceProfileLearner::waitForQueuedJobs() {
  const std::function<asio::awaitable<int>()> nothing = []() -> asio::awaitable<int> { co_return 0; };
  co_await runInQueue<int>(nothing);
}

// MARK: Scheduling

void VoiceProfileLearner::scheduleRosterLearning(std::int64_t recordingId, const std::filesystem::path&,
                                                 const std::optional<MeetingRosterTimeline>& roster) {
  if (!roster || !roster->namesSpeakers()) return;
  auto self = shared_from_this();
  enqueue([self, recordingId, roster = *roster](bool run) -> asio::awaitable<void> {
    if (run) co_await self->learnFromRoster(recordingId, roster);
  });
}

void VoiceProfileLearner::scheduleSelfLearning(std::int64_t recordingId, const std::filesystem::path&,
                                               const std::vector<VoiceLearningSpans::MicSpeech>& microphoneSpeech) {
  if (!VoiceLearningSpans::dominantMicCluster(microphoneSpeech, deps_.configuration)) return;
  auto self = shared_from_this();
  enqueue([self, recordingId, microphoneSpeech](bool run) -> asio::awaitable<void> {
    if (run) co_await self->learnSelf(recordingId, microphoneSpeech);
  });
}

void VoiceProfileLearner::scheduleRenameLearning(std::int64_t recordingId,
                                                 const std::optional<std::filesystem::path>& recordingURL,
                                                 const std::string& oldSpeaker, const std::string& newName,
                                                 const std::vector<Segment>& previous) {
  if (previous.empty()) return;
  auto self = shared_from_this();
  enqueue([self, recordingId, has = recordingURL.has_value(), oldSpeaker, newName,
           previous](bool run) -> asio::awaitable<void> {
    if (run) co_await self->learnFromRename(recordingId, has, oldSpeaker, newName, previous);
  });
}

asio::awaitable<VoiceProfileLearner::Report> VoiceProfileLearner::queuedLearnSelf(std::int64_t recordingId,
                                                                                  std::filesystem::path) {
  auto self = shared_from_this();
  const std::function<asio::awaitable<Report>()> job = [self, recordingId]() {
    return self->learnSelf(recordingId, std::nullopt);
  };
  co_return co_await runInQueue<Report>(job);
}

asio::awaitable<VoiceProfileLearner::Report> VoiceProfileLearner::queuedLearnFromRoster(std::int64_t recordingId,
                                                                                        std::filesystem::path,
                                                                                        MeetingRosterTimeline roster) {
  auto self = shared_from_this();
  const std::function<asio::awaitable<Report>()> job = [self, recordingId, &roster]() {
    return self->learnFromRoster(recordingId, roster);
  };
  co_return co_await runInQueue<Report>(job);
}

asio::awaitable<std::optional<std::vector<VoiceProfileLearner::VoiceClusterRow>>> VoiceProfileLearner::queuedVoiceprints(
    std::int64_t recordingId, std::filesystem::path, std::vector<Segment> segments) {
  auto self = shared_from_this();
  const std::function<asio::awaitable<std::optional<std::vector<VoiceClusterRow>>>()> job = [self, recordingId,
                                                                                               &segments]() {
    return self->voiceprints(recordingId, segments);
  };
  co_return co_await runInQueue<std::optional<std::vector<VoiceClusterRow>>>(job);
}

// MARK: Helpers

asio::awaitable<bool> VoiceProfileLearner::allowed() {
  auto check = deps_.isAllowed;
  try {
    co_return co_await offload([&] { return check(); });
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<std::optional<std::filesystem::path>> VoiceProfileLearner::currentPath(std::int64_t recordingId) {
  auto database = deps_.database;
  try {
    co_return co_await offload([&] { return database->getRecording(recordingId).fileURL; });
  } catch (...) {
    co_return std::nullopt;
  }
}

asio::awaitable<std::shared_ptr<VoiceLearningTrack>> VoiceProfileLearner::open(const std::filesystem::path& path) {
  auto reader = deps_.reader;
  co_return co_await offload([&] { return reader->open(path); });
}

asio::awaitable<std::shared_ptr<VoiceLearningTrack>> VoiceProfileLearner::openForLearning(std::int64_t recordingId,
                                                                                          const char* failureLine) {
  // Each answer is named before it is tested: g++ 12 miscompiles some co_await inside a condition.
  const bool mayWork = co_await allowed();
  if (!mayWork) co_return nullptr;
  auto path = co_await currentPath(recordingId);
  if (!path) co_return nullptr;
  std::shared_ptr<VoiceLearningTrack> track;
  try {
    track = co_await open(*path);
  } catch (const std::exception& e) {
    logger().error(failureLine, pub(recordingId), platform::failure(e));
  }
  co_return track;
}

asio::awaitable<void> VoiceProfileLearner::close(std::shared_ptr<VoiceLearningTrack> track) {
  try {
    co_await offload([&] { track->close(); });
  } catch (...) {
    logger().error("Voice learning: a voice track didn't close: {}", platform::failure(std::current_exception()));
  }
}

// MARK: Learning

asio::awaitable<VoiceProfileLearner::Report> VoiceProfileLearner::learnFromRoster(std::int64_t recordingId,
                                                                                  MeetingRosterTimeline roster) {
  Report report;
  if (!roster.namesSpeakers()) co_return report;
  auto track = co_await openForLearning(recordingId, "Voice learning: couldn't open the call track of recording {}: {}");
  if (!track) co_return report;
  auto levels = track->levels();
  auto persons = VoiceLearningSpans::fromRoster(roster, levels, deps_.userNames(), deps_.configuration);
  if (persons.empty()) {
    auto lone = co_await loneRemote(recordingId, roster, track->levels());
    if (lone) {
      logger().info("Voice learning: recording {} learns its lone remote participant from {} roster-named lines",
                    pub(recordingId), pub(lone->spans.size()));
      persons.push_back(std::move(*lone));
    }
  }
  logger().info("Voice learning: recording {} has {} of {} remote participants with enough clean speech",
                pub(recordingId), pub(persons.size()), pub(roster.remoteParticipants().size()));
  for (const auto& person : persons) {
    auto voice = co_await learnedVoice(person.spans, track, VoiceSampleTrack::call, recordingId);
    if (!voice) continue;
    co_await store(*voice, person.name, person.nameKey, Source::roster, std::string(rawValue(roster.platform)),
                   recordingId, VoiceSampleTrack::call, false, report);
  }
  co_await close(track);
  co_return report;
}

asio::awaitable<std::optional<VoiceLearningSpans::Person>> VoiceProfileLearner::loneRemote(
    std::int64_t recordingId, const MeetingRosterTimeline& roster,
    const std::optional<RosterSpeakerAssignment::TrackLevels>& levels) {
  auto database = deps_.database;
  std::vector<Segment> segments;
  try {
    auto transcript = co_await offload([&] { return database->getTranscript(recordingId); });
    if (!transcript) co_return std::nullopt;
    segments = co_await offload([&] { return database->getSegments(transcript->id); });
  } catch (const std::exception& e) {
    logger().error("Voice learning: couldn't read the transcript of recording {}: {}", pub(recordingId),
                   platform::failure(e));
    co_return std::nullopt;
  }
  co_return VoiceLearningSpans::fromLoneRemote(roster, segments, levels, deps_.userNames(), deps_.configuration);
}

asio::awaitable<VoiceProfileLearner::Report> VoiceProfileLearner::learnSelf(
    std::int64_t recordingId, std::optional<std::vector<VoiceLearningSpans::MicSpeech>> microphoneSpeech) {
  Report report;
  if (microphoneSpeech && !VoiceLearningSpans::dominantMicCluster(*microphoneSpeech, deps_.configuration))
    co_return report;
  auto track = co_await openForLearning(recordingId, "Voice learning: couldn't open the tracks of recording {}: {}");
  if (!track) co_return report;
  auto voice = co_await selfVoice(recordingId, track, std::move(microphoneSpeech));
  if (voice) {
    auto names = deps_.userNames();
    std::string name = names.empty() ? "You" : names.front();
    std::string key = RosterNameNormalizer::nameKey(name).value_or("you");
    co_await store(*voice, name, key, Source::micSelf, std::nullopt, recordingId, VoiceSampleTrack::mic, true, report);
  }
  co_await close(track);
  co_return report;
}

asio::awaitable<std::optional<VoiceProfileLearner::LearnedVoice>> VoiceProfileLearner::selfVoice(
    std::int64_t recordingId, std::shared_ptr<VoiceLearningTrack> track,
    std::optional<std::vector<VoiceLearningSpans::MicSpeech>> speech) {
  if (!speech) {
    try {
      speech = co_await offload([&] { return track->microphoneSpeech(); });
    } catch (const std::exception& e) {
      logger().info("Voice learning: no mic speech by voice in recording {}: {}", pub(recordingId),
                    platform::failure(e));
      co_return std::nullopt;
    }
  }
  auto spans = VoiceLearningSpans::fromMicSelf(*speech, track->levels(), deps_.configuration);
  if (spans.empty()) {
    std::set<std::int64_t> clusters;
    for (const auto& entry : *speech) clusters.insert(entry.cluster);
    logger().info("Voice learning: recording {} has no solo mic speech for the self profile ({} mic voices)",
                  pub(recordingId), pub(clusters.size()));
    co_return std::nullopt;
  }
  co_return co_await learnedVoice(spans, track, VoiceSampleTrack::mic, recordingId);
}

asio::awaitable<std::optional<VoiceProfileLearner::LearnedVoice>> VoiceProfileLearner::learnedVoice(
    const std::vector<VoiceLearningSpans::Span>& spans, std::shared_ptr<VoiceLearningTrack> track, VoiceSampleTrack on,
    std::int64_t recordingId) {
  const double duration = track->duration();
  std::vector<VoiceLearningSpans::Span> kept;
  for (auto span : spans) {
    span.end = std::min(span.end, duration);
    if (span.end - span.start >= deps_.configuration.minLearnSpanSeconds) kept.push_back(span);
  }
  if (kept.empty()) co_return std::nullopt;
  std::vector<std::vector<float>> embeddings;
  try {
    embeddings = co_await offload([&] { return track->embed(kept, on); });
  } catch (const std::exception& e) {
    logger().error("Voice learning: embedding failed for recording {}: {}", pub(recordingId),
                   platform::failure(e));
    co_return std::nullopt;
  }
  co_return VoiceLearningSpans::learnedVoice(embeddings, kept, deps_.configuration);
}

asio::awaitable<void> VoiceProfileLearner::store(const LearnedVoice& voice, const std::string& name,
                                                 const std::string& nameKey, Source source,
                                                 std::optional<std::string> platform, std::int64_t recordingId,
                                                 VoiceSampleTrack track, bool isSelf, Report& report) {
  auto database = deps_.database;
  const auto modelId = deps_.modelId;
  const auto configuration = deps_.configuration;
  std::optional<std::int64_t> profileId;
  try {
    auto profile = co_await offload([&] { return isSelf ? database->selfVoiceProfile() : database->voiceProfile(nameKey); });
    auto upsert = [&] {
      auto now = platform::Date::clock::now();
      return isSelf ? database->upsertSelfVoiceProfile(name, nameKey, now) : database->upsertVoiceProfile(name, nameKey, now);
    };
    if (!profile) {
      profileId = co_await offload(upsert);
    } else {
      auto samples = co_await offload([&] { return database->voiceSamples(profile->id); });
      std::vector<std::vector<float>> others;
      for (const auto& sample : samples) {
        if (sample.modelId != modelId || sample.recordingId == recordingId) continue;
        if (auto decoded = VoiceEmbedding::decode(sample.embedding)) others.push_back(std::move(*decoded));
      }
      if (!VoiceLearningSpans::isConsistent(voice.embedding, others, configuration)) {
        report.rejected.insert(nameKey);
        logger().info("Voice learning: sample from recording {} rejected for profile {}: unlike its {} other samples",
                      pub(recordingId), pub(profile->id), pub(others.size()));
        co_return;
      }
      profileId = co_await offload(upsert);
    }
    std::optional<db::DatabaseManager::VoiceClip> clip;
    if (voice.longestSpan) clip = db::DatabaseManager::VoiceClip{voice.longestSpan->start, voice.longestSpan->end};
    auto blob = VoiceEmbedding::encode(voice.embedding);
    auto sampleId = co_await offload([&] {
      return database->addVoiceSample(*profileId, recordingId, blob, voice.speechSeconds, source, platform, modelId,
                                      static_cast<int>(configuration.maxSamplesPerProfile), track, clip,
                                      platform::Date::clock::now());
    });
    if (!sampleId) {
      // The recording or the profile went meanwhile: leave no empty profile behind.
      co_await offload([&] { database->removeVoiceSamples(*profileId, recordingId); });
      co_return;
    }
    report.stored[nameKey] = *sampleId;
  } catch (const std::exception& e) {
    logger().error("Voice learning: storing a sample from recording {} failed: {}", pub(recordingId),
                   platform::failure(e));
    co_return;
  }
  VoiceProfileEvents::post(VoiceProfileEvents::voiceProfilesDidChange, {}, center());
}

asio::awaitable<std::optional<std::vector<VoiceProfileLearner::VoiceClusterRow>>> VoiceProfileLearner::voiceprints(
    std::int64_t recordingId, std::vector<Segment> segments) {
  auto track = co_await openForLearning(recordingId, "Voiceprints: couldn't open the tracks of recording {}: {}");
  if (!track) co_return std::nullopt;
  auto clusters = VoiceLearningSpans::clusterSpans(segments, track->levels(), deps_.configuration);
  std::vector<VoiceClusterRow> rows;
  std::size_t inconsistent = 0;
  for (const auto& cluster : clusters) {
    auto voice = co_await learnedVoice(cluster.spans, track, cluster.track, recordingId);
    if (!voice) continue;
    if (voice->consistentShare >= deps_.configuration.spanCentroidMinConsistentShare) {
      rows.push_back({recordingId, cluster.key, cluster.track, VoiceEmbedding::encode(voice->embedding),
                      voice->speechSeconds, deps_.modelId, db::DatabaseManager::VoiceClusterKind::spans});
    } else {
      ++inconsistent;
    }
  }
  co_await close(track);
  logger().info("Voiceprints: recording {} has {} of {} voices ({} inconsistent)", pub(recordingId), pub(rows.size()),
                pub(clusters.size()), pub(inconsistent));
  co_return rows;
}

// MARK: Learning from renames

asio::awaitable<VoiceProfileLearner::Report> VoiceProfileLearner::learnFromRename(std::int64_t recordingId,
                                                                                  bool hasRecordingURL,
                                                                                  std::string oldSpeaker,
                                                                                  std::string newName,
                                                                                  std::vector<Segment> previous) {
  Report report;
  auto database = deps_.database;
  const std::string name = platform::unicode::trim(newName);
  const auto newKey = RosterNameNormalizer::nameKey(name);
  const bool room = std::any_of(previous.begin(), previous.end(), [](const Segment& s) { return VoiceLearningSpans::isRoomLine(s); });

  // Correction runs whatever the switch says: a name the user overwrote was wrong.
  std::set<std::int64_t> toCorrect;
  bool correctionFailed = false;
  auto logFailure = [&](const std::exception& e) {
    correctionFailed = true;
    logger().error("Voice learning: correction after a rename failed for recording {}: {}", pub(recordingId),
                   platform::failure(e));
  };
  try {
    if (std::any_of(previous.begin(), previous.end(), [](const Segment& s) { return s.nameSource == std::optional<std::string>("roster"); })) {
      auto oldKey = RosterNameNormalizer::nameKey(oldSpeaker);
      if (oldKey && !oldKey->empty() && (!newKey || *oldKey != *newKey)) {
        auto profile = co_await offload([&] { return database->voiceProfile(*oldKey); });
        if (profile) toCorrect.insert(profile->id);
      }
    }
    std::set<std::int64_t> voiceIds;
    for (const auto& s : previous)
      if (s.nameSource == std::optional<std::string>("voice") && s.voiceProfileId) voiceIds.insert(*s.voiceProfileId);
    if (!voiceIds.empty()) {
      auto profiles = co_await offload([&] { return database->voiceProfiles(); });
      for (const auto& p : profiles)
        if (voiceIds.contains(p.id) && (!newKey || p.nameKey != *newKey)) toCorrect.insert(p.id);
    }
  } catch (const std::exception& e) {
    logFailure(e);
  }
  if (!correctionFailed) {
    for (auto profileId : toCorrect) {
      try {
        co_await offload([&] { database->removeVoiceSamples(profileId, recordingId); });
      } catch (const std::exception& e) {
        logFailure(e);
        break;
      }
      report.corrected.insert(profileId);
      logger().info("Voice learning: rename took recording {}'s sample from profile {}", pub(recordingId), pub(profileId));
    }
    if (!toCorrect.empty() && !correctionFailed)
      VoiceProfileEvents::post(VoiceProfileEvents::voiceProfilesDidChange, {}, center());
  }

  // Learning.
  if (!newKey) co_return report;
  if (VoiceLearningSpans::isUnlearnableName(name, deps_.userNames())) co_return report;
  if (!hasRecordingURL) co_return report;
  if (!room && std::all_of(previous.begin(), previous.end(), [](const Segment& s) { return s.channel && *s.channel == 0; }))
    co_return report;
  auto track = co_await openForLearning(recordingId, "Voice learning: couldn't open the call track of recording {}: {}");
  if (!track) co_return report;
  const auto on = room ? VoiceSampleTrack::mic : VoiceSampleTrack::call;
  auto spans = room ? VoiceLearningSpans::fromRoomRename(previous, track->levels(), deps_.configuration)
                    : VoiceLearningSpans::fromRename(previous, track->levels(), deps_.configuration);
  auto voice = co_await learnedVoice(spans, track, on, recordingId);
  if (!voice) {
    logger().info("Voice learning: rename in recording {} has too little clean {}-track speech ({} spans)",
                  pub(recordingId), pub(std::string(room ? "mic" : "call")), pub(spans.size()));
    co_await close(track);
    co_return report;
  }
  std::optional<std::string> platformName;
  try {
    platformName = co_await offload([&] { return database->recordingMeetingInfo(recordingId).meetingPlatform; });
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    logger().debug("Voice learning: recording {}'s meeting platform is unreadable; storing the voice without it: {}",
                   pub(recordingId), platform::failure(std::current_exception()));
  }
  co_await store(*voice, name, *newKey, Source::rename, platformName, recordingId, on, false, report);
  co_await close(track);
  co_return report;
}

}  // namespace murmory::ai

namespace murmory::ai {

std::vector<db::DatabaseManager::TranscriptSegment> renameSpeaker(VoiceProfileLearner& learner, std::int64_t recordingId,
                                                                  const std::string& oldSpeaker,
                                                                  const std::string& newName) {
  auto& database = *learner.database();
  auto previous = database.updateSpeakerName(recordingId, oldSpeaker, newName);
  std::optional<std::filesystem::path> recordingURL;
  try {
    recordingURL = database.getRecording(recordingId).fileURL;
  } catch (...) {
    VoiceProfileLearner::logger().error("Voice learning: recording {} is unreadable; the rename is not learned from: {}", pub(recordingId),
                   platform::failure(std::current_exception()));
  }
  learner.scheduleRenameLearning(recordingId, recordingURL, oldSpeaker, newName, previous);
  return previous;
}

std::vector<db::DatabaseManager::TranscriptSegment> renameSpeaker(const std::shared_ptr<db::DatabaseManager>& database,
                                                                  std::int64_t recordingId,
                                                                  const std::string& oldSpeaker,
                                                                  const std::string& newName) {
  return renameSpeaker(*VoiceProfileLearner::shared(database), recordingId, oldSpeaker, newName);
}

}  // namespace murmory::ai
