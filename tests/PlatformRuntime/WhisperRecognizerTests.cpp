#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

#include "Platform/ComputeThreadBudget.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Runtime/WhisperRecognizer.h"
#include "Platform/Unicode.h"
#include "PlatformRuntime/SpeechAudio.h"
#include "PlatformRuntime/TeamPlacement.h"
#include "PlatformRuntime/TinyModels.h"
#include "support/Eventually.h"

namespace murmory::platform {
namespace {

using testing::fliteSpeech;
using testing::testFolder;
using testing::tinyModel;

// Two threads, for the same reason as the language model tests.
WhisperOptions testOptions() {
  auto o = WhisperOptions::standard;
  o.threads = 2;
  return o;
}

std::vector<float> speech() {
  static const auto samples = [] {
    const auto wav = fliteSpeech("meeting", "Good morning everyone. Let us review the action items from last week.");
    return wav.empty() ? std::vector<float>{} : decodeAudioFile(wav);
  }();
  return samples;
}

class WhisperRecognizerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { recognizer_ = loadWhisperRecognizer(tinyModel("tiny-whisper.bin")).release(); }
  static void TearDownTestSuite() {
    delete recognizer_;
    recognizer_ = nullptr;
  }
  static WhisperRecognizer& recognizer() { return *recognizer_; }

 private:
  static inline WhisperRecognizer* recognizer_ = nullptr;
};

TEST_F(WhisperRecognizerTest, TranscribesSpeechIntoTimedSegmentsOfWholeCharacters) {
  const auto samples = speech();
  ASSERT_GT(samples.size(), 16000u);
  const float duration = static_cast<float>(samples.size()) / WhisperRecognizer::sampleRate;
  std::vector<double> progress;
  const auto result = recognizer().transcribe(samples, testOptions(), [&](double f) { progress.push_back(f); });
  EXPECT_EQ(result.language, "en");
  ASSERT_FALSE(progress.empty());
  EXPECT_DOUBLE_EQ(progress.back(), 1.0);
  float previousStart = 0;
  for (const auto& s : result.segments) {
    EXPECT_TRUE(unicode::isValidUtf8(s.text));
    EXPECT_GE(s.start, previousStart);
    EXPECT_GE(s.end, s.start);
    EXPECT_LE(s.end, duration);
    EXPECT_LE(s.averageLogProbability, 0.0f);
    EXPECT_TRUE(std::isfinite(s.averageLogProbability));
    previousStart = s.start;
    for (const auto& w : s.words) {
      EXPECT_FALSE(w.word.empty());
      EXPECT_TRUE(unicode::isValidUtf8(w.word));
      EXPECT_GE(w.end, w.start);
      EXPECT_LE(w.end, duration);
    }
  }
  // The same audio gives the same answer whatever ran before, sampled fallbacks included.
  recognizer().transcribe(std::span(samples).subspan(0, samples.size() / 3), testOptions());
  const auto again = recognizer().transcribe(samples, testOptions());
  const auto& first = result;
  ASSERT_EQ(again.segments.size(), first.segments.size());
  for (std::size_t i = 0; i < again.segments.size(); ++i) EXPECT_EQ(again.segments[i].text, first.segments[i].text);
}

// Whisper's text depends on the threads that computed it: the same audio gives the same transcript
// on a busy machine as on a quiet one, and beside other computations of the process.
TEST_F(WhisperRecognizerTest, GivesTheSameTranscriptHoweverBusyTheMachineIs) {
  const auto samples = speech();
  ASSERT_FALSE(samples.empty());
  const auto transcript = [&](ComputeThreadBudget& budget) {
    auto options = testOptions();
    options.threadBudget = &budget;
    std::vector<std::string> texts;
    for (const auto& s : recognizer().transcribe(samples, options).segments) texts.push_back(s.text);
    return texts;
  };
  ComputeThreadBudget quiet(8, std::chrono::seconds(2), [] { return std::optional<double>(8.0); });
  ComputeThreadBudget busy(8, std::chrono::seconds(2), [] { return std::optional<double>(0.0); });
  const auto expected = transcript(quiet);
  EXPECT_EQ(transcript(busy), expected) << "with no core idle";
  {
    // Another computation holds all but one of the budget's threads; it gives them back soon.
    auto others = quiet.acquire(7);
    ASSERT_TRUE(others);
    std::jthread giveBack([&] {
      murmory::testing::eventually([&] { return quiet.waiting() > 0; });
      others.reset();
    });
    EXPECT_EQ(transcript(quiet), expected) << "beside another computation";
  }
}

// On the process's budget each thread of a transcription's team runs on cores of its own, as a
// generation's does.
TEST_F(WhisperRecognizerTest, EachThreadOfATranscriptionsTeamRunsOnCoresOfItsOwn) {
  const auto samples = speech();
  ASSERT_FALSE(samples.empty());
  auto options = testOptions();
  if (ComputeThreadBudget::usableCores() < options.threads) GTEST_SKIP() << "too few cores";
  std::optional<testing::TeamCores> team;
  recognizer().transcribe(samples, options, [&](double) {
    if (!team) team = testing::callingThreadsTeam();
  });
  ASSERT_TRUE(team);
  EXPECT_GE(team->threads, options.threads);
  EXPECT_TRUE(team->apart) << team->cores;
}

TEST_F(WhisperRecognizerTest, StopsWhenCancelledAndStaysUsable) {
  const auto samples = speech();
  ASSERT_FALSE(samples.empty());
  for (bool before : {true, false}) {
    std::stop_source source;
    if (before) source.request_stop();
    try {
      recognizer().transcribe(samples, testOptions(), [&](double) { source.request_stop(); }, source.get_token());
      ADD_FAILURE() << "a cancelled transcription returned a result";
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.code(), WhisperErrorCode::cancelled);
    }
  }
  EXPECT_NO_THROW(recognizer().transcribe(samples, testOptions()));
}

TEST_F(WhisperRecognizerTest, RefusesSamplesThatAreNotNumbersOrTooLong) {
  std::vector<float> samples(16000, 0.0f);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    samples[100] = bad;
    try {
      recognizer().transcribe(samples, testOptions());
      ADD_FAILURE() << bad;
    } catch (const WhisperError& e) {
      EXPECT_EQ(e.code(), WhisperErrorCode::invalidAudio);
    }
  }
  samples[100] = 0;
  auto shortOnly = testOptions();
  shortOnly.maxDurationSeconds = 0.5;
  try {
    recognizer().transcribe(samples, shortOnly);
    ADD_FAILURE();
  } catch (const WhisperError& e) {
    EXPECT_EQ(e.code(), WhisperErrorCode::invalidAudio);
  }
  EXPECT_TRUE(recognizer().transcribe(std::vector<float>{}, testOptions()).segments.empty());
}

TEST(WhisperRecognizerEdges, VeryShortAudioGivesAnAnswer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (std::size_t n : {std::size_t{1}, std::size_t{160}, std::size_t{16000}}) {
    EXPECT_EXIT(
        {
          auto recognizer = loadWhisperRecognizer(tinyModel("tiny-whisper.bin"));
          const std::vector<float> quiet(n, 0.01f);
          const auto result = recognizer->transcribe(quiet, testOptions());
          std::_Exit(result.language == "en" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << n << " samples";
  }
}

// ---- damaged model files, each loaded in a child process

std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void putI32(std::string& b, std::size_t at, std::int32_t v) { b.replace(at, 4, reinterpret_cast<const char*>(&v), 4); }

struct WhisperDamage {
  const char* name;
  std::function<std::string(std::string)> apply;
};
void PrintTo(const WhisperDamage& d, std::ostream* os) { *os << d.name; }

class DamagedWhisperModel : public ::testing::TestWithParam<WhisperDamage> {};

TEST_P(DamagedWhisperModel, IsATypedErrorAndTheProcessLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto good = readAll(tinyModel("tiny-whisper.bin"));
  ASSERT_GT(good.size(), 100000u);
  const auto file = testFolder() / (std::string(GetParam().name) + ".bin");
  {
    std::ofstream out(file, std::ios::binary);
    const auto bytes = GetParam().apply(good);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  EXPECT_EXIT(
      {
        int status = 3;
        try {
          loadWhisperRecognizer(file);
          status = 2;
        } catch (const WhisperError& e) {
          status = e.code() == WhisperErrorCode::invalidModelFile ? 0 : 1;
        }
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "");
}

// Header fields after the magic: vocabulary, audio context, width, heads, layers, text context, width,
// heads, layers, mel bands, weight type; then the filter shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedWhisperModel,
    ::testing::Values(
        WhisperDamage{"empty", [](std::string) { return std::string(); }},
        WhisperDamage{"badMagic", [](std::string b) { b[0] = 'X'; return b; }},
        WhisperDamage{"truncatedHeader", [](std::string b) { return b.substr(0, 30); }},
        WhisperDamage{"truncatedWeights", [](std::string b) { return b.substr(0, b.size() / 2); }},
        WhisperDamage{"lastByteMissing", [](std::string b) { b.pop_back(); return b; }},
        WhisperDamage{"smallVocabulary", [](std::string b) { putI32(b, 4, 300); return b; }},
        WhisperDamage{"widthsDisagree", [](std::string b) { putI32(b, 28, 128); return b; }},
        WhisperDamage{"headsDoNotDivide", [](std::string b) { putI32(b, 16, 3); return b; }},
        WhisperDamage{"hugeFilterBank", [](std::string b) { putI32(b, 48, 1 << 30); return b; }},
        WhisperDamage{"hugeVocabularyEntry", [](std::string b) {
          // The first vocabulary entry's length, after the filter bank and the entry count.
          putI32(b, 52 + 80 * 201 * 4 + 4, 0x7FFFFFFF);
          return b;
        }},
        WhisperDamage{"notAModel", [](std::string) { return std::string("RIFF....WAVEfmt "); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFileDecoder, DecodesAnyFileToSixteenKilohertzMonoInBoundedWindows) {
  // A 48 kHz stereo AAC file of 2.5 s made with ffmpeg.
  const auto file = testFolder() / "tone.m4a";
  const auto partial = testFolder() / ("tone." + std::to_string(::getpid()) + ".m4a");
  const auto command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:sample_rate=48000:duration=2.5' "
                       "-ac 2 -c:a aac '" + partial.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::filesystem::rename(partial, file);
  AudioFileDecoding decoding;
  decoding.windowSamples = 8000;
  std::size_t windows = 0, total = 0;
  float peak = 0;
  const auto n = decodeAudioFile(file, decoding, [&](std::span<const float> w) {
    ++windows;
    EXPECT_LE(w.size(), 8000u);
    total += w.size();
    for (float s : w) peak = std::max(peak, std::abs(s));
  });
  EXPECT_EQ(n, total);
  EXPECT_NEAR(static_cast<double>(n) / 16000.0, 2.5, 0.1);
  EXPECT_GE(windows, 5u);
  EXPECT_NEAR(peak, 0.125f, 0.03f);  // lavfi's sine is at one eighth of full scale

  decoding.maxDurationSeconds = 1.0;
  try {
    decodeAudioFile(file, decoding, [](std::span<const float>) {});
    ADD_FAILURE();
  } catch (const AudioFileError& e) {
    EXPECT_EQ(e.code(), AudioFileErrorCode::tooLong);
  }
}

// The system recognizer reads 16-bit tracks as decoded floats turned back into 16 bits: every value
// must survive the trip, or it hears other audio than the file holds.
TEST(AudioFileDecoder, SixteenBitSamplesComeBackExactly) {
  const auto file = testFolder() / "every-value.wav";
  std::vector<std::int16_t> values;
  for (int v = -32768; v <= 32767; ++v) values.push_back(static_cast<std::int16_t>(v));
  {
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(values.size() * 2);
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(16000), u32(32000),
        u16(2), u16(16), out.write("data", 4), u32(bytes);
    out.write(reinterpret_cast<const char*>(values.data()), bytes);
  }
  const auto samples = decodeAudioFile(file);
  ASSERT_EQ(samples.size(), values.size());
  std::size_t changed = 0;
  for (std::size_t i = 0; i < values.size(); ++i) changed += pcm16Sample(samples[i]) != values[i];
  EXPECT_EQ(changed, 0u);

  struct Case {
    float sample;
    std::int16_t expected;
  };
  for (const auto& c : {Case{1.0f, 32767}, Case{-1.0f, -32768}, Case{3.0f, 32767},
                        Case{-std::numeric_limits<float>::infinity(), -32768},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0}})
    EXPECT_EQ(pcm16Sample(c.sample), c.expected) << c.sample;
}

TEST(AudioFileDecoder, FilesWithoutAudioAreErrors) {
  const auto text = testFolder() / "not-audio.txt";
  std::ofstream(text) << "hello";
  struct Case {
    std::filesystem::path file;
    AudioFileErrorCode expected;
  };
  for (const auto& c : {Case{testFolder() / "missing.wav", AudioFileErrorCode::fileUnreadable},
                        Case{text, AudioFileErrorCode::fileUnreadable}}) {
    try {
      decodeAudioFile(c.file);
      ADD_FAILURE() << c.file;
    } catch (const AudioFileError& e) {
      EXPECT_EQ(e.code(), c.expected) << c.file;
    }
  }
}

}  // namespace
}  // namespace murmory::platform
