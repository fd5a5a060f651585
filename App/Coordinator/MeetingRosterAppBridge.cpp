#include "App/Coordinator/MeetingRosterAppBridge.h"

#include <fmt/format.h>

#include "Database/PendingVideoMux.h"
#include "Intelligence/MeetingRoster/Accessibility/MeetingAXSelectors.h"
#include "Intelligence/MeetingRoster/Accessibility/TeamsParticipantNames.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoRosterAnalyzer.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

using ai::MeetingRosterTimeline;
using platform::pub;

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("MeetingRoster");
  return logger;
}

struct Described {
  std::string domain;
  long code = 0;
  std::string text;
};

Described describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::Error& e) {
    return {"Murmory", e.rawCode(), e.what()};
  } catch (const std::exception& e) {
    return {"std", 0, e.what()};
  } catch (...) {
    return {"unknown", 0, "unknown error"};
  }
}

using platform::isCancellation;

std::string twoDecimals(double value) { return fmt::format("{:.2f}", value); }

MeetingRosterTimeline markSelf(const MeetingRosterTimeline& timeline, const MeetingRosterAppBridge::Environment& env) {
  std::vector<std::string> names;
  if (env.userNames) names = env.userNames();
  return timeline.markingSelf(names, ai::MeetingRosterConfiguration::standard);
}

asio::awaitable<std::optional<MeetingRosterTimeline>> inferRoster(std::int64_t recordingId,
                                                                  std::filesystem::path video, double lead,
                                                                  std::optional<MeetingRosterTimeline> stored,
                                                                  MeetingRosterAppBridge::Environment env) {
  auto store = env.store;
  const std::vector<ai::MeetingPlatform> platforms(ai::allMeetingPlatforms.begin(), ai::allMeetingPlatforms.end());
  std::vector<std::optional<MeetingRosterTimeline>> reads;
  try {
    reads = co_await env.analyze(video, platforms, lead);
  } catch (...) {
    auto failure = std::current_exception();
    if (isCancellation(failure)) co_return stored;
    auto d = describe(failure);
    log().error("Reading the roster from video failed for recording {}: {} {}", recordingId, pub(d.domain), d.code);
    co_return stored;
  }
  for (std::size_t i = 0; i < platforms.size() && i < reads.size(); ++i) {
    const auto& read = reads[i];
    if (!read || read->participants.empty()) continue;
    const std::string raw(ai::rawValue(platforms[i]));
    auto marked = markSelf(*read, env);
    auto record = marked.databaseRecord();
    auto save = [store, recordingId, raw, record] {
      store->setRecordingMeetingPlatform(recordingId, raw);
      store->saveMeetingRoster(recordingId, record);
    };
    try {
      co_await platform::offload(std::move(save));
    } catch (...) {
      auto d = describe(std::current_exception());
      log().error("Couldn't store the roster read from the video of recording {}: {} {}", recordingId, pub(d.domain),
                  d.code);
      co_return stored;
    }
    log().info("Platform of recording {} found from its video: {}, {} participants, coverage {}", recordingId, pub(raw),
               marked.participants.size(), pub(twoDecimals(marked.coverage)));
    co_return marked;
  }
  log().info("No platform's roster found in the video of recording {}", recordingId);
  co_return stored;
}

}  // namespace

std::function<std::string(const std::string&)> MeetingRosterAppBridge::bundledTeamsNameCleaner() {
  const auto& selectors = ai::MeetingAXSelectors::bundled();
  if (!selectors) return {};
  return [chips = selectors->teams.tileHintChips](const std::string& name) {
    return ai::TeamsParticipantNames::cleanedStoredName(name, chips);
  };
}

MeetingRosterAppBridge::Analyze MeetingRosterAppBridge::liveVideoAnalyzer(
    std::function<std::vector<std::string>()> userNames) {
  return [userNames](std::filesystem::path video, std::vector<ai::MeetingPlatform> platforms,
                     double lead) -> asio::awaitable<std::vector<std::optional<MeetingRosterTimeline>>> {
    std::optional<std::string> selfName;
    if (userNames) {
      auto names = userNames();
      if (!names.empty()) selfName = names.front();
    }
    auto analyze = [video, platforms, lead, selfName](std::stop_token stop) {
      return ai::MeetingVideoRosterAnalyzer(ai::MeetingRosterConfiguration::standard)
          .analyzeEach(video, platforms, lead, selfName, stop);
    };
    auto timelines = co_await platform::offload(platform::workerPool(), std::move(analyze));
    co_return timelines;
  };
}

asio::awaitable<std::optional<MeetingRosterTimeline>> MeetingRosterAppBridge::readRoster(std::int64_t recordingId,
                                                                                        std::filesystem::path audioURL,
                                                                                        Environment env) {
  if (!env.analyze) env.analyze = liveVideoAnalyzer(env.userNames);
  auto store = env.store;
  std::optional<db::MeetingRosterRecord> record;
  try {
    auto read = [store, recordingId] { return store->meetingRoster(recordingId); };
    record = co_await platform::offload(std::move(read));
  } catch (const std::exception& e) {
    log().error("Couldn't read the roster for recording {}: {}", recordingId, platform::failure(e));
    co_return std::nullopt;
  }
  std::optional<MeetingRosterTimeline> storedVideo;
  if (record) {
    auto timeline = MeetingRosterTimeline::fromRecord(*record);
    if (timeline && timeline->source == MeetingRosterTimeline::Source::accessibility) {
      log().info("Using the stored roster for recording {} (source accessibility)", recordingId);
      if (timeline->platform != ai::MeetingPlatform::teams || !env.cleanTeamsName) co_return timeline;
      auto cleaned = timeline->cleaningNames(env.cleanTeamsName);
      if (cleaned == *timeline) co_return timeline;
      auto cleanedRecord = cleaned.databaseRecord();
      auto save = [store, recordingId, cleanedRecord] { store->saveMeetingRoster(recordingId, cleanedRecord); };
      try {
        co_await platform::offload(std::move(save));
        log().info("Repaired Teams names in the stored roster of recording {}", recordingId);
      } catch (const std::exception& e) {
        log().error("Couldn't save the repaired roster of recording {}: {}", recordingId, platform::failure(e));
      }
      co_return cleaned;
    }
    storedVideo = timeline;
  }

  db::RecordingMeetingInfo info;
  try {
    auto read = [store, recordingId] { return store->recordingMeetingInfo(recordingId); };
    info = co_await platform::offload(std::move(read));
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    log().error("Couldn't read the meeting of recording {}; keeping its stored roster: {}", recordingId,
                platform::failure(std::current_exception()));
    co_return storedVideo;
  }
  std::optional<ai::MeetingPlatform> platform;
  if (info.meetingPlatform) platform = ai::meetingPlatformFromRawValue(*info.meetingPlatform);
  if (!platform) log().info("Recording {} has no known meeting platform; trying each one on its video", recordingId);

  const auto video = db::PendingVideoMux::videoURL(audioURL);
  std::shared_ptr<const ai::VideoFileInspecting> inspector =
      env.inspector ? env.inspector : std::make_shared<ai::LiveVideoFileInspector>();
  if (inspector->state(video).kind != ai::VideoFileState::Kind::local) {
    log().info("No local finished video to read the roster from for recording {}", recordingId);
    co_return storedVideo;
  }
  const double lead = info.audioLeadTime.value_or(0);
  if (!platform) co_return co_await inferRoster(recordingId, video, lead, storedVideo, env);

  std::optional<MeetingRosterTimeline> read;
  try {
    std::vector<ai::MeetingPlatform> known(1, *platform);
    auto reads = co_await env.analyze(video, std::move(known), lead);
    if (!reads.empty()) read = std::move(reads.front());
    if (!read) {
      log().info("No roster found in the video of recording {}", recordingId);
      if (storedVideo) {
        auto remove = [store, recordingId] { store->deleteMeetingRoster(recordingId); };
        try {
          co_await platform::offload(std::move(remove));
          log().info("Removed the stored video roster of recording {}", recordingId);
        } catch (const std::exception& e) {
          log().error("Couldn't remove the stored roster of recording {}: {}", recordingId, platform::failure(e));
        }
      }
      co_return std::nullopt;
    }
    auto marked = markSelf(*read, env);
    auto markedRecord = marked.databaseRecord();
    auto save = [store, recordingId, markedRecord] { store->saveMeetingRoster(recordingId, markedRecord); };
    co_await platform::offload(std::move(save));
    log().info("Roster read from the video of recording {}: {} participants, coverage {}", recordingId,
               marked.participants.size(), pub(twoDecimals(marked.coverage)));
    co_return marked;
  } catch (...) {
    auto d = describe(std::current_exception());
    log().error("Reading the roster from video failed for recording {}: {} {}", recordingId, pub(d.domain), d.code);
  }
  co_return storedVideo;
}

std::optional<db::MeetingRosterRecord> DatabaseRosterStore::meetingRoster(std::int64_t recordingId) {
  return database_->meetingRoster(recordingId);
}
void DatabaseRosterStore::saveMeetingRoster(std::int64_t recordingId, const db::MeetingRosterRecord& record) {
  database_->saveMeetingRoster(recordingId, record, true);
}
void DatabaseRosterStore::deleteMeetingRoster(std::int64_t recordingId) {
  database_->deleteMeetingRoster(recordingId, true);
}
db::RecordingMeetingInfo DatabaseRosterStore::recordingMeetingInfo(std::int64_t recordingId) {
  return database_->recordingMeetingInfo(recordingId);
}
void DatabaseRosterStore::setRecordingMeetingPlatform(std::int64_t recordingId, const std::string& platform) {
  database_->setRecordingMeetingPlatform(recordingId, platform, true);
}

}  // namespace murmory::app
