#include "Intelligence/VoiceProfiles/VoiceProfileBackfill.h"
#include "Intelligence/Transcription/SpeechModelStore.h"

#include <algorithm>
#include <cmath>

#include "Intelligence/MeetingRoster/MeetingRosterTimeline.h"
#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"
#include "Intelligence/VoiceProfiles/VoiceProfileNaming.h"
#include "Intelligence/VoiceProfiles/VoiceRelabelPlanner.h"
#include "Platform/Concurrency.h"

// See VoiceProfileLearner.cpp: g++ 12's false report on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::offload;
using platform::pub;

namespace {

const platform::Logger& log() { return VoiceProfileNaming::logger(); }

std::string key(const std::string& modelId, std::string_view suffix) {
  return "voiceProfiles.backfill." + modelId + std::string(suffix);
}

}  // namespace

std::string VoiceProfileBackfill::doneKey(const std::string& modelId) { return key(modelId, ".done"); }
std::string VoiceProfileBackfill::selfCursorKey(const std::string& modelId) { return key(modelId, ".selfCursor"); }
std::string VoiceProfileBackfill::rosterCursorKey(const std::string& modelId) { return key(modelId, ".rosterCursor"); }
std::string VoiceProfileBackfill::voiceprintsDoneKey(const std::string& modelId) {
  return key(modelId, ".voiceprintsDone");
}
std::string VoiceProfileBackfill::voiceprintCursorKey(const std::string& modelId) {
  return key(modelId, ".voiceprintCursor");
}

bool VoiceProfileBackfill::systemAllowsWork(const platform::PowerState& power) {
  if (power.isLowPowerModeEnabled()) return false;
  auto thermal = power.thermalState();
  return thermal == platform::ThermalState::nominal || thermal == platform::ThermalState::fair;
}

VoiceProfileBackfill::VoiceProfileBackfill(asio::any_io_executor executor, Dependencies dependencies)
    : deps_(std::move(dependencies)), strand_(asio::make_strand(std::move(executor))) {
  if (!deps_.isAllowed)
    deps_.isAllowed = [] { return VoiceProfileAccess::isEnabled(platform::UserDefaults::standard()); };
  if (!deps_.userNames) deps_.userNames = [] {
      auto identity = UserIdentity::load(platform::UserDefaults::standard());
      return identity ? identity->allNames() : std::vector<std::string>{};
    };
  if (!deps_.modelsReady)
    deps_.modelsReady = [] { return LocalSpeechModelInventory::standard()->isOnDisk(SpeechModel::speakerSeparation()); };
  if (!deps_.canRun) deps_.canRun = []() -> asio::awaitable<bool> { co_return false; };
  if (!deps_.defaults) deps_.defaults = &platform::UserDefaults::standard();
}

std::shared_ptr<VoiceProfileBackfill> VoiceProfileBackfill::make(asio::any_io_executor executor, Dependencies dependencies) {
  return std::shared_ptr<VoiceProfileBackfill>(new VoiceProfileBackfill(std::move(executor), std::move(dependencies)));
}

void VoiceProfileBackfill::cancel() {
  cancelled_.store(true);
  asio::post(strand_, [self = shared_from_this()] {
    if (self->timer_) self->timer_->cancel();
  });
}

asio::awaitable<VoiceProfileBackfill::Summary> VoiceProfileBackfill::run() {
  // Named, not a temporary of the co_await: g++ 12 would destroy its captured pointer twice.
  auto work = [self = shared_from_this()] { return self->runOnStrand(); };
  co_return co_await asio::co_spawn(strand_, std::move(work), asio::use_awaitable);
}

std::optional<std::int64_t> VoiceProfileBackfill::cursor(const std::string& cursorKey) const {
  auto value = deps_.defaults->value(cursorKey);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_float()) {
    // Checked before conversion: only a whole number inside the 64-bit range is a cursor.
    double d = value->get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

bool VoiceProfileBackfill::isPending(const std::string& cursorKey, std::int64_t recordingId) const {
  auto c = cursor(cursorKey);
  if (!c || *c == 0) return true;
  if (*c == -1) return false;
  return recordingId < *c;
}

asio::awaitable<std::optional<std::filesystem::path>> VoiceProfileBackfill::existingFile(std::int64_t recordingId,
                                                                                         bool& folderMissing) {
  auto database = deps_.database;
  std::optional<std::filesystem::path> path;
  try {
    path = co_await offload([&] { return database->getRecording(recordingId).fileURL; });
  } catch (...) {
    co_return std::nullopt;  // deleted meanwhile
  }
  std::error_code ec;
  auto folder = path->parent_path();
  if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
    folderMissing = true;
    co_return std::nullopt;
  }
  if (!std::filesystem::exists(*path, ec)) co_return std::nullopt;
  co_return path;
}

asio::awaitable<bool> VoiceProfileBackfill::waitUntilFree() {
  for (;;) {
    if (cancelled_.load()) co_return false;
    bool free = false;
    try {
      free = co_await deps_.canRun();
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice backfill: couldn't tell whether the models are free; waiting: {}",
                  platform::failure(std::current_exception()));
    }
    if (free) {
      auto check = deps_.isAllowed;
      try {
        co_return co_await offload([&] { return check(); });
      } catch (...) {
        co_return false;
      }
    }
    timer_ = std::make_shared<asio::steady_timer>(strand_);
    timer_->expires_after(platform::waitFromSeconds(deps_.retryInterval));
    if (cancelled_.load()) co_return false;
    try {
      co_await timer_->async_wait(asio::use_awaitable);
    } catch (...) {
      // Our own cancel stops the timer and is seen at the top; the coroutine's own must end it.
      if (!cancelled_.load()) platform::rethrowIfCancellation(std::current_exception());
    }
  }
}

asio::awaitable<std::int64_t> VoiceProfileBackfill::selfSampleCount() {
  auto database = deps_.database;
  std::optional<db::DatabaseManager::VoiceProfileRow> self;
  try {
    self = co_await offload([&] { return database->selfVoiceProfile(); });
  } catch (...) {
    co_return 0;
  }
  if (!self) co_return 0;
  std::vector<db::DatabaseManager::VoiceSampleRow> samples;
  try {
    samples = co_await offload([&] { return database->voiceSamples(self->id); });
  } catch (...) {
    co_return 0;
  }
  co_return std::count_if(samples.begin(), samples.end(), [&](const auto& s) { return s.modelId == deps_.modelId; });
}

asio::awaitable<VoiceProfileBackfill::Summary> VoiceProfileBackfill::runOnStrand() {
  Summary summary;
  auto& defaults = *deps_.defaults;
  const bool done = defaults.boolean(doneKey(deps_.modelId));
  const bool voiceprintsDone = defaults.boolean(voiceprintsDoneKey(deps_.modelId));
  if (done && voiceprintsDone) co_return Summary{0, 0, 0, true};
  auto check = deps_.isAllowed;
  bool permitted = false;
  if (deps_.modelsReady()) {
    try {
      permitted = co_await offload([&] { return check(); });
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice backfill: couldn't tell whether it may run: {}", platform::failure(std::current_exception()));
    }
  }
  if (!permitted) {
    log().info("Voice backfill: waiting for the speaker models or access");
    co_return summary;
  }
  auto database = deps_.database;
  std::vector<Recording> recordings;
  try {
    recordings = co_await offload([&] { return database->getAllRecordings(); });
  } catch (const std::exception& e) {
    log().error("Voice backfill: couldn't list the recordings: {}", platform::failure(e));
    co_return summary;
  }
  std::sort(recordings.begin(), recordings.end(), [](const Recording& a, const Recording& b) { return a.id > b.id; });
  if (!done) {
    const bool learned = co_await learn(recordings, summary);
    if (!learned) co_return summary;
    if (voiceprintsDone) {
      summary.finished = true;
      co_return summary;
    }
  }
  summary.finished = co_await keepVoiceprints(recordings, summary);
  co_return summary;
}

asio::awaitable<bool> VoiceProfileBackfill::learn(const std::vector<Recording>& recordings, Summary& summary) {
  auto& defaults = *deps_.defaults;
  const auto selfKey = selfCursorKey(deps_.modelId), rosterKey = rosterCursorKey(deps_.modelId);
  auto folderGone = [&](std::int64_t id) {
    log().info("Voice backfill: the folder of recording {} is missing; stopping until the next run", pub(id));
  };

  // Self phase.
  for (const auto& recording : recordings) {
    if (!isPending(selfKey, recording.id)) continue;
    const auto samples = co_await selfSampleCount();
    if (samples >= deps_.configuration.maxSamplesPerProfile) break;
    bool folderMissing = false;
    auto path = co_await existingFile(recording.id, folderMissing);
    if (folderMissing) {
      folderGone(recording.id);
      co_return false;
    }
    if (path) {
      const bool idle = co_await waitUntilFree();
      if (!idle) co_return false;
      co_await deps_.learner->queuedLearnSelf(recording.id, *path);
      ++summary.selfRecordings;
    }
    defaults.setInteger(selfKey, recording.id);
  }
  defaults.setInteger(selfKey, -1);
  const std::int64_t selfSamples = co_await selfSampleCount();
  log().info("Voice backfill: self profile has {} samples after {} recordings", pub(selfSamples),
             pub(summary.selfRecordings));

  // Roster phase.
  const auto names = deps_.userNames();
  auto database = deps_.database;
  for (const auto& recording : recordings) {
    if (!isPending(rosterKey, recording.id)) continue;
    const std::int64_t id = recording.id;
    std::optional<MeetingRosterTimeline> timeline;
    try {
      auto record = co_await offload([&] { return database->meetingRoster(id); });
      if (record) timeline = MeetingRosterTimeline::fromRecord(*record);
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice backfill: the roster of recording {} is unreadable; not learning from it: {}", pub(id),
                  platform::failure(std::current_exception()));
    }
    if (timeline) timeline = timeline->markingSelf(names, MeetingRosterConfiguration::standard);
    if (timeline && timeline->namesSpeakers()) {
      bool folderMissing = false;
      auto path = co_await existingFile(id, folderMissing);
      if (folderMissing) {
        folderGone(id);
        co_return false;
      }
      if (path) {
        const bool idle = co_await waitUntilFree();
        if (!idle) co_return false;
        co_await deps_.learner->queuedLearnFromRoster(id, *path, *timeline);
        ++summary.rosterRecordings;
      }
    }
    defaults.setInteger(rosterKey, id);
  }
  defaults.setBoolean(doneKey(deps_.modelId), true);
  defaults.remove(selfKey);
  defaults.remove(rosterKey);
  log().info("Voice backfill: learning done ({} recordings for the self profile, {} rosters)",
             pub(summary.selfRecordings), pub(summary.rosterRecordings));
  co_return true;
}

asio::awaitable<bool> VoiceProfileBackfill::keepVoiceprints(const std::vector<Recording>& recordings, Summary& summary) {
  auto& defaults = *deps_.defaults;
  auto database = deps_.database;
  const auto modelId = deps_.modelId;
  const auto cursorKey = voiceprintCursorKey(modelId);
  try {
    int dropped = co_await offload([&] { return database->deleteVoiceClusters(modelId); });
    if (dropped >= 1) log().info("Voice backfill: dropped {} voiceprints of another model", pub(dropped));
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    log().error("Voice backfill: voiceprints of another model were not dropped: {}",
                platform::failure(std::current_exception()));
  }
  auto withClusters = [&]() -> asio::awaitable<std::set<std::int64_t>> {
    try {
      co_return co_await offload([&] { return database->recordingIdsWithVoiceClusters(modelId); });
    } catch (...) {
      co_return std::set<std::int64_t>{};
    }
  };
  const auto before = co_await withClusters();
  for (const auto& recording : recordings) {
    if (!isPending(cursorKey, recording.id)) continue;
    const std::int64_t id = recording.id;
    auto pass = [&] { defaults.setInteger(cursorKey, id); };
    if (!recording.hasTranscript || before.contains(id)) {
      pass();
      continue;
    }
    bool folderMissing = false;
    auto path = co_await existingFile(id, folderMissing);
    if (folderMissing) {
      log().info("Voice backfill: the folder of recording {} is missing; stopping until the next run", pub(id));
      co_return false;
    }
    if (!path) {
      pass();
      continue;
    }
    std::vector<db::DatabaseManager::TranscriptSegment> segments;
    try {
      auto transcript = co_await offload([&] { return database->getTranscript(id); });
      if (!transcript) {
        pass();
        continue;
      }
      segments = co_await offload([&] { return database->getSegments(transcript->id); });
    } catch (...) {
      pass();
      continue;
    }
    if (std::none_of(segments.begin(), segments.end(), [](const auto& s) { return VoiceRelabelPlanner::clusterKey(s).has_value(); })) {
      pass();
      continue;
    }
    const bool idle = co_await waitUntilFree();
    if (!idle) co_return false;
    auto rows = co_await deps_.learner->queuedVoiceprints(id, *path, segments);
    if (!rows) {
      pass();
      continue;
    }
    auto fresh = co_await withClusters();
    if (rows->empty() || fresh.contains(id)) {
      pass();
      continue;
    }
    try {
      co_await offload([&] { database->replaceVoiceClusters(id, *rows, platform::Date::clock::now()); });
      ++summary.voiceprintRecordings;
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice backfill: the voiceprints of recording {} were not stored: {}", pub(id),
                  platform::failure(std::current_exception()));
    }
    pass();
  }
  defaults.setBoolean(voiceprintsDoneKey(modelId), true);
  defaults.remove(cursorKey);
  log().info("Voice backfill: voiceprints done ({} recordings)", pub(summary.voiceprintRecordings));
  co_return true;
}

}  // namespace murmory::ai
