#pragma once
// speexdsp's adaptive echo canceller (the multidelay block frequency-domain filter) and, after it,
// its residual echo suppressor: a microphone frame goes in with the frame of the reference that
// its echo comes from, and the microphone comes out with what the filter learnt of the reference
// taken out. The filter learns from every frame and keeps learning; nothing resets it.
//
// The suppressor works on overlapping windows and gives each frame out one frame late
// (`latencySamples()`): the output of a call is the input of the call before. It only acts on
// what the filter predicts as echo: the noise suppression it is built into is held at 0 dB, its
// gain control and voice detection are off.
//
// One object is one filter: not safe to share between threads without external synchronization.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace murmory::platform {

class EchoCanceller {
 public:
  // `frameSamples`: the samples of every frame processed; `filterSamples`: how long an echo path
  // (the delay the reference is fed ahead by, plus the room's tail) the filter learns. Throws
  // std::invalid_argument unless all three are positive (the filter at least one frame long).
  EchoCanceller(std::int64_t frameSamples, std::int64_t filterSamples, std::int64_t sampleRate, bool suppressResidual);
  ~EchoCanceller();
  EchoCanceller(EchoCanceller&&) noexcept;
  EchoCanceller& operator=(EchoCanceller&&) noexcept;
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // One frame: `microphone` and `reference` (what the speakers played, fed so that its echo
  // follows it within the filter's length) and `out`, each exactly `frameSamples()` long (else
  // std::invalid_argument; also on a moved-from object). `out` may be `microphone` itself.
  void process(std::span<const std::int16_t> microphone, std::span<const std::int16_t> reference,
               std::span<std::int16_t> out);

  std::size_t frameSamples() const noexcept;
  // How many samples late a microphone sample comes out of `process`: a frame with the residual
  // suppressor, none without.
  std::size_t latencySamples() const noexcept;
  // What the filter has learnt so far: the echo path's response to the reference, one value per
  // sample of the filter (speexdsp's own scale). Empty on a moved-from object.
  std::vector<std::int32_t> impulseResponse() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace murmory::platform
