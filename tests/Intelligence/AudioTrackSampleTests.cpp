// Sample-exact behaviour of the WAV files the audio-track component writes: header, frame levels,
// mixing, levelling, echo muting and placement on the sample timeline.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <functional>
#include <random>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Platform/Concurrency.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using testing::readBytes;
using testing::readSamples;
using testing::writeWav;
using platform::MediaTime;

std::string exportMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const AudioTrackExtractor::ExtractionError& e) {
    EXPECT_EQ(e.code(), ExtractionErrorCode::exportFailed);
    return e.detail();
  }
  return "<no error>";
}

TEST(WavForm, HeaderBytes) {
  const auto h = AudioTrackExtractor::createWavHeader(0, 16000, 1, 16);
  const std::vector<std::uint8_t> expected = {0x52, 0x49, 0x46, 0x46, 0x24, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56,
                                              0x45, 0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00,
                                              0x01, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0x7D, 0x00, 0x00, 0x02,
                                              0x00, 0x10, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()), expected);
  const auto largest = AudioTrackExtractor::createWavHeader(AudioTrackExtractor::maxWavDataSize, 16000, 1, 16);
  EXPECT_EQ(std::vector<std::uint8_t>(largest.begin() + 4, largest.begin() + 8), std::vector<std::uint8_t>(4, 0xff));
}

TEST(WavForm, FrameLevels) {
  murmory::testing::TempFolder dir;
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    bool oddByte;
    std::vector<float> expected;
  };
  std::vector<std::int16_t> oneMore(161, 16384);
  const std::vector<Case> cases = {
      {"161 samples: a short last frame", oneMore, false, {-6.0203f, -6.0203f}},
      {"odd last byte ignored", std::vector<std::int16_t>(160, 0), true, {-120.0f}},
      {"silence floors at -120", std::vector<std::int16_t>(480, 0), false, {-120.0f, -120.0f, -120.0f}},
      {"full scale", std::vector<std::int16_t>(160, 32767), false, {0.0f}},
      {"no whole sample", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "levels.wav";
    writeWav(file, c.samples);
    if (c.oddByte) std::ofstream(file, std::ios::app | std::ios::binary).put('\x7f');
    const auto levels = AudioTrackExtractor::frameLevels(file, 160);
    ASSERT_EQ(levels.size(), c.expected.size());
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.expected[i], 0.001);
  }
  EXPECT_THROW(AudioTrackExtractor::frameLevels(dir.path() / "missing.wav"), std::filesystem::filesystem_error);
}

// What the echo gate judges is the speech band less each band's steady floor: a hum with its
// harmonics, a rumble or a quiet room's hiss adds nothing to the microphone, and a voice-like sound
// the call plays, heard over them, keeps the level the system track has for it. Judged on the whole
// band, a hum at -40 dBFS passed for the user in every pause of the call and hid the echo the
// recognizer heard under it.
TEST(WavForm, SpeechLevelsLeaveOutSteadyNoise) {
  murmory::testing::TempFolder dir;
  constexpr int rate = 16000;
  constexpr std::size_t seconds = 6;
  const auto rmsOf = [](const std::vector<double>& v) {
    double p = 0;
    for (double x : v) p += x * x;
    return std::sqrt(p / static_cast<double>(v.size()));
  };
  const auto atLevel = [&](std::vector<double> v, double db) {
    const double scale = std::pow(10.0, db / 20) / std::max(rmsOf(v), 1e-12);
    for (double& x : v) x *= scale;
    return v;
  };
  const auto hum = [&](double f0, double db) {
    std::vector<double> v(seconds * rate);
    for (int k = 1; k <= 10; ++k)
      for (std::size_t i = 0; i < v.size(); ++i) v[i] += std::sin(2 * M_PI * k * f0 * static_cast<double>(i) / rate + 0.7 * k * k) / k;
    return atLevel(v, db);
  };
  const auto noise = [&](double lowPassHz, double db) {
    std::mt19937 random(5);
    std::normal_distribution<double> white;
    std::vector<double> v(seconds * rate);
    // Four one-pole low-passes (24 dB an octave), or white.
    std::array<double, 4> stage{};
    const double k = lowPassHz > 0 ? 1 - std::exp(-2 * M_PI * lowPassHz / rate) : 1;
    for (double& x : v) {
      double in = white(random);
      for (double& s : stage) in = s += k * (in - s);
      x = in;
    }
    return atLevel(v, db);
  };
  // Voice-like: tones at 500 Hz, 1.2 kHz and 2.6 kHz from 2 s to 4 s, at -30 dBFS.
  std::vector<double> voice(seconds * rate);
  for (std::size_t i = 2 * rate; i < 4 * rate; ++i)
    for (const double f : {500.0, 1200.0, 2600.0}) voice[i] += std::sin(2 * M_PI * f * static_cast<double>(i) / rate);
  {
    std::vector<double> on(voice.begin() + 2 * rate, voice.begin() + 4 * rate);
    const double scale = std::pow(10.0, -30.0 / 20) / rmsOf(on);
    for (double& x : voice) x *= scale;
  }
  struct Case {
    const char* name;
    std::vector<double> noise;
  };
  const std::vector<Case> cases = {
      {"silence", std::vector<double>(seconds * rate)},
      {"a 100 Hz hum at -40 dBFS", hum(100, -40)},
      {"a 120 Hz hum at -40 dBFS", hum(120, -40)},
      {"a rumble at -40 dBFS", noise(100, -40)},
      {"a quiet room's hiss at -66 dBFS", noise(0, -66)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool voiced : {false, true}) {
      SCOPED_TRACE(voiced ? "with the voice" : "alone");
      std::vector<std::int16_t> mic(seconds * rate), system(seconds * rate);
      for (std::size_t i = 0; i < mic.size(); ++i) {
        const double v = voiced ? voice[i] : 0.0;
        mic[i] = static_cast<std::int16_t>(std::lround(32767 * (c.noise[i] + v)));
        system[i] = static_cast<std::int16_t>(std::lround(32767 * v));
      }
      writeWav(dir.path() / "mic.wav", mic);
      writeWav(dir.path() / "system.wav", system);
      const auto levels = AudioTrackExtractor::speechLevels(dir.path() / "mic.wav", dir.path() / "system.wav", 160);
      ASSERT_EQ(levels.microphoneDB.size(), seconds * 100);
      ASSERT_EQ(levels.systemDB.size(), seconds * 100);
      for (std::size_t f = 0; f < levels.microphoneDB.size(); ++f) {
        if (voiced && f >= 202 && f < 398) {
          ASSERT_GT(levels.systemDB[f], -36.0f) << f;
          ASSERT_NEAR(levels.microphoneDB[f], levels.systemDB[f], 1.5f) << f;
        } else if (f < 195 || f > 405) {
          ASSERT_LT(levels.microphoneDB[f], -50.0f) << f;
        }
      }
    }
  }
  EXPECT_THROW(AudioTrackExtractor::speechLevels(dir.path() / "missing.wav", dir.path() / "system.wav"),
               std::filesystem::filesystem_error);
}

TEST(WavForm, ChunkReads) {
  murmory::testing::TempFolder dir;
  const auto file = dir.path() / "short.wav";
  writeWav(file, std::vector<std::int16_t>(478, 1));  // 44 + 956 bytes: 1000 bytes in all
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(AudioTrackExtractor::readPCMChunk(fd, 65536, 0).empty());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  EXPECT_EQ(exportMessage([&] { AudioTrackExtractor::readPCMChunk(fd, 65536, 65536); }), "Unexpected end of WAV PCM data");
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000);
  ::close(fd);
}

TEST(TrackMixing, SampleTable) {
  murmory::testing::TempFolder dir;
  struct Case {
    std::int16_t mic, system, mixed;
  };
  const std::vector<Case> cases = {{100, 0, 25},          {-100, 0, -25},         {0, 1000, 740},
                                   {-32768, -32768, -32768}, {32767, 32767, 32767}, {1000, 1000, 999},
                                   {-32761, -32761, -32760}};
  std::vector<std::int16_t> mic, system;
  for (const auto& c : cases) {
    mic.push_back(c.mic);
    system.push_back(c.system);
  }
  // The system track runs two samples longer: the tail is its 20/27 share alone.
  system.push_back(1000);
  system.push_back(-1000);
  writeWav(dir.path() / "mic.wav", mic);
  writeWav(dir.path() / "system.wav", system);
  AudioTrackExtractor::mixPCMFiles(dir.path() / "mic.wav", dir.path() / "system.wav", dir.path() / "mixed.wav");
  const auto mixed = readSamples(dir.path() / "mixed.wav");
  ASSERT_EQ(mixed.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(mixed[i], cases[i].mixed) << i;
  EXPECT_EQ(mixed[cases.size()], 740);
  EXPECT_EQ(mixed[cases.size() + 1], -740);
  const auto bytes = readBytes(dir.path() / "mixed.wav");
  const auto header = AudioTrackExtractor::createWavHeader(2 * mixed.size(), 16000, 1, 16);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), bytes.begin()));
  EXPECT_EQ(bytes.size(), 44 + 2 * mixed.size());
}

TEST(TrackMixing, RejectedPairsCreateNothing) {
  murmory::testing::TempFolder dir;
  writeWav(dir.path() / "empty.wav", {});
  writeWav(dir.path() / "long.wav", std::vector<std::int16_t>(16000, 5));
  std::ofstream(dir.path() / "odd.wav", std::ios::binary) << std::string(47, '\0');
  const auto out = dir.path() / "mixed.wav";
  EXPECT_EQ(exportMessage([&] { AudioTrackExtractor::mixPCMFiles(dir.path() / "empty.wav", dir.path() / "long.wav", out); }),
            "WAV files too small to mix");
  EXPECT_EQ(exportMessage([&] { AudioTrackExtractor::mixPCMFiles(dir.path() / "long.wav", dir.path() / "odd.wav", out); }),
            "WAV PCM data is not 16-bit aligned");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(LevelNormalization, GainTable) {
  murmory::testing::TempFolder dir;
  struct Case {
    const char* name;
    std::vector<std::int16_t> in, out;
  };
  const std::vector<Case> cases = {
      {"silence stays", {0, 0, 0}, {0, 0, 0}},
      {"full scale stays", {32767, -5}, {32767, -5}},
      {"-32768 stays", {-32768, 7}, {-32768, 7}},
      {"quiet: capped at +24 dB", {1000, -1}, {15849, -16}},
      {"6 dB up to the target peak", {11468, -11468}, {22937, -22937}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "level.wav";
    writeWav(file, c.in);
    AudioTrackExtractor::normalizeLevel(file);
    EXPECT_EQ(readSamples(file), c.out);
  }
  const auto tiny = dir.path() / "tiny.wav";
  std::ofstream(tiny, std::ios::binary) << std::string(45, '\x01');
  AudioTrackExtractor::normalizeLevel(tiny);
  EXPECT_EQ(readBytes(tiny), std::vector<std::uint8_t>(45, 1));
}

TEST(EchoMuting, FadesAtEveryChange) {
  murmory::testing::TempFolder dir;
  const auto file = dir.path() / "mic.wav";
  // 206 frames of a constant 3000 crosses the 204-frame chunk boundary.
  const std::vector<std::int16_t> original(206 * 160 + 10, 3000);
  AudioTrackExtractor::EchoAnalysis analysis;
  analysis.keep.assign(206, true);
  analysis.keep[1] = false;                     // one muted frame between kept ones
  analysis.keep[203] = analysis.keep[204] = false;  // a muted run across the chunk boundary
  writeWav(file, original);
  AudioTrackExtractor::applyEchoMute(file, analysis);
  const auto s = readSamples(file);
  ASSERT_EQ(s.size(), original.size());
  auto faded = [](double gain) { return static_cast<std::int16_t>(std::round(gain * 3000)); };
  for (int k = 0; k < 160; ++k) {
    EXPECT_EQ(s[k], 3000);
    EXPECT_EQ(s[160 + k], faded(1 - (k + 1) / 160.0)) << k;
    EXPECT_EQ(s[320 + k], k == 159 ? 3000 : faded((k + 1) / 160.0)) << k;
    EXPECT_EQ(s[203 * 160 + k], faded(1 - (k + 1) / 160.0)) << k;
    EXPECT_EQ(s[204 * 160 + k], 0) << k;
    EXPECT_EQ(s[205 * 160 + k], k == 159 ? 3000 : faded((k + 1) / 160.0)) << k;
  }
  for (int i = 206 * 160; i < static_cast<int>(s.size()); ++i) EXPECT_EQ(s[i], 3000);  // past the analysis: kept

  // Halves round away from zero at k = 79 (gain 0.5).
  std::vector<std::int16_t> halves(160, 0);
  halves[79] = -32768;
  halves[78] = 3;
  writeWav(file, halves);
  AudioTrackExtractor::EchoAnalysis first;
  first.keep = {false};
  AudioTrackExtractor::applyEchoMute(file, first);
  EXPECT_EQ(readSamples(file)[79], -16384);
  writeWav(file, std::vector<std::int16_t>(160, 3));
  AudioTrackExtractor::applyEchoMute(file, first);
  EXPECT_EQ(readSamples(file)[79], 2);
}

TEST(EchoMuting, GateDecidesWhetherTheFileIsTouched) {
  murmory::testing::TempFolder dir;
  const auto mic = dir.path() / "mic.wav";
  const auto system = dir.path() / "system.wav";
  writeWav(system, std::vector<std::int16_t>(1600, 100));
  struct Case {
    const char* name;
    std::optional<AudioTrackExtractor::EchoAnalysis> analysis;
  };
  AudioTrackExtractor::EchoAnalysis allKept;
  allKept.keep.assign(10, true);
  for (const auto& c : std::vector<Case>{{"remote side too quiet", std::nullopt}, {"nothing to mute", allKept}}) {
    SCOPED_TRACE(c.name);
    writeWav(mic, std::vector<std::int16_t>(1600, 1234));
    const auto before = readBytes(mic);
    std::size_t micFrames = 0;
    AudioTrackExtractor extractor([&](const std::vector<float>& micDB, const std::vector<float>& systemDB) {
      micFrames = micDB.size();
      EXPECT_EQ(systemDB.size(), 10u);
      return c.analysis;
    });
    extractor.muteEcho(mic, system);
    EXPECT_EQ(micFrames, 10u);
    EXPECT_EQ(readBytes(mic), before);
  }
}

// The canceller's output judged frame by frame: 20 s of a call whose echo the gate mutes in every
// other half second, the microphone at -30 dB there.
// Levels spread evenly over the speech bands.
AudioTrackExtractor::CopyLevels evenBands(const std::vector<float>& mic, const std::vector<float>& copy) {
  const auto spread = [](const std::vector<float>& total) {
    std::vector<AudioTrackExtractor::BandDB> bands(total.size());
    const float share = 10 * std::log10(static_cast<float>(AudioTrackExtractor::speechBandCount));
    for (std::size_t i = 0; i < total.size(); ++i) bands[i].fill(total[i] - share);
    return bands;
  };
  return {mic, copy, spread(mic), spread(copy), 0.0, {}};
}

// A gate that takes every other half second of `frames` for echo.
AudioTrackExtractor::EchoAnalysis halfSecondsMuted(std::size_t frames) {
  AudioTrackExtractor::EchoAnalysis gate;
  gate.keep.assign(frames, true);
  for (std::size_t i = 0; i < frames; ++i) gate.keep[i] = (i / 50) % 2 == 1;
  return gate;
}

// A frame's bands summed.
float total(const AudioTrackExtractor::BandDB& bands) {
  double power = 0;
  for (const float b : bands) power += std::pow(10.0, b / 10);
  return static_cast<float>(10 * std::log10(power));
}

TEST(CancelledEcho, JudgedByWhatTheCancellerRemoved) {
  constexpr std::size_t frames = 2000;
  const auto gate = halfSecondsMuted(frames);
  const std::vector<float> mic(frames, -30.0f);
  const auto removing = [&](float db) {
    std::vector<float> cancelled(frames);
    for (std::size_t i = 0; i < frames; ++i) cancelled[i] = mic[i] - db;
    return cancelled;
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<float>&)> shape;
    std::function<void(const AudioTrackExtractor::CancelledEcho&)> check;
  };
  const std::vector<Case> cases = {
      {"the echo removed and no talk under it: the gate's verdict, the copy wherever it keeps",
       [](std::vector<float>&) {},
       [&](const AudioTrackExtractor::CancelledEcho& echo) {
         EXPECT_EQ(echo.cancelled, gate.keep);
         EXPECT_EQ(echo.keep, gate.keep);
       }},
      {"a copy louder than the microphone where the gate keeps, or no quieter, is not used there",
       [](std::vector<float>& c) {
         for (std::size_t i = 550; i < 600; ++i) c[i] = -28;
         for (std::size_t i = 650; i < 700; ++i) c[i] = -30.2f;  // a noise the filter took nothing out of
       },
       [&](const AudioTrackExtractor::CancelledEcho& echo) {
         for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(echo.cancelled[i], gate.keep[i] && (i < 550 || i >= 700)) << i;
         EXPECT_EQ(echo.keep, gate.keep);
       }},
      {"the user under the echo survives cancelling and is kept from the copy, to where the echo is explained",
       [](std::vector<float>& c) {
         for (std::size_t i = 410; i < 440; ++i) c[i] = -36;  // removed 6 dB, not 40
       },
       [&](const AudioTrackExtractor::CancelledEcho& echo) {
         for (std::size_t i = 400; i < 450; ++i) EXPECT_EQ(echo.keep[i], i >= 410 && i < 440) << i;
         for (std::size_t i = 0; i < frames; ++i) EXPECT_EQ(echo.cancelled[i], gate.keep[i] || (i >= 410 && i < 440)) << i;
         EXPECT_FALSE(echo.keep[300]);
       }},
      {"a few frames of residual are not the user",
       [](std::vector<float>& c) { c[410] = c[411] = c[420] = c[421] = -36; },
       [&](const AudioTrackExtractor::CancelledEcho& echo) { EXPECT_EQ(echo.keep, gate.keep); }},
      {"a leftover too quiet to be talk is not the user",
       [](std::vector<float>& c) {
         for (std::size_t i = 410; i < 440; ++i) c[i] = -50;
       },
       [&](const AudioTrackExtractor::CancelledEcho& echo) { EXPECT_EQ(echo.keep, gate.keep); }},
      {"where the canceller lost the path, the raw microphone and the gate's verdict",
       [&](std::vector<float>& c) {
         for (std::size_t i = 1000; i < frames; ++i) c[i] = mic[i] - 10;
         for (std::size_t i = 410; i < 440; ++i) c[i] = -36;
         for (std::size_t i = 1610; i < 1640; ++i) c[i] = -36;
       },
       [&](const AudioTrackExtractor::CancelledEcho& echo) {
         for (std::size_t i = 0; i < frames; ++i) {
           // The windows reaching over into the lost stretch hold the least of their removals.
           if (i < 850) {
             EXPECT_EQ(echo.cancelled[i], gate.keep[i] || (i >= 410 && i < 440)) << i;
           } else if (i >= 1000) {
             EXPECT_FALSE(echo.cancelled[i]) << i;
           }
           EXPECT_EQ(echo.keep[i], gate.keep[i] || (i >= 410 && i < 440)) << i;
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cancelled = removing(40);
    c.shape(cancelled);
    const auto echo = AudioTrackExtractor::judgeCancelledEcho(evenBands(mic, cancelled), gate);
    ASSERT_TRUE(echo.has_value());
    ASSERT_EQ(echo->cancelled.size(), frames);
    ASSERT_EQ(echo->keep.size(), frames);
    // Nowhere near a frame the echo is not what the microphone hears: no noise to keep.
    EXPECT_EQ(std::count_if(echo->noiseGain.begin(), echo->noiseGain.end(), [](float g) { return g > 0; }), 0);
    c.check(*echo);
  }

  // The canceller removed nothing of what the gate took for echo: the microphone hears none of the
  // call, and nothing is muted.
  EXPECT_FALSE(AudioTrackExtractor::judgeCancelledEcho(evenBands(mic, removing(1)), gate).has_value());
  // ... unless the microphone is like the call at the echo's delay: the filter could not follow a
  // path that is there, and the gate's verdict on the raw microphone stands.
  {
    auto levels = evenBands(mic, removing(1));
    levels.echoLikeness = 0.2;
    const auto unfollowed = AudioTrackExtractor::judgeCancelledEcho(levels, gate);
    ASSERT_TRUE(unfollowed.has_value());
    EXPECT_EQ(unfollowed->keep, gate.keep);
    EXPECT_EQ(std::count(unfollowed->cancelled.begin(), unfollowed->cancelled.end(), true), 0);
  }
  // Too little taken for echo to judge by: the gate's verdict on the raw microphone.
  AudioTrackExtractor::EchoAnalysis little;
  little.keep.assign(frames, true);
  for (std::size_t i = 100; i < 110; ++i) little.keep[i] = false;
  const auto echo = AudioTrackExtractor::judgeCancelledEcho(evenBands(mic, removing(40)), little);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->keep, little.keep);
  EXPECT_EQ(std::count(echo->cancelled.begin(), echo->cancelled.end(), true), 0);
}

// Where the canceller takes 25 dB of a loud echo, a quiet user fills two bands of the copy: the
// whole copy is still 15 dB under the microphone, as a stretch of echo alone may be, but in their
// bands the user is what is left.
TEST(CancelledEcho, TheUsersTalkIsFoundInTheBandsItFills) {
  constexpr std::size_t frames = 2000;
  const auto gate = halfSecondsMuted(frames);
  AudioTrackExtractor::CopyLevels levels;
  for (std::size_t i = 0; i < frames; ++i) {
    AudioTrackExtractor::BandDB mic, copy;
    mic.fill(-29);
    copy.fill(-54);
    if (i >= 410 && i < 440)
      for (const std::size_t b : {2u, 3u}) {
        copy[b] = -38;
        mic[b] = static_cast<float>(10 * std::log10(std::pow(10.0, -2.9) + std::pow(10.0, -3.8)));
      }
    levels.microphoneBands.push_back(mic);
    levels.copyBands.push_back(copy);
    levels.microphoneDB.push_back(total(mic));
    levels.copyDB.push_back(total(copy));
  }
  ASSERT_GT(levels.microphoneDB[420] - levels.copyDB[420], 25 - 14);
  const auto echo = AudioTrackExtractor::judgeCancelledEcho(levels, gate);
  ASSERT_TRUE(echo.has_value());
  for (std::size_t i = 400; i < 450; ++i) {
    EXPECT_EQ(echo->keep[i], i >= 410 && i < 440) << i;
    EXPECT_EQ(echo->cancelled[i], i >= 410 && i < 440) << i;
  }
}

// A fan speeds up under the call from -70 to -50 dB a band; the gate keeps the frames where the fan
// is all the microphone hears and mutes the echo. Once the fan has risen over its quietest, where
// the echo is cancelled into it the copy is kept at the fan's level as the fan rises, and what the
// filter left over the fan is held down to it; before that, the gate's muting stands.
TEST(CancelledEcho, ARisenNoiseTheEchoIsCancelledIntoIsKeptAtItsLevel) {
  constexpr std::size_t frames = 2000;
  const auto gate = halfSecondsMuted(frames);
  const auto fanAt = [](std::size_t i) { return -70.0f + 20.0f * static_cast<float>(i) / frames; };
  const auto residual = [](std::size_t i) { return i >= 1210 && i < 1230; };
  AudioTrackExtractor::CopyLevels levels;
  for (std::size_t i = 0; i < frames; ++i) {
    AudioTrackExtractor::BandDB mic, copy;
    copy.fill(fanAt(i));
    mic.fill(gate.keep[i] ? fanAt(i) : -30.0f);
    if (residual(i)) copy[3] = fanAt(i) + 10;  // what the filter left of the echo, over the fan
    levels.microphoneBands.push_back(mic);
    levels.copyBands.push_back(copy);
    levels.microphoneDB.push_back(total(mic));
    levels.copyDB.push_back(total(copy));
  }
  const auto echo = AudioTrackExtractor::judgeCancelledEcho(levels, gate);
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->keep, gate.keep);
  ASSERT_EQ(echo->noiseGain.size(), frames);
  for (std::size_t i = 0; i < frames; ++i) {
    if (gate.keep[i] || i < 650) {
      EXPECT_EQ(echo->noiseGain[i], 0.0f) << i;
    } else if (residual(i)) {
      EXPECT_GT(echo->noiseGain[i], 0.25f) << i;
      EXPECT_LT(echo->noiseGain[i], 0.5f) << i;
    } else if (i >= 850) {
      EXPECT_EQ(echo->noiseGain[i], 1.0f) << i;
    }
  }

  // A noise as loud all through the call is the gate's to mute.
  for (std::size_t i = 0; i < frames; ++i) {
    levels.copyBands[i].fill(-60);
    if (gate.keep[i]) levels.microphoneBands[i].fill(-60);
    levels.microphoneDB[i] = total(levels.microphoneBands[i]);
    levels.copyDB[i] = total(levels.copyBands[i]);
  }
  const auto steady = AudioTrackExtractor::judgeCancelledEcho(levels, gate);
  ASSERT_TRUE(steady.has_value());
  EXPECT_EQ(std::count_if(steady->noiseGain.begin(), steady->noiseGain.end(), [](float g) { return g > 0; }), 0);
}

TEST(CancelledEcho, MergedWithCrossFadesAndMuted) {
  murmory::testing::TempFolder dir;
  const auto mic = dir.path() / "mic.wav";
  const auto cancelled = dir.path() / "cancelled.wav";
  writeWav(mic, std::vector<std::int16_t>(4 * 160 + 10, 3000));
  writeWav(cancelled, std::vector<std::int16_t>(4 * 160 + 10, 1000));
  AudioTrackExtractor::CancelledEcho echo{{false, true, true, false}, {true, true, false, true}, {}};
  AudioTrackExtractor::applyCancelledEcho(mic, cancelled, echo);
  const auto s = readSamples(mic);
  ASSERT_EQ(s.size(), 4u * 160 + 10);
  const auto at = [](double gain, double weight) { return static_cast<std::int16_t>(std::round(gain * ((1 - weight) * 3000 + weight * 1000))); };
  for (int k = 0; k < 160; ++k) {
    const double up = (k + 1) / 160.0;
    EXPECT_EQ(s[k], 3000) << k;
    EXPECT_EQ(s[160 + k], at(1, up)) << k;
    EXPECT_EQ(s[320 + k], at(1 - up, 1)) << k;
    EXPECT_EQ(s[480 + k], at(up, 1 - up)) << k;
  }
  for (std::size_t i = 640; i < s.size(); ++i) EXPECT_EQ(s[i], 3000) << i;  // past the verdict: the microphone, kept

  // A muted frame whose copy is kept at a gain: faded to the copy at that gain and back to muted.
  writeWav(mic, std::vector<std::int16_t>(4 * 160, 3000));
  writeWav(cancelled, std::vector<std::int16_t>(4 * 160, 1000));
  AudioTrackExtractor::CancelledEcho noise{{false, false, false, false}, {true, false, false, true}, {0, 0.5f, 0, 0}};
  AudioTrackExtractor::applyCancelledEcho(mic, cancelled, noise);
  const auto n = readSamples(mic);
  ASSERT_EQ(n.size(), 4u * 160);
  for (int k = 0; k < 160; ++k) {
    const double up = (k + 1) / 160.0;
    EXPECT_EQ(n[k], 3000) << k;
    EXPECT_EQ(n[160 + k], at(1 - 0.5 * up, up)) << k;
    EXPECT_EQ(n[320 + k], at(0.5 - 0.5 * up, 1 - up)) << k;
    EXPECT_EQ(n[480 + k], at(up, 0)) << k;
  }

  // A copy of another length is not merged.
  writeWav(cancelled, std::vector<std::int16_t>(100, 1000));
  EXPECT_EQ(exportMessage([&] { AudioTrackExtractor::applyCancelledEcho(mic, cancelled, echo); }),
            "The cancelled microphone is not the microphone's length");
}

// A scripted reader for the timeline writer.
class FakeSource : public PCMBufferSource {
 public:
  std::deque<PCMBuffer> buffers;
  platform::AudioReaderStatus end = platform::AudioReaderStatus::completed;
  platform::AudioReaderStatus current = platform::AudioReaderStatus::reading;
  std::string error;
  bool cancelled = false;
  std::function<void()> onNext;
  std::optional<PCMBuffer> next(std::stop_token) override {
    if (onNext) onNext();
    if (buffers.empty()) {
      current = end;
      return std::nullopt;
    }
    auto b = std::move(buffers.front());
    buffers.pop_front();
    return b;
  }
  platform::AudioReaderStatus status() const override { return current; }
  std::string errorDescription() const override { return error; }
  void cancel() override { cancelled = true; }
};

PCMBuffer buffer(MediaTime at, std::int64_t count, std::int16_t value) {
  return {at, testing::pcmBytes(std::vector<std::int16_t>(static_cast<std::size_t>(count), value))};
}

TEST(SampleTimeline, PlacementTable) {
  struct Case {
    const char* name;
    MediaTime start;
    std::int64_t count, written;
    PCMStreamTimeline::Placement expected;
  };
  const std::vector<Case> cases = {
      {"late buffer: silence first", {2, 10}, 1600, 1600, {1600, 0, 1600, 4800}},
      {"overlap of 100 dropped", {1500, 16000}, 1600, 1600, {0, 100, 1500, 3100}},
      {"wholly inside: nothing", {0, 1}, 100, 1600, {0, 100, 0, 1600}},
      {"negative time at 0", {-1, 100}, 10, 0, {0, 0, 10, 10}},
      {"1.00003 s rounds to 16000", {100003, 100000}, 1, 0, {16000, 0, 1, 16001}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PCMStreamTimeline::placement(c.start, c.count, c.written, 16000), c.expected);
  }
  EXPECT_EQ(PCMStreamTimeline::sampleIndex({1, 2}, 16000), 8000);
  EXPECT_THROW(PCMStreamTimeline::sampleIndex(MediaTime::invalid(), 16000), PCMStreamTimelineError);
  EXPECT_THROW(PCMStreamTimeline::placement({0, 1}, 1, -1, 16000), PCMStreamTimelineError);
  try {
    PCMStreamTimeline::placement({std::numeric_limits<std::int64_t>::max() / 16000, 1}, 16000,
                                 std::numeric_limits<std::int64_t>::max() - 100, 16000);
    ADD_FAILURE();
  } catch (const PCMStreamTimelineError& e) {
    EXPECT_EQ(e.code(), PCMStreamTimelineErrorCode::sampleIndexOverflow);
  }
}

TEST(SampleTimeline, WriterPlacesBuffersAndPads) {
  murmory::testing::TempFolder dir;
  const auto out = dir.path() / "track.wav";
  FakeSource source;
  source.buffers = {buffer({0, 1}, 1600, 7), buffer({2, 10}, 1600, 9), buffer({4700, 16000}, 200, 5)};
  const auto bytes = AudioTrackExtractor::writePCMOutput(source, out, "Reader failed for microphone", 16000, {1, 1});
  EXPECT_EQ(bytes, 32000u);
  const auto s = readSamples(out);
  ASSERT_EQ(s.size(), 16000u);
  EXPECT_EQ(s[0], 7);
  EXPECT_EQ(s[1599], 7);
  EXPECT_EQ(s[1600], 0);
  EXPECT_EQ(s[3199], 0);
  EXPECT_EQ(s[3200], 9);
  EXPECT_EQ(s[4799], 9);
  EXPECT_EQ(s[4800], 5);  // 100 of the third buffer's samples overlapped the second
  EXPECT_EQ(s[4899], 5);
  EXPECT_EQ(s[4900], 0);
  const auto file = readBytes(out);
  const auto header = AudioTrackExtractor::createWavHeader(32000, 16000, 1, 16);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), file.begin()));
  EXPECT_EQ(file[4] | (file[5] << 8), 32036);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A shorter timeline leaves the file as written.
  FakeSource longer;
  longer.buffers = {buffer({0, 1}, 3200, 1)};
  EXPECT_EQ(AudioTrackExtractor::writePCMOutput(longer, out, "x", 16000, {1, 100}), 6400u);
}

TEST(SampleTimeline, WriterFailuresLeaveNoFile) {
  murmory::testing::TempFolder dir;
  const auto out = dir.path() / "track.wav";
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> script;
    MediaTime duration;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no buffer, no duration", [](FakeSource&) {}, {0, 1}, "Native audio conversion produced no timeline samples"},
      {"odd buffer", [](FakeSource& s) { s.buffers.push_back({{0, 1}, {1, 2, 3}}); }, {1, 1},
       "Native PCM buffer is not 16-bit aligned"},
      {"reader failed", [](FakeSource& s) { s.end = platform::AudioReaderStatus::failed; s.error = "decode error"; },
       {1, 1}, "decode error"},
      {"reader failed without error", [](FakeSource& s) { s.end = platform::AudioReaderStatus::failed; }, {1, 1},
       "Asset reader failed"},
      {"incomplete microphone read", [](FakeSource& s) { s.end = platform::AudioReaderStatus::reading; }, {1, 1},
       "Reader failed for microphone: reader ended before completion"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    c.script(source);
    EXPECT_EQ(exportMessage([&] {
                AudioTrackExtractor::writePCMOutput(source, out, "Reader failed for microphone", 16000, c.duration);
              }),
              c.message);
    EXPECT_FALSE(std::filesystem::exists(out));
    EXPECT_TRUE(source.cancelled);
  }

  // With a 1 s timeline and no buffer, the file is one second of silence.
  FakeSource empty;
  EXPECT_EQ(AudioTrackExtractor::writePCMOutput(empty, out, "x", 16000, {1, 1}), 32000u);
  EXPECT_EQ(readSamples(out), std::vector<std::int16_t>(16000, 0));

  // Cancelled mid-export: the cancellation error, the reader cancelled, no file.
  std::stop_source stop;
  FakeSource cancelled;
  cancelled.buffers = {buffer({0, 1}, 160, 1), buffer({160, 16000}, 160, 1)};
  cancelled.onNext = [&] { stop.request_stop(); };
  try {
    AudioTrackExtractor::writePCMOutput(cancelled, out, "x", 16000, {1, 1}, stop.get_token());
    ADD_FAILURE();
  } catch (const platform::ConcurrencyError& e) {
    EXPECT_EQ(e.code(), platform::ConcurrencyErrorCode::cancelled);
  }
  EXPECT_TRUE(cancelled.cancelled);
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(TrackRoles, Table) {
  using platform::AudioAssetTrack;
  struct Case {
    const char* name;
    std::vector<AudioAssetTrack> tracks;
    std::int32_t mic, system;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"mono then stereo", {{0, 0, 1, 1}, {1, 1, 2, 2}}, 1, 2, "mono_vs_multichannel"},
      {"stereo then mono", {{0, 0, 1, 2}, {1, 1, 2, 1}}, 2, 1, "mono_vs_multichannel"},
      {"two stereo", {{0, 0, 1, 2}, {1, 1, 2, 2}}, 1, 2, "lowest_vs_highest_channel_count"},
      {"counts unknown", {{0, 0, 2, std::nullopt}, {1, 1, 1, std::nullopt}}, 1, 2, "deterministic_track_order_fallback"},
      {"three tracks", {{0, 0, 1, 1}, {1, 1, 2, 1}, {2, 2, 3, 2}}, 1, 3, "mono_vs_multichannel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = AudioTrackExtractor::selectTrackRoles(c.tracks);
    EXPECT_EQ(m.microphone.trackID, c.mic);
    EXPECT_EQ(m.system.trackID, c.system);
    EXPECT_EQ(m.reason, c.reason);
  }
  EXPECT_EQ(AudioTrackExtractor::selectTrackRoles(cases[3].tracks).details,
            "reason=deterministic_track_order_fallback, mic(idx=1,trackID=1,channels=unknown), "
            "system(idx=0,trackID=2,channels=unknown), tracks=[idx=0,trackID=2,channels=unknown | "
            "idx=1,trackID=1,channels=unknown]");

  const auto two = AudioTrackExtractor::transcriptionMixVolumes(cases[1].tracks);
  EXPECT_EQ(two.at(2), 0.25925925f);
  EXPECT_EQ(two.at(1), 0.7407407f);
  const auto three = AudioTrackExtractor::transcriptionMixVolumes(cases[4].tracks);
  for (const auto& [id, volume] : three) EXPECT_EQ(volume, static_cast<float>(1.0 / 3.0)) << id;
  EXPECT_EQ(AudioTrackExtractor::transcriptionMixVolumes({{0, 0, 5, 2}}).at(5), 1.0f);
  EXPECT_TRUE(AudioTrackExtractor::transcriptionMixVolumes({}).empty());
}

}  // namespace
}  // namespace murmory::ai
