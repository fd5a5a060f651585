#pragma once
// Stand-ins for the live recap session's dependencies: an audio source that records its sink
// changes, a transcriber whose event streams the test feeds, a generator that answers as scripted
// (or when released), and a clock the test moves. All used on the main loop unless noted.
#include <asio.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Intelligence/LiveRecap/LiveRecapSession.h"
#include "Platform/EventChannel.h"
#include "Platform/FakePowerState.h"

namespace murmory::testing {

class FakeLiveRecapAudioSource final : public ai::LiveRecapAudioSource {
 public:
  std::optional<platform::Date> start;
  std::vector<bool> sinkChanges;  // true: installed, false: removed

  asio::awaitable<std::optional<platform::Date>> recordingStart() override { co_return start; }
  asio::awaitable<void> setSink(Sink sink) override {
    std::lock_guard lock(mutex_);
    sinkChanges.push_back(static_cast<bool>(sink));
    sink_ = std::move(sink);
    co_return;
  }
  // Any thread: hands a buffer to the installed sink, if any.
  bool deliver(ai::LiveRecapTrack track, const platform::AudioPcmBuffer& buffer) {
    Sink sink;
    {
      std::lock_guard lock(mutex_);
      sink = sink_;
    }
    if (!sink) return false;
    sink(track, buffer);
    return true;
  }
  bool hasSink() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(sink_);
  }

 private:
  mutable std::mutex mutex_;
  Sink sink_;
};

class FakeLiveTranscriber final : public ai::LiveSpeechTranscribing {
 public:
  std::optional<ai::LiveRecapState::UnavailableReason> answer;
  // The streams opened, per track, newest last.
  std::map<ai::LiveRecapTrack, std::vector<std::shared_ptr<platform::EventChannel<ai::LiveTranscriptEvent>>>> opened;

  asio::awaitable<std::optional<ai::LiveRecapState::UnavailableReason>> availability() override { co_return answer; }
  std::unique_ptr<ai::LiveTranscriptStream> events(ai::LiveRecapTrack track, std::shared_ptr<ai::LiveChunkStream> chunks) override {
    auto channel = std::make_shared<platform::EventChannel<ai::LiveTranscriptEvent>>();
    opened[track].push_back(channel);
    chunksOf[track] = std::move(chunks);
    return std::make_unique<ai::LiveTranscriptStream>(channel, std::jthread());
  }
  void send(ai::LiveTranscriptEvent event, ai::LiveRecapTrack track) { opened.at(track).back()->send(std::move(event)); }
  std::map<ai::LiveRecapTrack, std::shared_ptr<ai::LiveChunkStream>> chunksOf;
};

class FakeLiveRecapGenerator final : public ai::LiveRecapGenerating {
 public:
  using Outcome = ai::LiveRecapGenerationOutcome;
  struct Call {
    std::vector<ai::LiveRecapLine> lines;
    std::int64_t windowMinutes;
  };
  std::optional<ai::LiveRecapState::UnavailableReason> answer;
  std::deque<Outcome> script;  // answered at once, in order; when empty, a call waits for release()
  std::vector<Call> calls;
  int resets = 0;

  asio::awaitable<std::optional<ai::LiveRecapState::UnavailableReason>> unavailableReason() override { co_return answer; }
  asio::awaitable<Outcome> refresh(std::vector<ai::LiveRecapLine> lines, std::int64_t windowMinutes) override {
    calls.push_back({lines, windowMinutes});
    if (!script.empty()) {
      auto outcome = script.front();
      script.pop_front();
      co_return outcome;
    }
    ++waiting;
    auto released = co_await releases_.receive();
    --waiting;
    co_return released.value_or(Outcome::failed());
  }
  asio::awaitable<void> reset() override {
    ++resets;
    co_return;
  }
  void release(Outcome outcome) { releases_.send(std::move(outcome)); }
  int waiting = 0;

 private:
  platform::EventChannel<Outcome> releases_;
};

// Wall and steady time the test moves; callable from any thread.
class FakeLiveRecapClock {
 public:
  platform::Date wall() const {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  std::chrono::steady_clock::time_point steady() const {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    wall_ += std::chrono::duration_cast<platform::Date::duration>(d);
    steady_ += d;
  }
  // The wall clock alone steps (a time sync, a resume).
  void stepWall(double seconds) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<platform::Date::duration>(std::chrono::duration<double>(seconds));
  }

 private:
  mutable std::mutex mutex_;
  platform::Date wall_ = platform::Date(std::chrono::seconds(1'800'000'000));
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
};

// A session on fakes, with a configuration whose background timers never fire by themselves.
struct LiveRecapSessionFixture {
  std::shared_ptr<FakeLiveRecapAudioSource> source = std::make_shared<FakeLiveRecapAudioSource>();
  std::shared_ptr<FakeLiveTranscriber> transcriber = std::make_shared<FakeLiveTranscriber>();
  std::shared_ptr<FakeLiveRecapGenerator> generator = std::make_shared<FakeLiveRecapGenerator>();
  std::shared_ptr<FakeLiveRecapClock> clock = std::make_shared<FakeLiveRecapClock>();
  std::shared_ptr<platform::FakePowerState> power = std::make_shared<platform::FakePowerState>();
  std::shared_ptr<ai::LiveRecapPowerMonitor> monitor;  // the last one made
  std::vector<std::string> names{"Alex Kim"};

  static ai::LiveRecapConfiguration quietConfiguration() {
    auto c = ai::LiveRecapConfiguration::standard;
    c.refreshCheckSeconds = 3600;
    return c;
  }

  ai::LiveRecapSession::Dependencies dependencies(ai::LiveRecapConfiguration configuration = quietConfiguration()) {
    ai::LiveRecapSession::Dependencies d;
    d.audioSource = source;
    d.transcriber = transcriber;
    d.generator = generator;
    d.makePowerMonitor = [this] { return monitor = std::make_shared<ai::LiveRecapPowerMonitor>(power, std::chrono::hours(1)); };
    d.now = [clock = clock] { return clock->wall(); };
    d.steadyNow = [clock = clock] { return clock->steady(); };
    d.configuration = configuration;
    d.nameProvider = [this] { return names; };
    return d;
  }
};

}  // namespace murmory::testing
