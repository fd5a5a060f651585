#pragma once
// The buffers that flow from capture to the writers: the Linux stand-ins for sample buffers.
// Plain values; a buffer is owned by whoever holds it.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/TimeUtil.h"

namespace murmory::sonvelt {

// Interleaved 32-bit float PCM.
struct AudioFormat {
  double sampleRate = 0;  // frames per second
  int channels = 0;
  bool operator==(const AudioFormat&) const = default;
};

struct AudioSampleBuffer {
  AudioFormat format;
  // Presentation time of the first frame on the host clock (or on the recording's timeline once a
  // writer has retimed it).
  platform::MediaTime presentationTime;
  std::vector<float> samples;  // frameCount() * format.channels values

  std::int64_t frameCount() const {
    return format.channels > 0 ? static_cast<std::int64_t>(samples.size()) / format.channels : 0;
  }
  // frameCount / sampleRate, in the sample rate's timescale when it is integral.
  platform::MediaTime duration() const;
};

// One captured window frame, bi-planar 4:2:0 (NV12): a luma plane then an interleaved chroma plane.
struct VideoFrame {
  int width = 0;
  int height = 0;
  platform::MediaTime presentationTime;  // host clock
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // width*height*3/2 bytes; shared, never mutated
};

}  // namespace murmory::sonvelt
