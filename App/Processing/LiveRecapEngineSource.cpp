#include "App/Processing/LiveRecapEngineSource.h"

#include "Platform/Concurrency.h"
#include "Platform/Logger.h"

namespace murmory::app {

const LiveRecapEngineSource::Configuration LiveRecapEngineSource::Configuration::standard{};

struct LiveRecapEngineSource::Ring {
  explicit Ring(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}
  const std::size_t capacity;
  std::mutex mutex;
  std::condition_variable_any ready;
  std::deque<std::pair<LiveRecapTrack, sonvelt::AudioSampleBuffer>> buffers;
  std::uint64_t dropped = 0;

  // The capture thread's only work: a short lock, never a wait.
  void push(LiveRecapTrack track, const sonvelt::AudioSampleBuffer& buffer) {
    {
      std::lock_guard lock(mutex);
      if (buffers.size() >= capacity) {
        buffers.pop_front();
        ++dropped;
      }
      buffers.emplace_back(track, buffer);
    }
    ready.notify_one();
  }
};

LiveRecapEngineSource::LiveRecapEngineSource(std::shared_ptr<sonvelt::AudioCaptureEngine> engine,
                                             Configuration configuration)
    : engine_(std::move(engine)), configuration_(configuration), ring_(std::make_shared<Ring>(configuration.ringCapacity)) {}

LiveRecapEngineSource::~LiveRecapEngineSource() {
  engine_->setLiveAudioSink(nullptr);
  stopDelivery();
}

LiveRecapTrack LiveRecapEngineSource::track(sonvelt::LiveAudioTrack track) {
  return track == sonvelt::LiveAudioTrack::microphone ? LiveRecapTrack::you : LiveRecapTrack::remote;
}

std::uint64_t LiveRecapEngineSource::droppedBuffers() const {
  std::lock_guard lock(ring_->mutex);
  return ring_->dropped;
}

asio::awaitable<std::optional<platform::Date>> LiveRecapEngineSource::recordingStart() {
  auto read = [this] { return engine_->liveAudioOrigin(); };
  co_return co_await platform::offload(std::move(read));
}

void LiveRecapEngineSource::stopDelivery() {
  std::jthread old;
  {
    std::lock_guard lock(deliveryMutex_);
    old = std::move(delivery_);
  }
  if (old.joinable()) {
    old.request_stop();
    old.join();  // waits for a sink call in progress
  }
  std::lock_guard lock(ring_->mutex);
  ring_->buffers.clear();
}

asio::awaitable<void> LiveRecapEngineSource::setSink(Sink sink) {
  // Blocking parts (the engine's lock, joining a sink that is busy) run off the caller's loop.
  auto install = [this, sink = std::move(sink)]() mutable {
    engine_->setLiveAudioSink(nullptr);
    stopDelivery();
    if (!sink) return;
    auto ring = ring_;
    {
      std::lock_guard lock(deliveryMutex_);
      delivery_ = std::jthread([ring, sink = std::move(sink)](std::stop_token stop) {
        for (;;) {
          std::pair<LiveRecapTrack, sonvelt::AudioSampleBuffer> next;
          {
            std::unique_lock lock(ring->mutex);
            if (!ring->ready.wait(lock, stop, [&] { return !ring->buffers.empty(); })) return;
            next = std::move(ring->buffers.front());
            ring->buffers.pop_front();
          }
          // The ring's copy is handed on as the recap's PCM value, moved, not copied again.
          platform::AudioPcmBuffer pcm;
          pcm.sampleRate = next.second.format.sampleRate;
          pcm.channels = next.second.format.channels;
          pcm.hostTimeNanoseconds = next.second.presentationTime.isValid() ? next.second.presentationTime.convertScale(1'000'000'000).value : 0;
          pcm.samples = std::move(next.second.samples);
          try {
            sink(next.first, pcm);
          } catch (...) {
            // A failing recap must not end delivery of the next buffers.
            static const platform::Logger log("LiveRecap");
            log.error("The live recap refused a buffer: {}", platform::failure(std::current_exception()));
          }
        }
      });
    }
    engine_->setLiveAudioSink([ring](sonvelt::LiveAudioTrack t, const sonvelt::AudioSampleBuffer& buffer) {
      ring->push(track(t), buffer);
    });
  };
  co_await platform::offload(std::move(install));
}

}  // namespace murmory::app
