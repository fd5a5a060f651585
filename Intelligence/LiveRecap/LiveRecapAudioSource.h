#pragma once
// How the live recap gets audio: the application implements it over its capture engine. Both
// calls may be awaited from any executor.
#include <asio.hpp>

#include <functional>
#include <optional>

#include "Intelligence/LiveRecap/LiveRecapBuffer.h"
#include "Platform/AudioCapture.h"
#include "Platform/TimeUtil.h"

namespace murmory::ai {

class LiveRecapAudioSource {
 public:
  virtual ~LiveRecapAudioSource() = default;
  // Called on the source's own threads with one captured buffer of a track (interleaved float).
  using Sink = std::function<void(LiveRecapTrack, const platform::AudioPcmBuffer&)>;
  // The wall-clock moment the running recording's live audio began; none when no recording runs.
  virtual asio::awaitable<std::optional<platform::Date>> recordingStart() = 0;
  // Installs the sink for both tracks (replacing an earlier one), or stops delivery with an empty one.
  virtual asio::awaitable<void> setSink(Sink sink) = 0;
};

}  // namespace murmory::ai
