#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Sonvelt/MicrophoneBufferConverter.h"
#include "Sonvelt/MicrophoneLevelControl.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

platform::AudioPcmBuffer tone(double rate, int channels, int frames, double frequency = 440, float amplitude = 0.5f,
                              std::int64_t time = 1'000'000) {
  platform::AudioPcmBuffer b;
  b.sampleRate = rate;
  b.channels = channels;
  b.hostTimeNanoseconds = time;
  for (int i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      b.samples.push_back(c == 0 ? amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * i / rate)) : 0.9f);
    }
  }
  return b;
}

TEST(MicrophoneBufferConverterTest, MonoAtTheTargetRatePassesUntouched) {
  MicrophoneBufferConverter converter(48000);
  auto in = tone(48000, 1, 480);
  const float* data = in.samples.data();
  auto out = converter.convertCaptureBuffer(std::move(in));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->samples.data(), data);  // moved, not copied
  EXPECT_EQ(converter.convertersCreated(), 0);
}

TEST(MicrophoneBufferConverterTest, StereoBecomesTheFirstChannelResampledWithItsTime) {
  MicrophoneBufferConverter converter(48000);
  EXPECT_EQ(MicrophoneBufferConverter::outputCapacity(512, 44100, 48000), 559);
  EXPECT_EQ(MicrophoneBufferConverter::outputCapacity(441, 44100, 48000), 482);
  std::int64_t total = 0;
  for (int i = 0; i < 20; ++i) {
    auto out = converter.convertCaptureBuffer(tone(44100, 2, 512, 440, 0.5f, 7'000'000));
    if (!out) continue;
    EXPECT_EQ(out->format.channels, 1);
    EXPECT_EQ(out->format.sampleRate, 48000);
    EXPECT_EQ(out->presentationTime, (platform::MediaTime{7'000'000, 1'000'000'000}));
    for (float s : out->samples) EXPECT_LT(std::fabs(s), 0.6f);  // the 0.9 second channel is not mixed in
    total += out->frameCount();
  }
  EXPECT_NEAR(static_cast<double>(total), 20 * 512 * 48000.0 / 44100.0, 200);
  EXPECT_EQ(converter.convertersCreated(), 1);
  converter.convertCaptureBuffer(tone(48000, 2, 480));
  converter.convertCaptureBuffer(tone(44100, 2, 441));
  EXPECT_EQ(converter.convertersCreated(), 3);  // one per change of format
  EXPECT_FALSE(converter.levelControl());
}

TEST(MicrophoneBufferConverterTest, ArraysGetLevelControlAndBadFormatsAreDropped) {
  MicrophoneBufferConverter converter(48000);
  ASSERT_TRUE(converter.convertCaptureBuffer(tone(48000, 4, 480, 440, 0.001f)));
  EXPECT_TRUE(converter.levelControl());
  platform::AudioPcmBuffer bad;
  bad.sampleRate = 0;
  bad.channels = 1;
  EXPECT_FALSE(converter.convertCaptureBuffer(std::move(bad)));
}

TEST(MicrophoneLevelControlTest, GainRaisesQuietSpeechOnlyAndLimitsPeaks) {
  struct Case {
    float speech;
    float gain;
  };
  for (auto c : {Case{0.001f, 15.848933f}, Case{0.04f, 1.0f}}) {
    MicrophoneLevelControl control(48000);
    std::vector<float> quiet(480, 0.0001f);
    control.process(quiet.data(), quiet.size());  // sets the noise floor
    std::vector<float> speech(480);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = (i % 2 ? 1 : -1) * c.speech;
    control.process(speech.data(), speech.size());
    EXPECT_NEAR(control.gain(), c.gain, 1e-3) << c.speech;
  }
  MicrophoneLevelControl control(48000);
  std::vector<float> first(480, 0.5f);
  control.process(first.data(), first.size());
  EXPECT_EQ(control.gain(), 1.0f);  // the first block sets the floor and is never speech
  MicrophoneLevelControl loud(48000);
  std::vector<float> floor(480, 0.0001f);
  loud.process(floor.data(), floor.size());
  std::vector<float> speech(480, 0.002f);
  loud.process(speech.data(), speech.size());
  std::vector<float> peak(480, 0.5f);
  loud.process(peak.data(), peak.size());
  for (float s : peak) EXPECT_LE(s, 1.0f);  // soft-limited, never beyond full scale
  EXPECT_GT(*std::max_element(peak.begin(), peak.end()), 0.9f);
}

}  // namespace
