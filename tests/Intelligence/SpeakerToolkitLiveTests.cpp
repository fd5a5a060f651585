// The diarization engine on the real speech toolkit: the runtimes tests' tiny random-weight
// segmentation and embedding models (they test the loading and running code, not answer quality)
// and the real Silero voice-activity weights.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "Intelligence/SpeakerDiarizationEngine.h"
#include "Intelligence/SpeakerTestWav.h"
#include "Intelligence/VoiceProfiles/PCM16WAVSampleSource.h"
#include "support/TempFolder.h"

using namespace murmory;
using Engine = ai::SpeakerDiarizationEngine;

namespace {

std::shared_ptr<platform::SpeechToolkit> realToolkit(const std::optional<std::filesystem::path>&) {
  platform::SpeechToolkitModels models;
  models.segmentation = std::filesystem::path(MURMORY_TINY_MODELS_DIR) / "tiny-segmentation.onnx";
  models.embedding = std::filesystem::path(MURMORY_TINY_MODELS_DIR) / "tiny-embedding.onnx";
  models.voiceActivity = MURMORY_SILERO_VAD_MODEL;
  return platform::loadSherpaSpeechToolkit(models);
}

// flite's speech as 16 kHz mono 16-bit samples.
std::vector<std::int16_t> spoken(const murmory::testing::TempFolder& folder, const std::string& text) {
  const auto raw = folder / "flite.wav", wav = folder / "speech.wav";
  const std::string say = "flite -voice kal16 -t \"" + text + "\" -o " + raw.string() + " && sox " + raw.string() +
                          " -r 16000 -c 1 -b 16 " + wav.string();
  if (std::system(say.c_str()) != 0) return {};
  const ai::PCM16WAVSampleSource source(wav);
  std::vector<float> samples(static_cast<std::size_t>(source.sampleCount()));
  source.copySamples(samples, 0, source.sampleCount());
  std::vector<std::int16_t> out;
  for (float s : samples) out.push_back(static_cast<std::int16_t>(std::lround(s * 32767)));
  return out;
}

}  // namespace

TEST(SpeakerToolkitLiveTest, DiarizesSpeechIntoSortedSegmentsWithUnitVoices) {
  murmory::testing::TempFolder folder;
  const auto speech = spoken(folder, "Good morning everyone. Let us review the budget for the next quarter and agree on the plan.");
  ASSERT_GT(speech.size(), 16000u);
  murmory::testing::writeFile(folder / "system.wav", murmory::testing::wavBytes(speech));
  Engine engine([] { return true; }, std::nullopt, realToolkit);
  const auto result = engine.diarizeTrack(folder / "system.wav");
  const double duration = static_cast<double>(speech.size()) / 16000.0;
  ASSERT_FALSE(result.segments.empty());
  EXPECT_FALSE(result.remoteVoices.empty());
  for (std::size_t i = 0; i < result.segments.size(); ++i) {
    const auto& segment = result.segments[i];
    EXPECT_GE(segment.start, 0.0);
    EXPECT_LE(segment.end, duration + 0.1);
    EXPECT_LE(segment.start, segment.end);
    EXPECT_GE(segment.speakerIndex(), 0);
    if (i > 0) {
      EXPECT_LE(result.segments[i - 1].start, segment.start);
    }
  }
  for (const auto& voice : result.remoteVoices) {
    float norm = 0;
    for (float v : voice.centroid) norm += v * v;
    EXPECT_NEAR(norm, 1.0f, 1e-4f);
  }
}

TEST(SpeakerToolkitLiveTest, FindsTheUsersUtterancesWithinThePadding) {
  murmory::testing::TempFolder folder;
  const auto utterance = spoken(folder, "I agree with that plan completely.");
  ASSERT_GT(utterance.size(), 8000u);
  // 12 s of silence with the utterance at 2 s and at 7 s.
  std::vector<std::int16_t> microphone(16000 * 12, 0);
  const std::vector<double> at{2.0, 7.0};
  for (double start : at)
    std::copy(utterance.begin(), utterance.end(), microphone.begin() + static_cast<std::ptrdiff_t>(start * 16000));
  murmory::testing::writeFile(folder / "mic.wav", murmory::testing::wavBytes(microphone));
  murmory::testing::writeFile(folder / "system.wav", murmory::testing::wavBytes(std::vector<std::int16_t>(16000 * 12, 0)));
  Engine engine([] { return true; }, std::nullopt, realToolkit);
  const auto result = engine.processDualTrack(folder / "mic.wav", folder / "system.wav");
  std::vector<Engine::DiarizationSegment> user;
  for (const auto& segment : result.segments)
    if (segment.isUser) user.push_back(segment);
  ASSERT_FALSE(user.empty());
  const double length = static_cast<double>(utterance.size()) / 16000.0;
  for (double start : at) {
    // The speech of the utterance (past flite's own lead-in) is covered by a user segment.
    const bool covered = std::any_of(user.begin(), user.end(), [&](const auto& s) {
      return s.start <= start + 0.3 && s.end >= start + length - 0.3;
    });
    std::string found;
    for (const auto& s : user) found += " " + std::to_string(s.start) + "-" + std::to_string(s.end);
    EXPECT_TRUE(covered) << start << " of " << length << " s; found" << found;
  }
  for (const auto& segment : user) {
    // Nothing far from the utterances: every segment lies within one of them, padding included.
    const bool near = std::any_of(at.begin(), at.end(), [&](double start) {
      return segment.start >= start - Engine::speechPadding - 0.05 && segment.end <= start + length + Engine::speechPadding + 0.05;
    });
    EXPECT_TRUE(near) << segment.start << "-" << segment.end;
  }
}
