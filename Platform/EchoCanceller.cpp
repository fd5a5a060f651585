#include "Platform/EchoCanceller.h"

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <vector>

namespace murmory::platform {

namespace {

// How far the suppressor may pull down what the filter still predicts as echo while the far end
// talks alone, and while the near end talks over it: not at all then. speexdsp's -15 dB there
// took up to 2 dB off a user talking 12 dB under the echo (1 dB off one as loud as it) and bought less
// than half a dB of echo removed; at 0 dB the user keeps their level within the filter's own
// half dB, and the echo alone is still pulled down its full 40 dB.
constexpr int echoSuppressDB = -40;
constexpr int echoSuppressActiveDB = 0;

// speexdsp takes its sizes as int; a frame or a filter anywhere near that is a mistake.
constexpr std::int64_t largestSize = std::int64_t{1} << 24;

}  // namespace

struct EchoCanceller::State {
  SpeexEchoState* echo = nullptr;
  SpeexPreprocessState* preprocess = nullptr;
  std::size_t frame = 0;
  std::vector<std::int16_t> cancelled;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (preprocess) speex_preprocess_state_destroy(preprocess);
    if (echo) speex_echo_state_destroy(echo);
  }
};

EchoCanceller::EchoCanceller(std::int64_t frameSamples, std::int64_t filterSamples, std::int64_t sampleRate,
                             bool suppressResidual) {
  if (frameSamples <= 0 || frameSamples > largestSize)
    throw std::invalid_argument("The echo canceller's frame must be a positive number of samples.");
  if (filterSamples < frameSamples || filterSamples > largestSize)
    throw std::invalid_argument("The echo canceller's filter must be at least one frame long.");
  if (sampleRate <= 0 || sampleRate > largestSize)
    throw std::invalid_argument("The echo canceller's sample rate must be positive.");
  auto state = std::make_unique<State>();
  state->frame = static_cast<std::size_t>(frameSamples);
  state->echo = speex_echo_state_init(static_cast<int>(frameSamples), static_cast<int>(filterSamples));
  if (!state->echo) throw std::bad_alloc();
  spx_int32_t rate = static_cast<spx_int32_t>(sampleRate);
  speex_echo_ctl(state->echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
  if (suppressResidual) {
    state->preprocess = speex_preprocess_state_init(static_cast<int>(frameSamples), static_cast<int>(sampleRate));
    if (!state->preprocess) throw std::bad_alloc();
    // The residual suppressor is part of the noise suppressor: with denoising off speexdsp applies
    // no gain at all. Denoising stays on with a floor of 0 dB, so only the predicted echo is
    // pulled down and the room's noise passes as it came. Voice detection is off from the start
    // (and setting it prints a warning).
    spx_int32_t on = 1, off = 0, noiseSuppress = 0;
    spx_int32_t suppress = echoSuppressDB, suppressActive = echoSuppressActiveDB;
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &noiseSuppress);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS, &suppress);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_ECHO_SUPPRESS_ACTIVE, &suppressActive);
    speex_preprocess_ctl(state->preprocess, SPEEX_PREPROCESS_SET_ECHO_STATE, state->echo);
  }
  state->cancelled.resize(state->frame);
  state_ = std::move(state);
}

EchoCanceller::~EchoCanceller() = default;
EchoCanceller::EchoCanceller(EchoCanceller&&) noexcept = default;
EchoCanceller& EchoCanceller::operator=(EchoCanceller&&) noexcept = default;

void EchoCanceller::process(std::span<const std::int16_t> microphone, std::span<const std::int16_t> reference,
                            std::span<std::int16_t> out) {
  if (!state_) throw std::invalid_argument("The echo canceller was moved from.");
  const std::size_t frame = state_->frame;
  if (microphone.size() != frame || reference.size() != frame || out.size() != frame)
    throw std::invalid_argument("The echo canceller takes exactly one frame of each signal.");
  // speexdsp reads its inputs while it writes its output: `out` may alias `microphone`, so the
  // filter writes to a buffer of its own.
  speex_echo_cancellation(state_->echo, microphone.data(), reference.data(), state_->cancelled.data());
  if (state_->preprocess) speex_preprocess_run(state_->preprocess, state_->cancelled.data());
  std::copy(state_->cancelled.begin(), state_->cancelled.end(), out.begin());
}

std::vector<std::int32_t> EchoCanceller::impulseResponse() const {
  if (!state_) return {};
  spx_int32_t size = 0;
  speex_echo_ctl(state_->echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE_SIZE, &size);
  std::vector<spx_int32_t> response(static_cast<std::size_t>(std::max<spx_int32_t>(size, 0)));
  if (!response.empty()) speex_echo_ctl(state_->echo, SPEEX_ECHO_GET_IMPULSE_RESPONSE, response.data());
  return std::vector<std::int32_t>(response.begin(), response.end());
}

std::size_t EchoCanceller::frameSamples() const noexcept { return state_ ? state_->frame : 0; }

std::size_t EchoCanceller::latencySamples() const noexcept {
  return state_ && state_->preprocess ? state_->frame : 0;
}

}  // namespace murmory::platform
