#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Runtime/SpeechToolkit.h"
#include "PlatformRuntime/SpeechAudio.h"
#include "PlatformRuntime/TinyModels.h"

namespace murmory::platform {
namespace {

using testing::fliteSpeech;
using testing::testFolder;
using testing::tinyModel;

constexpr int rate = SpeechToolkit::sampleRate;

std::filesystem::path sileroModel() { return MURMORY_SILERO_VAD_MODEL; }

using Path = std::optional<std::filesystem::path>;
SpeechToolkitModels models(Path segmentation, Path embedding, Path voiceActivity) {
  SpeechToolkitModels m;
  m.segmentation = std::move(segmentation);
  m.embedding = std::move(embedding);
  m.voiceActivity = std::move(voiceActivity);
  return m;
}

// Two seconds of silence, a sentence, three seconds of silence, another sentence, one second of silence.
struct Conversation {
  std::vector<float> samples;
  std::vector<SpeechSpan> spoken;  // where speech was put
};

const Conversation& conversation() {
  static const Conversation c = [] {
    Conversation c;
    auto silence = [&](double seconds) { c.samples.insert(c.samples.end(), static_cast<std::size_t>(seconds * rate), 0.0f); };
    auto say = [&](const char* name, const char* text) {
      const auto speech = decodeAudioFile(fliteSpeech(name, text));
      const double start = static_cast<double>(c.samples.size()) / rate;
      c.samples.insert(c.samples.end(), speech.begin(), speech.end());
      c.spoken.push_back({start, static_cast<double>(c.samples.size()) / rate});
    };
    silence(2);
    say("first", "Good morning everyone, thank you for joining the weekly planning meeting.");
    silence(3);
    say("second", "Let us start with the action items from last week and the open questions.");
    silence(1);
    return c;
  }();
  return c;
}

TEST(SpeechToolkit, LinksThePinnedSherpaOnnxRelease) {
  EXPECT_EQ(sherpaOnnxVersion(), "1.13.4");
  EXPECT_TRUE(speechToolkitAvailable());
}

TEST(SpeechToolkit, SileroVadFindsEachSentenceAndNothingInTheSilence) {
  auto toolkit = loadSherpaSpeechToolkit(models({}, {}, sileroModel()));
  const auto& c = conversation();
  const auto spans = toolkit->detectSpeech(c.samples);
  ASSERT_FALSE(spans.empty());
  // Every detected span lies within (or just around) a spoken sentence...
  for (const auto& s : spans) {
    EXPECT_LT(s.start, s.end);
    const bool inside = std::any_of(c.spoken.begin(), c.spoken.end(), [&](const SpeechSpan& spoken) {
      return s.start >= spoken.start - 0.3 && s.end <= spoken.end + 0.6;
    });
    EXPECT_TRUE(inside) << s.start << "-" << s.end;
  }
  // ...and each sentence is mostly covered.
  for (const auto& spoken : c.spoken) {
    double covered = 0;
    for (const auto& s : spans) covered += std::max(0.0, std::min(s.end, spoken.end) - std::max(s.start, spoken.start));
    EXPECT_GT(covered, 0.8 * (spoken.end - spoken.start));
  }
  EXPECT_TRUE(toolkit->detectSpeech(std::vector<float>(rate * 2, 0.0f)).empty());
}

TEST(SpeechToolkit, DiarizesWithThresholdOrExactSpeakerCount) {
  auto toolkit = loadSherpaSpeechToolkit(models(tinyModel("tiny-segmentation.onnx"), tinyModel("tiny-embedding.onnx"), {}));
  const auto& c = conversation();
  const double duration = static_cast<double>(c.samples.size()) / rate;
  std::vector<double> progress;
  const auto byThreshold = toolkit->diarize(c.samples, {}, [&](double f) { progress.push_back(f); });
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  for (std::size_t i = 0; i < byThreshold.size(); ++i) {
    EXPECT_LE(byThreshold[i].start, byThreshold[i].end);
    EXPECT_LE(byThreshold[i].end, duration + 0.5);
    if (i > 0) {
      EXPECT_GE(byThreshold[i].start, byThreshold[i - 1].start);
    }
  }
  DiarizationOptions two;
  two.speakerCount = 2;
  const auto exact = toolkit->diarize(c.samples, two);
  std::set<int> speakers;
  for (const auto& s : exact) speakers.insert(s.speaker);
  EXPECT_LE(speakers.size(), 2u);

  // A cancel during a run drops its result.
  std::stop_source source;
  try {
    toolkit->diarize(c.samples, {}, [&](double) { source.request_stop(); }, source.get_token());
    ADD_FAILURE() << "a cancelled diarization returned a result";
  } catch (const SpeechToolkitError& e) {
    EXPECT_EQ(e.code(), SpeechToolkitErrorCode::cancelled);
  }
}

TEST(SpeechToolkit, EmbedsASpanOnlyOnceTheExtractorIsReady) {
  auto toolkit = loadSherpaSpeechToolkit(models({}, tinyModel("tiny-embedding.onnx"), {}));
  EXPECT_EQ(toolkit->embeddingDimension(), 16);
  const auto& c = conversation();
  const auto& spoken = c.spoken.front();
  const auto span = std::span(c.samples).subspan(static_cast<std::size_t>(spoken.start * rate),
                                                 static_cast<std::size_t>((spoken.end - spoken.start) * rate));
  const auto v = toolkit->embedding(span);
  ASSERT_EQ(v.size(), 16u);
  for (float x : v) EXPECT_TRUE(std::isfinite(x));
  EXPECT_EQ(toolkit->embedding(span), v);
  // An empty span never has the frames the extractor needs.
  try {
    toolkit->embedding(span.subspan(0, 0));
    ADD_FAILURE() << "an empty span gave an embedding";
  } catch (const SpeechToolkitError& e) {
    EXPECT_EQ(e.code(), SpeechToolkitErrorCode::spanNotReady);
  }
}

TEST(SpeechToolkit, RefusesBadSamplesAndMissingModels) {
  auto toolkit = loadSherpaSpeechToolkit(models({}, tinyModel("tiny-embedding.onnx"), {}));
  std::vector<float> samples(rate, 0.1f);
  samples[10] = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::function<void()> call;
    SpeechToolkitErrorCode expected;
  };
  const std::vector<Case> cases = {
      {[&] { toolkit->embedding(samples); }, SpeechToolkitErrorCode::invalidAudio},
      {[&] { toolkit->diarize(std::vector<float>(rate, 0.0f)); }, SpeechToolkitErrorCode::modelMissing},
      {[&] { toolkit->detectSpeech(std::vector<float>(rate, 0.0f)); }, SpeechToolkitErrorCode::modelMissing},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE();
    } catch (const SpeechToolkitError& e) {
      EXPECT_EQ(e.code(), c.expected);
    }
  }
}

// Models the runtime would end the process over (a missing metadata key, a graph that is not ONNX)
// are refused before it sees them; each load runs in a child process so an exit fails the case.
TEST(SpeechToolkit, ModelsWithoutTheirMetadataAreRefusedBeforeTheRuntimeSeesThem) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto garbage = testFolder() / "garbage.onnx";
  std::ofstream(garbage) << "this is not a protobuf \xFF\xFF\xFF\xFF";
  struct Case {
    const char* name;
    SpeechToolkitModels toolkitModels;
    SpeechToolkitErrorCode expected;
  };
  const std::vector<Case> cases = {
      // The segmentation graph as the embedding model: no "framework", "output_dim".
      {"segmentationAsEmbedding", models({}, tinyModel("tiny-segmentation.onnx"), {}), SpeechToolkitErrorCode::invalidModelFile},
      {"embeddingAsSegmentation", models(tinyModel("tiny-embedding.onnx"), tinyModel("tiny-embedding.onnx"), {}),
       SpeechToolkitErrorCode::invalidModelFile},
      {"sileroAsEmbedding", models({}, sileroModel(), {}), SpeechToolkitErrorCode::invalidModelFile},
      {"garbageVad", models({}, {}, garbage), SpeechToolkitErrorCode::invalidModelFile},
      {"missingFile", models({}, testFolder() / "absent.onnx", {}), SpeechToolkitErrorCode::fileUnreadable},
      {"segmentationAlone", models(tinyModel("tiny-segmentation.onnx"), {}, {}), SpeechToolkitErrorCode::modelMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          int status = 3;
          try {
            loadSherpaSpeechToolkit(c.toolkitModels);
            status = 2;
          } catch (const SpeechToolkitError& e) {
            status = e.code() == c.expected ? 0 : 1;
          }
          std::_Exit(status);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace murmory::platform

namespace murmory::platform {
namespace {

// Very short and silent audio reaches the runtime's edge cases (less than one window or frame);
// each call runs in a child process so a crash fails the case.
TEST(SpeechToolkit, ShortAndSilentAudioGivesAnAnswerOrAnError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t n : {std::size_t{1}, std::size_t{100}, std::size_t{400}, std::size_t{rate}}) {
    EXPECT_EXIT(
        {
          auto toolkit = loadSherpaSpeechToolkit(
              models(tinyModel("tiny-segmentation.onnx"), tinyModel("tiny-embedding.onnx"), sileroModel()));
          const std::vector<float> silence(n, 0.0f);
          try {
            toolkit->diarize(silence);
          } catch (const SpeechToolkitError&) {
          }
          try {
            toolkit->embedding(silence);
          } catch (const SpeechToolkitError&) {
          }
          toolkit->detectSpeech(silence);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << n << " samples";
  }
}

}  // namespace
}  // namespace murmory::platform
