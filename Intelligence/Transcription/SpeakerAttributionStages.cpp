#include "Intelligence/Transcription/SpeakerAttributionStages.h"

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <set>

#include "Intelligence/MeetingRoster/MeetingRosterConfiguration.h"
#include "Intelligence/MeetingRoster/RosterSpeakerAttribution.h"
#include "Intelligence/MicSpeakerSplitter.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Intelligence/VoiceProfiles/VoiceEmbedding.h"
#include "Intelligence/VoiceProfiles/VoiceProfileConfiguration.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/UserDefaults.h"

namespace murmory::ai {
namespace fs = std::filesystem;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("Transcription");
  return logger;
}

const platform::Logger& rosterLog() {
  static const platform::Logger logger("MeetingRoster");
  return logger;
}

// Cancellation is the only way a stage ends early by throwing.
void rethrowIfCancelled(std::stop_token stop) {
  if (stop.stop_requested())
    throw platform::ConcurrencyError(platform::ConcurrencyErrorCode::cancelled, "The task was cancelled.");
}

bool isCancellation(const std::exception& e) { return dynamic_cast<const platform::ConcurrencyError*>(&e) != nullptr; }

std::vector<std::string> userNames() {
  const auto identity = UserIdentity::load(platform::UserDefaults::standard());
  return identity ? identity->allNames() : std::vector<std::string>{};
}

std::string fixed(double value, int digits) { return fmt::format("{:.{}f}", value, digits); }

// A reconciler model that never answers: the reconciler then keeps the earlier passes' names.
class NoReconcilerModel : public SpeakerReconcilerModel {
 public:
  std::unique_ptr<Reply> directGenerate(const Request&) override {
    throw std::runtime_error("No language model is available for speaker names.");
  }
};

}  // namespace

SpeakerAttributionStages::SpeakerAttributionStages(TranscriptionEngine& engine,
                                                   const TranscriptionEngine::TranscriptionContext& context,
                                                   std::stop_token stop)
    : engine_(engine), context_(context), stop_(std::move(stop)) {}

// ---------------------------------------------------------------------------------------------------
// Tracks and diarization

std::pair<std::optional<SpeakerAttributionStages::Tracks>, std::optional<SpeakerAttributionStages::Diarization>>
SpeakerAttributionStages::extractTracksAndRunDiarization(const fs::path& recording,
                                                         const SpeakerDiarizationEngine::DiarizationOptions& options) {
  auto extractor = engine_.trackExtractor();
  auto diarizer = engine_.diarizationEngine();
  std::optional<Tracks> tracks;
  try {
    // Missing speaker models cost no extraction.
    diarizer->loadModels(options);
    log().info("Extracting audio tracks for diarization and transcription...");
    tracks = extractor->extractTracks(recording, stop_);
    log().info("Running speaker diarization with optimized config (threshold: {})...", options.clusteringThreshold);
    auto result = diarizer->processDualTrack(tracks->microphoneURL, tracks->systemAudioURL);
    log().info("Diarization complete: {} segments, {} remote speakers", static_cast<std::int64_t>(result.segments.size()),
               result.remoteSpeakerCount);
    return {std::move(tracks), std::move(result)};
  } catch (const std::exception& e) {
    // Tracks whose diarization failed would otherwise be left behind: nobody else knows of them.
    if (tracks) extractor->cleanup(*tracks);
    if (isCancellation(e)) throw;
    log().error("Track extraction/diarization failed: {}", platform::failure(e));
  }
  return {};
}

std::optional<SpeakerAttributionStages::Tracks> SpeakerAttributionStages::extractTracksWithoutDiarization(
    const fs::path& recording) {
  try {
    return engine_.trackExtractor()->extractTracks(recording, stop_);
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
    log().error("Track extraction failed: {}", platform::failure(e));
  }
  return std::nullopt;
}

std::optional<SpeakerAttributionStages::TrackLevels> SpeakerAttributionStages::measureLevels(const Tracks& tracks) {
  try {
    TrackLevels levels;
    levels.microphoneDB = AudioTrackExtractor::frameLevels(tracks.microphoneURL, 160, stop_);
    levels.systemDB = AudioTrackExtractor::frameLevels(tracks.systemAudioURL, 160, stop_);
    levels.frameDuration = 0.01;
    return levels;
  } catch (const std::exception& e) {
    if (isCancellation(e)) throw;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------
// Microphone split and user lines

SpeakerAttributionStages::MicrophoneSplit SpeakerAttributionStages::splittingMicrophone(
    const std::vector<Segment>& lines, const std::optional<Tracks>& tracks, const std::optional<TrackLevels>& givenLevels,
    const std::vector<RemoteVoice>& callVoices) {
  const auto& library = context_.voiceProfileLibrary;
  if (!library || !tracks) return {};
  if (std::none_of(lines.begin(), lines.end(), [](const Segment& s) { return s.speaker.kind == Speaker::Kind::user; }))
    return {};
  if (!engine_.voiceProfileAccess()) return {};
  const auto& logger = VoiceProfileNaming::logger();
  Diarization microphone;
  try {
    microphone = engine_.diarizationEngine()->diarizeTrack(tracks->microphoneURL);
  } catch (const std::exception& e) {
    logger.info("Mic split: the mic couldn't be separated by voice ({}); every mic line stays You", platform::failure(e));
    return {};
  }
  rethrowIfCancelled(stop_);
  const auto levels = givenLevels ? givenLevels : measureLevels(*tracks);
  const std::string modelId(VoiceEmbedding::modelId);
  std::vector<VoiceProfileMatcher::Profile> profiles;
  try {
    profiles = library->voiceProfiles(modelId);
  } catch (const std::exception&) {
    // The split goes on without a self profile.
  }
  std::optional<VoiceProfileMatcher::Profile> selfProfile;
  for (const auto& p : profiles)
    if (p.isSelf) {
      selfProfile = p;
      break;
    }
  const auto decision =
      MicSpeakerSplitter::decide(microphone, levels, selfProfile, modelId, VoiceProfileConfiguration::standard);
  for (const auto& c : decision.clusters) {
    const std::string role = c.isSelf ? "you" : c.isRoom ? "room" : "merged";
    logger.info("Mic split: cluster {} {} s ({}), like the user's cluster {}, self profile {}, mic-dominant {}: {}", c.index,
                pub(fixed(c.speechSeconds, 1)), pub(fixed(c.share, 2)), pub(fixed(c.selfClusterSimilarity, 3)),
                pub(c.selfProfileScore ? fixed(*c.selfProfileScore, 3) : std::string("-")),
                pub(c.micDominance ? fixed(*c.micDominance, 2) : std::string("-")), pub(role));
  }
  const auto firstIndex = MicSpeakerSplitter::firstRoomIndex(lines, callVoices);
  auto applied = MicSpeakerSplitter::apply(decision, lines, microphone, firstIndex);
  std::int64_t moved = 0;
  for (std::size_t i = 0; i < std::min(lines.size(), applied.segments.size()); ++i)
    if (!(applied.segments[i].speaker == lines[i].speaker)) ++moved;
  std::set<std::int64_t> voices;
  for (const auto& s : microphone.segments) voices.insert(s.speakerIndex());
  logger.info("Mic split: {}, {} mic voices, self profile {}, {} people in the room, {} lines moved from You",
              pub(std::string(MicSpeakerSplitter::rawValue(decision.reason))), static_cast<std::int64_t>(voices.size()),
              pub(std::string(selfProfile ? "used" : "none")), static_cast<std::int64_t>(decision.roomClusters.size()),
              moved);
  MicrophoneSplit split;
  split.segments = std::move(applied.segments);
  split.roomVoices = std::move(applied.roomVoices);
  split.microphoneSpeech = MicSpeakerSplitter::microphoneSpeech(microphone);
  return split;
}

std::vector<SpeakerAttributionStages::Segment> SpeakerAttributionStages::markingUserLines(
    const std::vector<Segment>& lines, const fs::path& recording, const std::optional<MeetingRosterTimeline>& given) {
  const auto& roster = given ? given : context_.rosterWithoutSpeakingMarks;
  if (!roster || lines.empty()) return lines;
  const auto tracks = extractTracksWithoutDiarization(recording);
  if (!tracks) return lines;
  std::optional<TrackLevels> levels;
  try {
    levels = measureLevels(*tracks);
  } catch (...) {
    engine_.trackExtractor()->cleanup(*tracks);
    throw;
  }
  engine_.trackExtractor()->cleanup(*tracks);
  if (!levels) return lines;
  std::set<std::string> selfNames;
  for (const auto& p : roster->participants)
    if (p.isSelf) selfNames.insert(p.name);
  std::vector<Segment> out;
  out.reserve(lines.size());
  for (const auto& line : lines) {
    if (line.speaker.kind == Speaker::Kind::user) {
      out.push_back(line);
      continue;
    }
    const auto share = RosterSpeakerAssignment::microphoneShare(line.start, line.end, *levels);
    bool user = false;
    if (share && *share >= 0.7) {
      user = true;
    } else if (share && *share <= 0.30000000000000004) {
      user = false;
    } else {
      double mine = 0, others = 0;
      for (const auto& i : roster->speakingIntervals) {
        const double overlap = std::min(i.end, line.end) - std::max(i.start, line.start);
        if (!(overlap > 0)) continue;
        (selfNames.count(i.name) ? mine : others) += overlap;
      }
      if (mine > 0 || others > 0) user = !(others > mine);
      else user = share && *share >= 0.5;
    }
    if (!user) {
      out.push_back(line);
      continue;
    }
    out.emplace_back(line.start, line.end, line.text, Speaker::user(), line.confidence, std::nullopt, std::nullopt,
                     std::nullopt, std::nullopt, std::nullopt);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Voice naming and clusters

std::vector<SpeakerAttributionStages::Segment> SpeakerAttributionStages::namingVoices(
    const std::vector<Segment>& lines, const std::optional<Diarization>& diarization,
    const std::vector<RemoteVoice>& roomVoices) {
  const std::vector<RemoteVoice> callVoices = diarization ? diarization->remoteVoices : std::vector<RemoteVoice>{};
  const auto& library = context_.voiceProfileLibrary;
  if (!library) return lines;
  if (callVoices.empty() && roomVoices.empty()) return lines;
  if (std::none_of(lines.begin(), lines.end(), [](const Segment& s) { return s.speaker.kind == Speaker::Kind::remote; }))
    return lines;
  if (!engine_.voiceProfileAccess()) return lines;
  const auto& logger = VoiceProfileNaming::logger();
  const std::string modelId(VoiceEmbedding::modelId);
  std::vector<VoiceProfileMatcher::Profile> profiles;
  try {
    profiles = library->voiceProfiles(modelId);
  } catch (const std::exception& e) {
    logger.error("Voice profiles unreadable; not naming by voice: {}", platform::failure(e));
    return lines;
  }
  if (std::none_of(profiles.begin(), profiles.end(), [](const auto& p) { return !p.isSelf; })) return lines;
  std::vector<std::string> rosterParticipants;
  if (context_.rosterWithoutSpeakingMarks)
    for (const auto& p : context_.rosterWithoutSpeakingMarks->remoteParticipants()) rosterParticipants.push_back(p.name);
  auto outcome = VoiceProfileNaming::name(lines, callVoices, roomVoices, profiles, userNames(), rosterParticipants, modelId,
                                          VoiceProfileConfiguration::standard);
  for (const auto& [cluster, match] : outcome.matches)
    logger.info("Cluster {} named by voice profile {} (score {})", cluster, match.profileId, pub(fixed(match.score, 3)));
  logger.info("Voice profiles named {} of {} clusters ({} in the room) against {} profiles",
              static_cast<std::int64_t>(outcome.matches.size()),
              static_cast<std::int64_t>(callVoices.size() + roomVoices.size()),
              static_cast<std::int64_t>(roomVoices.size()), static_cast<std::int64_t>(profiles.size()));
  return std::move(outcome.segments);
}

std::vector<VoiceRelabelPlanner::Voice> SpeakerAttributionStages::clusterVoices(const std::optional<Diarization>& diarization,
                                                                                const std::vector<RemoteVoice>& roomVoices) {
  const std::vector<RemoteVoice> callVoices = diarization ? diarization->remoteVoices : std::vector<RemoteVoice>{};
  if (!context_.voiceProfileLibrary) return {};
  if (callVoices.empty() && roomVoices.empty()) return {};
  if (!engine_.voiceProfileAccess()) return {};
  std::vector<VoiceRelabelPlanner::Voice> clusters;
  for (const auto& v : callVoices)
    clusters.push_back({"remote_" + std::to_string(v.speakerIndex), db::DatabaseManager::VoiceSampleTrack::call, v.centroid,
                        v.speechSeconds, VoiceRelabelPlanner::VoiceClusterKind::diarizer});
  for (const auto& v : roomVoices)
    clusters.push_back({"room_" + std::to_string(v.speakerIndex), db::DatabaseManager::VoiceSampleTrack::mic, v.centroid,
                        v.speechSeconds, VoiceRelabelPlanner::VoiceClusterKind::diarizer});
  return clusters;
}

// ---------------------------------------------------------------------------------------------------
// Roster naming and the reconciler

std::vector<SpeakerAttributionStages::Segment> SpeakerAttributionStages::applyMeetingRoster(
    const std::optional<MeetingRosterTimeline>& roster, const std::vector<Segment>& lines, bool namedByAssignment) {
  if (!roster || lines.empty()) return lines;
  auto named = RosterSpeakerAttribution::attribute(lines, *roster, MeetingRosterConfiguration::standard);
  if (namedByAssignment)
    for (std::size_t i = 0; i < std::min(lines.size(), named.size()); ++i)
      if (lines[i].speaker.kind == Speaker::Kind::unknown) named[i] = lines[i];
  std::int64_t changed = 0;
  for (std::size_t i = 0; i < std::min(lines.size(), named.size()); ++i)
    if (!(named[i].speaker == lines[i].speaker)) ++changed;
  rosterLog().info("Roster named {} of {} segments (source {}, coverage {})", changed, static_cast<std::int64_t>(lines.size()),
                   pub(std::string(roster->source == MeetingRosterTimeline::Source::video ? "video" : "accessibility")),
                   pub(fixed(roster->coverage, 2)));
  for (auto& line : named)
    if (line.speaker.kind == Speaker::Kind::custom && !line.nameSource)
      line = line.replacingSpeaker(line.speaker, TranscriptionEngine::NameSource::roster);
  return named;
}

std::vector<std::string> SpeakerAttributionStages::attendeeHints(const std::vector<std::string>& roster,
                                                                 const std::vector<std::string>& calendar) {
  std::vector<std::string> hints = roster;
  for (const auto& name : calendar) {
    const bool known = std::any_of(hints.begin(), hints.end(), [&](const std::string& listed) {
      return RosterNameNormalizer::isSamePerson(listed, name, MeetingRosterConfiguration::standard);
    });
    if (!known) hints.push_back(name);
  }
  return hints;
}

LLMSpeakerReconciler::MeetingContext SpeakerAttributionStages::reconcilerContext(
    const std::string& title, const std::optional<MeetingRosterTimeline>& roster, const std::vector<Segment>& lines) const {
  LLMSpeakerReconciler::MeetingContext context;
  context.title = title;
  context.userNames = userNames();
  std::set<std::string> voiceNames, lineNames;
  for (const auto& l : lines) {
    if (l.speaker.kind != Speaker::Kind::custom) continue;
    lineNames.insert(l.speaker.name);
    if (l.nameSource == TranscriptionEngine::NameSource::voice) voiceNames.insert(l.speaker.name);
  }
  if (!roster) {
    context.attendeeHints = attendeeHints(context_.rosterNameHints, context_.calendarAttendeeHints);
    context.fixedSpeakerNames = voiceNames;
    context.microphoneIsUser = false;
    return context;
  }
  const auto remote = roster->remoteParticipants();
  std::vector<std::string> remoteHints;
  for (const auto& p : remote)
    if (!lineNames.count(p.name) && !RosterNameNormalizer::isPlaceholder(p.name)) remoteHints.push_back(p.name);
  std::vector<std::string> calendarHints;
  for (const auto& name : context_.calendarAttendeeHints) {
    const bool named = std::any_of(lineNames.begin(), lineNames.end(), [&](const std::string& lineName) {
      return RosterNameNormalizer::isSamePerson(name, lineName, MeetingRosterConfiguration::standard);
    });
    if (!named) calendarHints.push_back(name);
  }
  context.attendeeHints = attendeeHints(remoteHints, calendarHints);
  context.fixedSpeakerNames = voiceNames;
  for (const auto& p : roster->participants)
    if (lineNames.count(p.name)) context.fixedSpeakerNames.insert(p.name);
  context.microphoneIsUser = !remote.empty();
  return context;
}

std::vector<SpeakerAttributionStages::Segment> SpeakerAttributionStages::reconciling(
    const std::vector<Segment>& lines, const fs::path& recording, const std::optional<MeetingRosterTimeline>& roster) {
  const auto context = reconcilerContext(recording.stem().string(), roster, lines);
  auto model = engine_.speakerReconcilerModel();
  if (model) {
    log().info("Reconciling the speakers of {} lines with the language model", pub(static_cast<std::int64_t>(lines.size())));
  } else {
    model = std::make_shared<NoReconcilerModel>();
  }
  const LLMSpeakerReconciler reconciler;
  // The path runs on a worker thread: the reconciler's coroutine gets a loop of its own here.
  asio::io_context loop;
  // The stop (a quit, a deletion) cancels the model's reply it waits for, which stops the generation.
  asio::cancellation_signal cancel;
  std::stop_callback onStop(stop_, [&loop, &cancel] {
    asio::post(loop, [&cancel] { cancel.emit(asio::cancellation_type::terminal); });
  });
  auto pending = asio::co_spawn(loop, reconciler.reconcile(lines, context, *model),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  loop.run();
  try {
    return pending.get();
  } catch (const std::exception& e) {
    rethrowIfCancelled(stop_);
    // The reconciler keeps the lines on every failure of its model; anything else reaching here
    // still leaves them as they were.
    log().error("Speaker reconciling failed: {}", platform::failure(e));
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------------
// Speakers from a diarization

TranscriptionEngine::Speaker SpeakerAttributionStages::identifySpeakerFromDiarization(double start, double end,
                                                                                     const Diarization& diarization) {
  const SpeakerDiarizationEngine::DiarizationSegment* best = nullptr;
  double bestOverlap = 0;
  for (const auto& s : diarization.segments) {
    const double overlap = std::max(0.0, std::min(s.end, end) - std::max(s.start, start));
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = &s;
    }
  }
  if (!best) return Speaker::unknown();
  if (best->isUser) return Speaker::user();
  return Speaker::remote(SpeakerDiarizationEngine::DiarizationSegment::speakerIndex(best->speakerLabel));
}

TranscriptionEngine::Speaker SpeakerAttributionStages::matchRemoteSpeaker(double start, double end,
                                                                         const Diarization& diarization) {
  const double middle = (start + end) * 0.5;
  auto speakerOf = [](const SpeakerDiarizationEngine::DiarizationSegment& s) {
    return Speaker::remote(SpeakerDiarizationEngine::DiarizationSegment::speakerIndex(s.speakerLabel));
  };
  for (const auto& s : diarization.segments)
    if (!s.isUser && s.start <= middle && middle <= s.end) return speakerOf(s);
  const SpeakerDiarizationEngine::DiarizationSegment* best = nullptr;
  double bestOverlap = 0;
  for (const auto& s : diarization.segments) {
    if (s.isUser) continue;
    const double overlap = std::min(s.end, end) - std::max(s.start, start);
    if (overlap > bestOverlap) {
      bestOverlap = overlap;
      best = &s;
    }
  }
  return best ? speakerOf(*best) : Speaker::remote(0);
}

std::vector<SpeakerAttributionStages::Segment> SpeakerAttributionStages::groupWordsBySpeaker(
    const std::vector<TaggedWord>& words) {
  std::vector<Segment> lines;
  auto close = [&](std::size_t from, std::size_t to) {
    std::vector<AppleSpeechTranscriber::RawSpeechSegment> run;
    for (std::size_t i = from; i < to; ++i) run.push_back({words[i].start, words[i].end, words[i].text, words[i].confidence});
    const auto& speaker = words[from].speaker;
    for (const auto& sentence : AppleSpeechTranscriber::groupSegmentsIntoSentences(run))
      lines.emplace_back(sentence.start, sentence.end, sentence.text, speaker, sentence.confidence, std::nullopt,
                         std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  };
  std::size_t runStart = 0;
  for (std::size_t i = 1; i <= words.size(); ++i)
    if (i == words.size() || !(words[i].speaker == words[runStart].speaker)) {
      if (i > runStart) close(runStart, i);
      runStart = i;
    }
  return lines;
}

}  // namespace murmory::ai
