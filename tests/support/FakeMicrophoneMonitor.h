#pragma once
// A microphone monitor for detector tests: the test says who takes and releases the microphone,
// and events go out as the real monitor sends them (its first poll reports every holder).
#include <condition_variable>
#include <mutex>
#include <vector>

#include "App/MeetingDetector.h"
#include "Platform/EventChannel.h"

namespace murmory::testsupport {

using app::MicrophoneEvent;
using app::MicrophoneUsage;

// Who holds the microphone, changed by the test; events as the real monitor sends them.
class FakeMicrophoneMonitor : public app::MicrophoneMonitor {
 public:
  class Stream : public Events {
   public:
    asio::awaitable<std::optional<MicrophoneEvent>> next() override { return channel.receive(); }
    platform::EventChannel<MicrophoneEvent> channel;
  };

  std::shared_ptr<Events> eventStream() override {
    std::lock_guard lock(mutex_);
    stream_ = std::make_shared<Stream>();
    return stream_;
  }
  void startMonitoring() override {
    std::lock_guard lock(mutex_);
    // The first poll reports every current holder as activated.
    for (const auto& u : holders_) send({MicrophoneEvent::Kind::microphoneActivated, u});
  }
  void stopMonitoring() override {
    std::lock_guard lock(mutex_);
    if (stream_) stream_->channel.close();
  }
  std::vector<MicrophoneUsage> processesUsingMicrophone() override {
    std::unique_lock lock(mutex_);
    if (holdNextQuery_) {
      holdNextQuery_ = false;
      queryHeld_ = true;
      queryLetGo_.wait(lock, [&] { return !queryHeld_; });
    }
    return holders_;
  }

  // The next query waits (on its worker thread) until letQueryGo(), then answers the holders of
  // that moment: a race with whatever happens while the detector reads the microphone.
  void holdNextQuery() {
    std::lock_guard lock(mutex_);
    holdNextQuery_ = true;
  }
  bool queryIsHeld() {
    std::lock_guard lock(mutex_);
    return queryHeld_;
  }
  void letQueryGo() {
    {
      std::lock_guard lock(mutex_);
      queryHeld_ = false;
    }
    queryLetGo_.notify_all();
  }

  void hold(MicrophoneUsage usage, bool announce = true) {
    std::lock_guard lock(mutex_);
    holders_.push_back(usage);
    if (announce) send({MicrophoneEvent::Kind::microphoneActivated, usage});
  }
  void release(std::int32_t pid) {
    std::lock_guard lock(mutex_);
    for (auto it = holders_.begin(); it != holders_.end(); ++it) {
      if (it->pid == pid) {
        auto usage = *it;
        holders_.erase(it);
        send({MicrophoneEvent::Kind::microphoneDeactivated, usage});
        return;
      }
    }
  }

 private:
  void send(MicrophoneEvent event) {
    if (stream_) stream_->channel.send(std::move(event));
  }
  std::mutex mutex_;
  std::condition_variable queryLetGo_;
  bool holdNextQuery_ = false;
  bool queryHeld_ = false;
  std::vector<MicrophoneUsage> holders_;
  std::shared_ptr<Stream> stream_;
};

}  // namespace murmory::testsupport
