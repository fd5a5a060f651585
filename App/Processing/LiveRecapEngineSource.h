#pragma once
// The live recap's audio: the capture engine's live buffers of the running recording, by speaker
// side. The capture thread only hands each buffer to a bounded ring; a thread of this source calls
// the recap's sink, so a slow recap never holds capture back. When the ring is full the oldest
// buffer is dropped, for the recap only (the recording has it), and counted.
#include <asio.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Intelligence/LiveRecap/LiveRecapAudioSource.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"

namespace murmory::app {

using ai::LiveRecapAudioSource;
using ai::LiveRecapTrack;

class LiveRecapEngineSource : public LiveRecapAudioSource {
 public:
  struct Configuration {
    std::size_t ringCapacity = 200;  // buffers (about 2 s of 10 ms buffers per track)
    static const Configuration standard;
  };

  explicit LiveRecapEngineSource(std::shared_ptr<sonvelt::AudioCaptureEngine> engine,
                                 Configuration configuration = Configuration::standard);
  ~LiveRecapEngineSource() override;

  asio::awaitable<std::optional<platform::Date>> recordingStart() override;
  asio::awaitable<void> setSink(Sink sink) override;

  // Buffers dropped because the recap fell behind, since creation.
  std::uint64_t droppedBuffers() const;

  static LiveRecapTrack track(sonvelt::LiveAudioTrack track);

 private:
  struct Ring;
  void stopDelivery();

  std::shared_ptr<sonvelt::AudioCaptureEngine> engine_;
  Configuration configuration_;
  std::shared_ptr<Ring> ring_;
  std::mutex deliveryMutex_;  // guards delivery_
  std::jthread delivery_;
};

}  // namespace murmory::app
