#include "Intelligence/VoiceProfiles/VoiceProfileRelabeler.h"

#include <cmath>
#include <mutex>

#include "Intelligence/RAG/UserIdentity.h"
#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"
#include "Platform/Concurrency.h"
#include "Platform/RandomId.h"

// See VoiceProfileLearner.cpp: g++ 12's false report on asio's coroutine frames.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::ai {

using platform::offload;
using platform::pub;
using Action = VoiceRelabelPlanner::ClusterDecision::Action;

namespace {

// Seconds from 1970 to 2001-01-01 00:00:00 UTC, the epoch of the stored "finishedAt".
constexpr double referenceDateOffset = 978307200.0;

const platform::Logger& log() { return VoiceProfileNaming::logger(); }

// A count read back from JSON: an integer, or a float that is finite, whole and in range.
std::optional<std::int64_t> count(const nlohmann::json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::mutex& sharedLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
std::shared_ptr<VoiceProfileRelabeler>& sharedInstance() {
  static auto* instance = new std::shared_ptr<VoiceProfileRelabeler>;
  return *instance;
}

}  // namespace

nlohmann::json VoiceProfileRelabeler::RunSummary::toJSON() const {
  nlohmann::json json{
      {"finishedAt", platform::secondsSince1970(finishedAt) - referenceDateOffset},
      {"recordingsChecked", recordingsChecked},
      {"recordingsChanged", recordingsChanged},
      {"linesChanged", linesChanged},
      {"heldBack", heldBack},
      {"skippedBusy", skippedBusy},
  };
  if (runId) json["runId"] = *runId;
  return json;
}

std::optional<VoiceProfileRelabeler::RunSummary> VoiceProfileRelabeler::RunSummary::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return std::nullopt;
  RunSummary summary;
  auto finished = json.find("finishedAt");
  if (finished == json.end() || !finished->is_number()) return std::nullopt;
  double seconds = finished->get<double>();
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e11) return std::nullopt;
  summary.finishedAt = platform::dateFromSecondsSince1970(seconds + referenceDateOffset);
  struct Field {
    const char* key;
    std::int64_t RunSummary::*member;
  };
  for (auto [key, member] : {Field{"recordingsChecked", &RunSummary::recordingsChecked},
                             Field{"recordingsChanged", &RunSummary::recordingsChanged},
                             Field{"linesChanged", &RunSummary::linesChanged}, Field{"heldBack", &RunSummary::heldBack},
                             Field{"skippedBusy", &RunSummary::skippedBusy}}) {
    auto found = json.find(key);
    if (found == json.end()) return std::nullopt;
    auto value = count(*found);
    if (!value) return std::nullopt;
    summary.*member = *value;
  }
  if (auto runId = json.find("runId"); runId != json.end()) {
    if (!runId->is_string()) return std::nullopt;
    summary.runId = runId->get<std::string>();
  }
  return summary;
}

VoiceProfileRelabeler::VoiceProfileRelabeler(asio::any_io_executor executor, Dependencies dependencies)
    : deps_(std::move(dependencies)), strand_(asio::make_strand(std::move(executor))) {
  if (!deps_.library) deps_.library = std::make_shared<DatabaseVoiceProfileLibrary>(deps_.database);
  if (!deps_.isAllowed)
    deps_.isAllowed = [] { return VoiceProfileAccess::isEnabled(platform::UserDefaults::standard()); };
  if (!deps_.userNames) deps_.userNames = [] {
      auto identity = UserIdentity::load(platform::UserDefaults::standard());
      return identity ? identity->allNames() : std::vector<std::string>{};
    };
  if (!deps_.canRun) deps_.canRun = []() -> asio::awaitable<bool> { co_return false; };
  if (!deps_.isBusy) deps_.isBusy = [](std::int64_t) -> asio::awaitable<bool> { co_return false; };
  if (!deps_.defaults) deps_.defaults = &platform::UserDefaults::standard();
}

std::shared_ptr<VoiceProfileRelabeler> VoiceProfileRelabeler::make(asio::any_io_executor executor,
                                                                   Dependencies dependencies) {
  return std::shared_ptr<VoiceProfileRelabeler>(new VoiceProfileRelabeler(std::move(executor), std::move(dependencies)));
}

std::shared_ptr<VoiceProfileRelabeler> VoiceProfileRelabeler::shared() {
  std::lock_guard<std::mutex> guard(sharedLock());
  return sharedInstance();
}

void VoiceProfileRelabeler::setShared(std::shared_ptr<VoiceProfileRelabeler> relabeler) {
  std::lock_guard<std::mutex> guard(sharedLock());
  sharedInstance() = std::move(relabeler);
}

platform::NotificationCenter& VoiceProfileRelabeler::center() const {
  return deps_.center ? *deps_.center : platform::NotificationCenter::defaultCenter();
}

// MARK: Triggers

void VoiceProfileRelabeler::observeProfileChanges() {
  std::lock_guard<std::mutex> guard(observerMutex_);
  if (observing_) return;
  observing_ = true;
  std::weak_ptr<VoiceProfileRelabeler> weak = shared_from_this();
  observer_ = center().addObserver(std::string(VoiceProfileEvents::voiceProfilesDidChange),
                                   [weak](const platform::Notification&) {
                                     if (auto self = weak.lock()) self->scheduleRun();
                                   });
}

void VoiceProfileRelabeler::scheduleRun() {
  asio::post(strand_, [self = shared_from_this()] { self->debounce(); });
}

void VoiceProfileRelabeler::debounce() {
  if (debounceTimer_) debounceTimer_->cancel();
  if (debounceRun_) {
    // A debounced run still waiting for a free machine gives way to the new one.
    debounceRun_->cancelled = true;
    if (debounceRun_->timer) debounceRun_->timer->cancel();
  }
  auto timer = std::make_shared<asio::steady_timer>(strand_);
  timer->expires_after(platform::waitFromSeconds(deps_.configuration.relabelDebounceSeconds));
  debounceTimer_ = timer;
  std::weak_ptr<VoiceProfileRelabeler> weak = shared_from_this();
  timer->async_wait([weak, timer](const std::error_code& error) {
    if (error) return;
    auto self = weak.lock();
    if (!self || self->debounceTimer_ != timer) return;
    auto cancel = std::make_shared<Cancel>();
    self->debounceRun_ = cancel;
    platform::spawn(self->strand_, self->runOnStrand(false, cancel), asio::detached);
  });
}

// MARK: Runs

asio::awaitable<VoiceProfileRelabeler::RunSummary> VoiceProfileRelabeler::run(bool force) {
  auto self = shared_from_this();
  auto cancel = std::make_shared<Cancel>();
  co_return co_await asio::co_spawn(strand_, self->runOnStrand(force, cancel), asio::use_awaitable);
}

asio::awaitable<VoiceProfileRelabeler::RunSummary> VoiceProfileRelabeler::runOnStrand(bool force,
                                                                                      std::shared_ptr<Cancel> cancel) {
  auto self = shared_from_this();
  RunSummary empty;
  empty.finishedAt = Date::clock::now();
  auto check = deps_.isAllowed;
  bool permitted = false;
  try {
    permitted = co_await offload([&] { return check(); });
  } catch (...) {
    platform::rethrowIfCancellation(std::current_exception());
    log().error("Voice relabel: couldn't tell whether it may run; not running: {}", platform::failure(std::current_exception()));
  }
  if (!permitted) co_return empty;
  if (!force && !co_await waitUntilFree(cancel)) {
    empty.finishedAt = Date::clock::now();
    co_return empty;
  }
  const std::function<asio::awaitable<RunSummary>()> job = [self, force]() { return self->perform(force); };
  co_return co_await deps_.learner->runInQueue<RunSummary>(job);
}

asio::awaitable<bool> VoiceProfileRelabeler::waitUntilFree(std::shared_ptr<Cancel> cancel) {
  for (;;) {
    if (cancel->cancelled) co_return false;
    bool free = false;
    try {
      free = co_await deps_.canRun();
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice relabel: couldn't tell whether the models are free; waiting: {}",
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
    cancel->timer = std::make_shared<asio::steady_timer>(strand_);
    cancel->timer->expires_after(platform::waitFromSeconds(deps_.retryInterval));
    if (cancel->cancelled) co_return false;
    try {
      co_await cancel->timer->async_wait(asio::use_awaitable);
    } catch (...) {
      // Our own cancel stops the timer and is seen at the top; the coroutine's own must end it.
      if (!cancel->cancelled) platform::rethrowIfCancellation(std::current_exception());
    }
  }
}

asio::awaitable<VoiceProfileRelabeler::Pass> VoiceProfileRelabeler::plans() {
  Pass pass;
  auto database = deps_.database;
  auto library = deps_.library;
  const auto modelId = deps_.modelId;
  std::vector<VoiceProfileMatcher::Profile> profiles;
  std::map<std::int64_t, std::string> existing;
  std::vector<db::DatabaseManager::Recording> recordings;
  try {
    profiles = co_await offload([&] { return library->voiceProfiles(modelId); });
    auto rows = co_await offload([&] { return database->voiceProfiles(); });
    for (const auto& row : rows) existing.try_emplace(row.id, row.name);
    recordings = co_await offload([&] { return database->getAllRecordings(); });
  } catch (const std::exception& e) {
    log().error("Voice relabel: couldn't read the profiles or recordings: {}", platform::failure(e));
    co_return pass;
  }
  std::erase_if(recordings, [](const auto& r) { return !r.hasTranscript; });
  std::sort(recordings.begin(), recordings.end(), [](const auto& a, const auto& b) { return a.id > b.id; });
  const auto names = deps_.userNames();
  for (const auto& recording : recordings) {
    const std::int64_t id = recording.id;
    bool busy = false;
    try {
      busy = co_await deps_.isBusy(id);
    } catch (...) {
      // Not knowing whether it is being worked on, it is left alone as if it were.
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice relabel: couldn't tell whether recording {} is busy; leaving it: {}", pub(id),
                  platform::failure(std::current_exception()));
      busy = true;
    }
    if (busy) {
      ++pass.busy;
      continue;
    }
    // One trip to the worker pool per recording: its reads and its (pure) planning together.
    std::optional<VoiceRelabelPlanner::Plan> plan;
    try {
      plan = co_await offload([&]() -> std::optional<VoiceRelabelPlanner::Plan> {
        auto transcript = database->getTranscript(id);
        if (!transcript) return std::nullopt;
        auto lines = database->getSegments(transcript->id);
        std::vector<VoiceRelabelPlanner::Voice> voices;
        for (const auto& row : database->voiceClusters(id, modelId))
          if (auto voice = VoiceRelabelPlanner::Voice::fromRow(row)) voices.push_back(std::move(*voice));
        std::vector<VoiceRelabelPlanner::Rejection> rejections;
        for (const auto& row : database->voiceRejections(id))
          rejections.push_back(VoiceRelabelPlanner::Rejection::fromRow(row, modelId));
        return VoiceRelabelPlanner::plan(lines, voices, profiles, existing, rejections, names, modelId,
                                         deps_.configuration);
      });
    } catch (const std::exception& e) {
      log().error("Voice relabel: couldn't read recording {}: {}", pub(id), platform::failure(e));
      continue;
    }
    if (!plan) continue;
    ++pass.checked;
    pass.plans.push_back({id, std::move(*plan)});
  }
  co_return pass;
}

asio::awaitable<VoiceProfileRelabeler::RunSummary> VoiceProfileRelabeler::perform(bool force) {
  auto pass = co_await plans();
  std::vector<const RecordingPlan*> changing;
  for (const auto& plan : pass.plans)
    if (!plan.plan.changes.empty()) changing.push_back(&plan);
  RunSummary summary{Date::clock::now(), pass.checked, 0, 0, std::nullopt, 0, pass.busy};
  const auto cap = deps_.configuration.relabelMaxRecordingsPerRun;
  const auto changingCount = static_cast<std::int64_t>(changing.size());
  if (!force && changingCount > cap) {
    summary.heldBack = changingCount;
    store(status().lastRun, changingCount);
    log().info("Voice relabel: {} recordings would change, over the cap of {}; waiting for the user", pub(changingCount),
               pub(cap));
    co_return summary;
  }
  const std::string runId = platform::randomUUID();
  auto database = deps_.database;
  for (const auto* plan : changing) {
    const std::int64_t id = plan->recordingId;
    bool busy = false;
    try {
      busy = co_await deps_.isBusy(id);
    } catch (...) {
      platform::rethrowIfCancellation(std::current_exception());
      log().error("Voice relabel: couldn't tell whether recording {} is busy; leaving it: {}", pub(id),
                  platform::failure(std::current_exception()));
      busy = true;
    }
    if (busy) {
      ++summary.skippedBusy;
      continue;
    }
    int lines = 0;
    try {
      lines = co_await offload([&] { return database->applyVoiceLineChanges(id, runId, plan->plan.changes, Date::clock::now()); });
    } catch (const std::exception& e) {
      log().error("Voice relabel: writing recording {} failed: {}", pub(id), platform::failure(e));
      continue;
    }
    if (lines < 1) continue;
    ++summary.recordingsChanged;
    summary.linesChanged += lines;
    std::int64_t named = 0, reverted = 0;
    for (const auto& decision : plan->plan.decisions) {
      named += decision.action == Action::named;
      reverted += decision.action == Action::reverted;
    }
    log().info("Voice relabel: recording {}: {} lines, {} voices named, {} taken back", pub(id), pub(lines), pub(named),
               pub(reverted));
    postSpeakersChanged(id);
  }
  if (summary.linesChanged >= 1) summary.runId = runId;
  std::optional<RunSummary> remember = summary;
  if (summary.linesChanged == 0) {
    if (auto stored = status().lastRun) {
      stored->finishedAt = summary.finishedAt;
      stored->recordingsChecked = summary.recordingsChecked;
      remember = stored;
    }
  }
  store(remember, std::nullopt);
  log().info("Voice relabel: checked {} recordings, changed {} lines in {}, {} busy", pub(pass.checked),
             pub(summary.linesChanged), pub(summary.recordingsChanged), pub(summary.skippedBusy));
  co_return summary;
}

asio::awaitable<std::vector<VoiceProfileRelabeler::RecordingPlan>> VoiceProfileRelabeler::preview() {
  auto self = shared_from_this();
  auto pass = co_await asio::co_spawn(strand_, self->plans(), asio::use_awaitable);
  co_return std::move(pass.plans);
}

asio::awaitable<std::int64_t> VoiceProfileRelabeler::undoLastRun() {
  auto last = status().lastRun;
  if (!last || !last->runId) co_return 0;
  auto database = deps_.database;
  const std::string runId = *last->runId;
  std::map<std::int64_t, int> restored;
  try {
    restored = co_await offload([&] { return database->undoVoiceRelabelRun(runId, Date::clock::now()); });
  } catch (const std::exception& e) {
    log().error("Voice relabel: undo failed: {}", platform::failure(e));
    co_return 0;
  }
  std::int64_t total = 0;
  for (const auto& [id, lines] : restored) {  // ascending ids
    postSpeakersChanged(id);
    total += lines;
  }
  auto current = status();
  if (current.lastRun) {
    current.lastRun->runId.reset();
    current.lastRun->recordingsChanged = 0;
    current.lastRun->linesChanged = 0;
    store(current.lastRun, current.pendingRecordings);
  }
  log().info("Voice relabel: undid run, {} lines in {} recordings", pub(total), pub(restored.size()));
  co_return total;
}

// MARK: Run state

VoiceProfileRelabeler::Status VoiceProfileRelabeler::status() const {
  Status status;
  if (auto text = deps_.defaults->optionalText(std::string(lastRunKey))) {
    auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_discarded()) status.lastRun = RunSummary::fromJSON(json);
  }
  if (auto value = deps_.defaults->value(std::string(pendingKey)); value && value->is_number_integer())
    status.pendingRecordings = value->get<std::int64_t>();
  return status;
}

void VoiceProfileRelabeler::store(const std::optional<RunSummary>& lastRun, std::optional<std::int64_t> pending) {
  if (lastRun) deps_.defaults->setText(std::string(lastRunKey), lastRun->toJSON().dump());
  if (pending)
    deps_.defaults->setInteger(std::string(pendingKey), *pending);
  else
    deps_.defaults->remove(std::string(pendingKey));
  VoiceProfileEvents::post(VoiceProfileEvents::voiceRelabelStatusDidChange, {}, center());
}

void VoiceProfileRelabeler::postSpeakersChanged(std::int64_t recordingId) {
  VoiceProfileEvents::post(db::DatabaseManager::transcriptSpeakersDidChange, {{"recordingId", recordingId}}, center());
}

}  // namespace murmory::ai
