#pragma once
// The live-audio callback that capture hands every buffer the audio writer accepted.
#include <functional>

#include "Sonvelt/MediaBuffers.h"

namespace murmory::sonvelt {

enum class LiveAudioTrack { microphone, system };

// Immutable holder of the callback; shared so a caller can take it under a lock and call it
// after releasing the lock. Callable from any thread.
struct LiveSinkBox {
  std::function<void(LiveAudioTrack, const AudioSampleBuffer&)> call;
};

}  // namespace murmory::sonvelt
