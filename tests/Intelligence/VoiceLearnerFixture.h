#pragma once
// A learner on a real database with a scripted track reader, its own loop thread, a private
// notification center and a switch the test sets.
#include <asio.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include "FakeVoiceTrack.h"
#include "Intelligence/VoiceProfiles/VoiceProfileLearner.h"
#include "VoiceDatabaseFixture.h"

namespace murmory::ai::testing {

class VoiceLearnerTest : public VoiceDatabaseTest {
 protected:
  void SetUp() override {
    VoiceDatabaseTest::SetUp();
    center = std::make_unique<platform::NotificationCenter>(context.get_executor());
    token = center->addObserver(std::string(VoiceProfileEvents::voiceProfilesDidChange),
                                [this](const platform::Notification&) { ++profileChanges; });
    loop = std::thread([this] { context.run(); });
    reader = std::make_shared<FakeVoiceTrackReader>();
    learner = makeLearner();
  }
  void TearDown() override {
    reader->release();
    // A job still running would resume on the loop after the fixture destroyed it.
    if (learner) drain();
    work.reset();
    context.stop();
    loop.join();
  }

  std::shared_ptr<VoiceProfileLearner> makeLearner() {
    VoiceProfileLearner::Dependencies d;
    d.database = database;
    d.reader = reader;
    d.isAllowed = [this] {
      if (allowedError) std::rethrow_exception(allowedError);
      return allowed.load();
    };
    d.userNames = [this] { return userNames; };
    d.center = center.get();
    return VoiceProfileLearner::make(context.get_executor(), d);
  }

  // Runs a coroutine on the loop and waits (bounded) for its result.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto future = asio::co_spawn(context, std::move(operation), asio::use_future);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "timed out";
      std::abort();
    }
    return future.get();
  }
  void drain() {
    run([](std::shared_ptr<VoiceProfileLearner> l) -> asio::awaitable<int> {
      co_await l->waitForQueuedJobs();
      co_return 0;
    }(learner));
  }
  // Every post made to the learner's strand before this call has run.
  void barrier() { asio::post(learner->strand(), asio::use_future).wait(); }
  // Waits for notifications already posted to be delivered. Two hops: a post made on the loop's
  // own thread joins the queue only when the handler that made it ends, so one post from here
  // could overtake it.
  void settle() {
    std::promise<void> done;
    asio::post(context, [&] { asio::post(context, [&] { done.set_value(); }); });
    done.get_future().wait();
  }

  std::filesystem::path pathOf(std::int64_t recordingId) { return database->getRecording(recordingId).fileURL; }

  // Every frame of one second on the call track: all speech is remote.
  static RosterSpeakerAssignment::TrackLevels callLevels(std::size_t seconds = 600) {
    return {std::vector<float>(seconds, -1000.0f), std::vector<float>(seconds, 0.0f), 1.0};
  }
  static RosterSpeakerAssignment::TrackLevels micLevels(std::size_t seconds = 600) {
    return {std::vector<float>(seconds, 0.0f), std::vector<float>(seconds, -1000.0f), 1.0};
  }
  static MeetingRosterTimeline danaRoster() {
    MeetingRosterTimeline t;
    t.platform = MeetingPlatform::zoom;
    t.participants = {{.name = "Robin Vale", .isSelf = true}, {.name = "Dana Reyes"}};
    t.speakingIntervals = {{"Dana Reyes", 0, 30}, {"Robin Vale", 40, 50}};
    return t;
  }

  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::thread loop;
  std::unique_ptr<platform::NotificationCenter> center;
  platform::ObserverToken token;
  std::atomic<int> profileChanges{0};
  std::atomic<bool> allowed{true};
  std::exception_ptr allowedError;  // what the switch's check throws, set before the call it fails
  std::vector<std::string> userNames{"Robin Vale"};
  std::shared_ptr<FakeVoiceTrackReader> reader;
  std::shared_ptr<VoiceProfileLearner> learner;
};

}  // namespace murmory::ai::testing
