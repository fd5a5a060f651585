#pragma once
// The scheduler on a clock the test moves, a sleep that follows it, scripted jobs, a scripted
// inspector and provider and an event recorder, over a real recordings database.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Database/FrameIndexStore.h"
#include "Database/RecordingStore.h"
#include "Intelligence/FrameSearch/FrameIndexScheduler.h"
#include "Platform/RecordingFiles.h"
#include "support/Eventually.h"
#include "support/LogCapture.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"
#include "FrameIndexFakes.h"

namespace murmory::ai::testing {

// A wall clock that moves only when told to; sleepers wake when it passes their end. A copy is the
// same clock: hand the code under test a copy, never a reference to the fixture's, because a
// cancelled task can still start or end its sleep after the fixture is gone.
class ManualWallClock {
 public:
  platform::Date now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
  }
  void advance(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->now += std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(seconds));
    ++state_->moves;
  }
  void set(platform::Date t) {
    std::lock_guard lock(state_->mutex);
    state_->now = t;
    ++state_->moves;
  }
  // Sleeps until the clock has moved `seconds` on; cancellation throws. The sleep counts as going
  // on from this call until its awaitable is gone, run or not.
  asio::awaitable<void> sleep(double seconds) const {
    {
      std::lock_guard lock(state_->mutex);
      ++state_->sleeps;
    }
    return sleepOn(Sleeping{state_}, seconds);
  }
  // No sleep asked of this clock goes on: a fixture waits for this before it goes, so no task of
  // its test sleeps into the next one.
  bool noSleepGoesOn() const {
    std::lock_guard lock(state_->mutex);
    return state_->sleeps == 0;
  }
  // A sleep goes on, and every one going on has looked at the clock since it last moved and slept
  // on (a sleep the move woke has ended).
  bool sleepersSleptOn() const {
    std::lock_guard lock(state_->mutex);
    if (state_->seen.empty()) return false;
    for (const auto& [sleeper, moves] : state_->seen)
      if (moves != state_->moves) return false;
    return true;
  }
  std::vector<double> asked() const {
    std::lock_guard lock(state_->mutex);
    return state_->asked;
  }

 private:
  struct State {
    std::mutex mutex;
    platform::Date now = platform::Date(std::chrono::seconds(1'800'000'000));
    std::uint64_t moves = 0;
    std::uint64_t sleepers = 0;
    std::size_t sleeps = 0;                     // sleeps asked whose awaitables still exist
    std::map<std::uint64_t, std::uint64_t> seen;  // each sleep going on: the clock's moves it has seen
    std::vector<double> asked;
  };
  // One sleep's share of the state; its end, moved from or not, is counted once.
  struct Sleeping {
    std::shared_ptr<State> state;
    Sleeping(std::shared_ptr<State> s) : state(std::move(s)) {}
    Sleeping(Sleeping&& other) noexcept : state(std::move(other.state)) {}
    Sleeping(const Sleeping&) = delete;
    ~Sleeping() {
      if (!state) return;
      std::lock_guard lock(state->mutex);
      --state->sleeps;
    }
  };
  // A coroutine of its own whose frame holds the state, not the clock it was asked of.
  static asio::awaitable<void> sleepOn(Sleeping sleeping, double seconds) {
    State& state = *sleeping.state;
    std::uint64_t sleeper = 0;
    platform::Date end;
    {
      std::lock_guard lock(state.mutex);
      end = state.now + std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(std::max(seconds, 0.0)));
      state.asked.push_back(seconds);
      sleeper = ++state.sleepers;
    }
    // Gone from the sleepers when the sleep ends, cancelled or not.
    struct Awake {
      State& state;
      std::uint64_t sleeper;
      ~Awake() {
        std::lock_guard lock(state.mutex);
        state.seen.erase(sleeper);
      }
    } awake{state, sleeper};
    for (;;) {
      {
        std::lock_guard lock(state.mutex);
        if (state.now >= end) break;
        state.seen[sleeper] = state.moves;
      }
      co_await platform::sleepFor(std::chrono::milliseconds(1));
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Jobs the test ends: each run waits until the test finishes it, or ends as stopped when its token is.
class ScriptedJobs {
 public:
  struct Run {
    FrameIndexJobRequest request;
    std::shared_ptr<FrameIndexStopToken> token;
    std::function<void(double)> progress;
    std::optional<FrameIndexJobOutcome> finish;
    bool ended = false;
  };

  // When set, a job ends at once with this outcome.
  std::optional<FrameIndexJobOutcome> immediately;
  // A stopped job ends as stopped with its token's reason (else it waits to be finished).
  bool endOnStop = true;

  asio::awaitable<FrameIndexJobOutcome> run(FrameIndexJobRequest request, std::shared_ptr<FrameIndexStopToken> token,
                                            std::function<void(double)> progress) {
    auto run = std::make_shared<Run>(Run{request, token, progress, std::nullopt, false});
    {
      std::lock_guard lock(mutex_);
      runs_.push_back(run);
      if (immediately) run->finish = immediately;
    }
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (run->finish) break;
        if (endOnStop && token->isStopped()) run->finish = FrameIndexJobOutcome::stopped(*token->reason());
      }
      co_await platform::sleepFor(std::chrono::milliseconds(1));
    }
    std::lock_guard lock(mutex_);
    run->ended = true;
    co_return *run->finish;
  }
  std::vector<std::shared_ptr<Run>> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  std::size_t count() const { return runs().size(); }
  std::shared_ptr<Run> last() const {
    auto r = runs();
    return r.empty() ? nullptr : r.back();
  }
  void finish(const std::shared_ptr<Run>& run, FrameIndexJobOutcome outcome) {
    std::lock_guard lock(mutex_);
    run->finish = outcome;
  }
  bool ended(const std::shared_ptr<Run>& run) const {
    std::lock_guard lock(mutex_);
    return run->ended;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Run>> runs_;
};

class EventRecorder {
 public:
  void add(const FrameSearchEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::vector<FrameSearchEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  std::vector<FrameIndexStatus> statuses(std::int64_t id) const {
    std::vector<FrameIndexStatus> out;
    for (const auto& e : events())
      if (e.kind == FrameSearchEvent::Kind::statusChanged && e.recordingId == id) out.push_back(e.status);
    return out;
  }
  std::optional<FrameIndexStatus> lastStatus(std::int64_t id) const {
    auto s = statuses(id);
    if (s.empty()) return std::nullopt;
    return s.back();
  }
  std::vector<FrameSearchEvent::Kind> kinds() const {
    std::vector<FrameSearchEvent::Kind> out;
    for (const auto& e : events()) out.push_back(e.kind);
    return out;
  }
  std::size_t count(FrameSearchEvent::Kind kind) const {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.kind == kind;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<FrameSearchEvent> events_;
};

class FrameIndexSchedulerTest : public ::testing::Test {
 public:
  FrameIndexSchedulerTest() {
    database = std::make_shared<db::DatabaseManager>(folder.path() / "murmory.db");
    std::filesystem::create_directories(recordings());
  }
  ~FrameIndexSchedulerTest() override {
    if (scheduler) call(scheduler->shutdown());
    // Jobs still running refer to this fixture: they end on their stopped tokens.
    for (const auto& run : jobs.runs()) {
      if (!run->token->isStopped()) jobs.finish(run, FrameIndexJobOutcome::restartNeeded());
      ::murmory::testing::eventually([&] { return jobs.ended(run); });
    }
    ::murmory::testing::eventually([&] { return scheduler.use_count() <= 1; });
    EXPECT_TRUE(::murmory::testing::eventually([&] { return clock.noSleepGoesOn(); }));
  }

  std::filesystem::path recordings() const { return folder.path() / "Recordings"; }

  std::shared_ptr<FrameIndexScheduler> make() {
    FrameIndexSchedulerDependencies d;
    d.database = database;
    d.configuration = configuration;
    d.inspector = inspector;
    d.embedders = provider;
    d.now = [clock = clock] { return clock.now(); };
    d.sleep = [clock = clock](double s) { return clock.sleep(s); };
    d.runJob = [this](FrameIndexJobRequest r, std::shared_ptr<FrameIndexStopToken> t, std::function<void(double)> p) {
      return jobs.run(std::move(r), std::move(t), std::move(p));
    };
    d.emit = [this](const FrameSearchEvent& e) { events.add(e); };
    d.recordingsFolder = recordings();
    scheduler = FrameIndexScheduler::make(std::move(d));
    return scheduler;
  }

  // A recording `ageSeconds` old whose video is local (or as `video` says).
  std::int64_t add(double ageSeconds = 3600, std::optional<VideoFileState> video = ScriptedInspector::local()) {
    const auto audio = recordings() / ("call" + std::to_string(++counter_) + ".mov");
    const auto date = clock.now() - std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(ageSeconds));
    const auto id = database->saveRecording("Call", date, 600, audio, 5, std::nullopt, std::nullopt, std::nullopt, false);
    if (video) inspector->set(platform::recordingVideoFile(audio), *video);
    return id;
  }
  std::filesystem::path videoOf(std::int64_t id) { return platform::recordingVideoFile(database->getRecording(id).fileURL); }
  void setVideo(std::int64_t id, VideoFileState state) { inspector->set(videoOf(id), state); }

  template <class T>
  T call(asio::awaitable<T> operation) {
    std::optional<T> result;
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { result = co_await std::move(operation); },
                                  std::chrono::seconds(30));
    return *result;
  }
  void call(asio::awaitable<void> operation) {
    ::murmory::testing::runOnMain([&]() -> asio::awaitable<void> { co_await std::move(operation); }, std::chrono::seconds(30));
  }
  void enqueue(std::int64_t id, FrameIndexOrigin origin = FrameIndexOrigin::newRecording, bool reset = false,
               bool download = false, FrameIndexJobKind kind = FrameIndexJobKind::full) {
    call(scheduler->enqueue(id, origin, kind, reset, download));
  }
  FrameIndexScheduler::Snapshot snapshot() { return call(scheduler->snapshot()); }
  std::vector<FrameIndexScheduler::Entry> queued() { return call(scheduler->queuedEntries()); }
  bool idle() {
    auto s = snapshot();
    return !s.runningRecording && s.queued == 0;
  }
  // Until `n` jobs have started.
  bool started(std::size_t n) { return ::murmory::testing::eventually([&] { return jobs.count() >= n; }); }
  std::size_t lines(const std::string& start) { return logs.countStartingWith("FrameSearch", start); }
  // Ends `run` and waits until its outcome is settled: the scheduler reports the recording after the
  // job's end.
  void settleJob(std::shared_ptr<ScriptedJobs::Run> run, FrameIndexJobOutcome outcome) {
    const auto id = run->request.recordingId;
    const auto before = events.events().size();
    jobs.finish(run, outcome);
    ASSERT_TRUE(::murmory::testing::eventually([&] {
      const auto all = events.events();
      bool ended = false;
      for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].kind == FrameSearchEvent::Kind::jobEnded && all[i].recordingId == id) ended = true;
        if (ended && all[i].kind == FrameSearchEvent::Kind::statusChanged && all[i].recordingId == id) return true;
      }
      return false;
    }));
  }

  ::murmory::testing::LogCapture logs;
  ::murmory::testing::TempFolder folder;
  std::shared_ptr<db::DatabaseManager> database;
  FrameIndexingConfiguration configuration = FrameIndexingConfiguration::standard;
  std::shared_ptr<ScriptedInspector> inspector = [] {
    auto i = std::make_shared<ScriptedInspector>();
    i->setAll(ScriptedInspector::missing());
    return i;
  }();
  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>();
  ManualWallClock clock;
  ScriptedJobs jobs;
  EventRecorder events;
  std::shared_ptr<FrameIndexScheduler> scheduler;

 private:
  int counter_ = 0;
};

}  // namespace murmory::ai::testing
