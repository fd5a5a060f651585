// Live transcription: the tap between capture threads and recognizers, the transcriber's loop on a
// scripted recognizer, and real pocketsphinx on flite speech.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "Intelligence/LiveRecap/LiveAudioConverter.h"
#include "Intelligence/LiveRecap/LiveSpeechTranscriber.h"
#include "Intelligence/LiveRecap/LiveTranscriptionTap.h"
#include "Intelligence/LiveRecap/PocketsphinxStreamingRecognizer.h"
#include "Platform/FakeStreamingSpeechRecognizer.h"
#include "support/FliteSpeech.h"
#include "support/Installed.h"
#include "support/MainLoop.h"
#include "support/TempFolder.h"

using namespace murmory::ai;
using murmory::platform::AudioPcmBuffer;
using murmory::platform::FakeStreamingSpeechRecognizer;
using murmory::platform::StreamingSpeechResult;
using Clock = std::chrono::steady_clock;

namespace {

AudioPcmBuffer pcm(double rate, int channels, std::size_t frames, float value) {
  AudioPcmBuffer b;
  b.sampleRate = rate;
  b.channels = channels;
  b.samples.assign(frames * static_cast<std::size_t>(channels), value);
  return b;
}

std::vector<LiveAudioChunk> drain(LiveChunkStream& stream) {
  std::vector<LiveAudioChunk> chunks;
  while (auto c = stream.next()) chunks.push_back(std::move(*c));
  return chunks;
}

std::vector<LiveTranscriptEvent> allEvents(LiveTranscriptStream& stream) {
  std::vector<LiveTranscriptEvent> events;
  while (auto e = stream.waitNext()) events.push_back(std::move(*e));
  return events;
}

LiveRecapConfiguration quickRestarts() {
  auto c = LiveRecapConfiguration::standard;
  c.transcriberRestartDelay = 0;
  return c;
}

}  // namespace

TEST(LiveTranscriptionTapTest, ConcurrentProducersAndReadersKeepEachTracksChunks) {
  const auto origin = Clock::now();
  LiveTranscriptionTap tap(origin, 100000);
  constexpr int perProducer = 2000;
  std::vector<std::jthread> producers;
  for (auto track : {LiveRecapTrack::you, LiveRecapTrack::remote}) {
    for (int p = 0; p < 2; ++p) {
      producers.emplace_back([&, track, p] {
        for (int i = 0; i < perProducer; ++i) {
          const float marker = track == LiveRecapTrack::you ? 1.0f : -1.0f;
          tap.offer(track, pcm(48000, 2, 4, marker * static_cast<float>(p + 1)), origin + std::chrono::milliseconds(i));
        }
      });
    }
  }
  std::vector<LiveAudioChunk> you, remote;
  std::jthread readYou([&] { you = drain(*tap.youChunks()); });
  std::jthread readRemote([&] { remote = drain(*tap.remoteChunks()); });
  producers.clear();
  tap.finish();
  readYou.join();
  readRemote.join();
  ASSERT_EQ(you.size(), 2u * perProducer);
  ASSERT_EQ(remote.size(), 2u * perProducer);
  for (const auto& c : you) EXPECT_GT(c.buffer.samples.at(0), 0.0f);
  for (const auto& c : remote) EXPECT_LT(c.buffer.samples.at(0), 0.0f);
}

TEST(LiveTranscriptionTapTest, BoundedNewestWinsPerTrackAndIndependentCopies) {
  const auto origin = Clock::now();
  {
    LiveTranscriptionTap tap(origin, 1000);
    for (int i = 0; i < 1001; ++i) tap.offer(LiveRecapTrack::you, pcm(16000, 1, 1, static_cast<float>(i)), origin);
    for (int i = 0; i < 5; ++i) tap.offer(LiveRecapTrack::remote, pcm(16000, 1, 1, 7), origin);
    tap.finish();
    const auto you = drain(*tap.youChunks());
    ASSERT_EQ(you.size(), 1000u);
    EXPECT_EQ(you.front().buffer.samples[0], 1.0f);  // the first offer was dropped
    EXPECT_EQ(you.back().buffer.samples[0], 1000.0f);
    EXPECT_EQ(drain(*tap.remoteChunks()).size(), 5u);
    EXPECT_EQ(tap.youChunks()->dropped(), 1u);
  }
  for (std::int64_t capacity : {0, -3}) {
    LiveTranscriptionTap tap(origin, capacity);
    for (int i = 0; i < 3; ++i) tap.offer(LiveRecapTrack::remote, pcm(16000, 1, 2, static_cast<float>(i)), origin);
    tap.finish();
    const auto kept = drain(*tap.remoteChunks());
    ASSERT_EQ(kept.size(), 1u) << capacity;
    EXPECT_EQ(kept[0].buffer.samples[0], 2.0f);
  }
  {
    LiveTranscriptionTap tap(origin, 10);
    auto offered = pcm(48000, 2, 3, 0.5f);
    tap.offer(LiveRecapTrack::you, offered, origin - std::chrono::seconds(2));  // before the origin
    offered.samples.assign(offered.samples.size(), -0.5f);                       // the caller reuses its buffer
    tap.offer(LiveRecapTrack::you, pcm(48000, 2, 0, 1), origin);                 // no frames
    tap.offer(LiveRecapTrack::you, pcm(48000, 0, 3, 1), origin);                 // no channels
    tap.offer(LiveRecapTrack::you, pcm(48000, 1, 2, 0.25f), origin + std::chrono::milliseconds(1500));
    tap.finish();
    tap.offer(LiveRecapTrack::you, pcm(48000, 1, 2, 1), origin);  // after the end
    const auto chunks = drain(*tap.youChunks());
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].start, 0);
    EXPECT_EQ(chunks[0].buffer.samples, std::vector<float>(6, 0.5f));
    EXPECT_DOUBLE_EQ(chunks[1].start, 1.5);
  }
  {
    std::shared_ptr<LiveChunkStream> kept;
    {
      LiveTranscriptionTap tap(origin, 10);
      kept = tap.remoteChunks();
      tap.offer(LiveRecapTrack::remote, pcm(16000, 1, 1, 3), origin);
    }
    // Released without finish(): the queued chunk, then the end.
    EXPECT_TRUE(kept->next());
    EXPECT_FALSE(kept->next());
  }
}

TEST(LiveAudioConverterTest, ResamplesToSixteenKilohertzMonoAndFollowsFormatChanges) {
  LiveAudioConverter converter;
  std::size_t total = 0;
  for (int i = 0; i < 50; ++i) {
    auto out = converter.convert(pcm(48000, 2, 960, 0.5f));
    if (out) total += out->size();
  }
  EXPECT_NEAR(static_cast<double>(total), 50 * 320, 64);  // 1 s of audio, less the resampler's delay
  EXPECT_EQ(converter.resamplersMade(), 1);
  auto mono = converter.convert(pcm(44100, 1, 4410, 0.5f));
  EXPECT_EQ(converter.resamplersMade(), 2);
  ASSERT_TRUE(mono);
  EXPECT_NEAR(mono->back(), 0.5 * 32767, 200);
  EXPECT_FALSE(converter.convert(pcm(44100, 1, 0, 0.5f)));
  EXPECT_EQ(converter.resamplersMade(), 2);
}

namespace {

struct Script {
  std::shared_ptr<FakeStreamingSpeechRecognizer> recognizer = std::make_shared<FakeStreamingSpeechRecognizer>();
  std::shared_ptr<LiveChunkStream> chunks = std::make_shared<LiveChunkStream>(1000);

  // Chunks of `seconds` of 16 kHz audio at the given starts, then the end.
  void offer(const std::vector<double>& starts, double seconds = 0.5) {
    for (double s : starts) chunks->push({pcm(16000, 1, static_cast<std::size_t>(seconds * 16000), 0.1f), s});
    chunks->finish();
  }
  std::vector<LiveTranscriptEvent> run(const std::string& locale = "en_US", LiveRecapConfiguration configuration = quickRestarts()) {
    LiveSpeechTranscriber transcriber(locale, configuration, recognizer);
    auto stream = transcriber.events(LiveRecapTrack::remote, chunks);
    return allEvents(*stream);
  }
};

int failures(const std::vector<LiveTranscriptEvent>& events) {
  return static_cast<int>(std::count(events.begin(), events.end(), LiveTranscriptEvent::failure()));
}

}  // namespace

TEST(LiveSpeechTranscriberTest, RestartsAndFailedStartsShareOneCounter) {
  using Run = FakeStreamingSpeechRecognizer::Run;
  const Run stops{false, {}, 1};  // takes one chunk, then ends
  const Run refuses{true, {}, std::nullopt};
  const Run keeps{false, {}, std::nullopt};
  struct Case {
    const char* what;
    std::vector<Run> runs;
    int expectedStarts;
    int expectedFailures;
  };
  const Case cases[] = {
      {"three stops are restarted, the fourth fails", {stops, stops, stops, stops, keeps}, 4, 1},
      {"two stops and two failed starts fail", {stops, stops, refuses, refuses, keeps}, 4, 1},
      {"three failed starts, then it runs", {refuses, refuses, refuses, keeps}, 4, 0},
      {"four failed starts fail", {refuses, refuses, refuses, refuses, keeps}, 4, 1},
  };
  for (const auto& c : cases) {
    Script s;
    for (const auto& r : c.runs) s.recognizer->addRun(r);
    std::vector<double> starts;
    for (int i = 0; i < 20; ++i) starts.push_back(i * 0.5);
    s.offer(starts);
    const auto events = s.run();
    EXPECT_EQ(s.recognizer->starts(), c.expectedStarts) << c.what;
    EXPECT_EQ(failures(events), c.expectedFailures) << c.what;
    if (c.expectedFailures) {
      EXPECT_EQ(events.back(), LiveTranscriptEvent::failure()) << c.what;
    }
  }
}

TEST(LiveSpeechTranscriberTest, AChunkAfterARestartOrAGapCarriesItsStart) {
  using Run = FakeStreamingSpeechRecognizer::Run;
  Script s;
  s.recognizer->addRun(Run{false, {}, 4});
  s.recognizer->addRun(Run{});
  // Back to back; 0.5 s late (no start); 0.625 s late (a start); then the fifth feed ends the run,
  // the chunk after it restarts with its own start.
  s.offer({0, 0.5, 1.5, 2.625, 3.125, 3.625});
  const auto events = s.run();
  EXPECT_EQ(failures(events), 0);
  const auto feeds = s.recognizer->feeds();
  ASSERT_EQ(feeds.size(), 6u);
  const std::vector<std::optional<double>> expected = {0.0, std::nullopt, std::nullopt, 2.625, std::nullopt, 3.625};
  for (std::size_t i = 0; i < feeds.size(); ++i) EXPECT_EQ(feeds[i].start, expected[i]) << i;
  EXPECT_EQ(feeds[5].run, 1);
}

TEST(LiveSpeechTranscriberTest, ResultsBecomeEventsOfTheTrack) {
  using Run = FakeStreamingSpeechRecognizer::Run;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Script s;
  s.recognizer->addRun(Run{false,
                           {{{1.5, "Oka", false}, {1.5, "Okay.", true}},
                            {{nan, "  ", true}, {-2, "", false}},
                            {{nan, "next", false}, {-1, " so ", false}}},
                           std::nullopt});
  s.offer({0, 0.5, 1.0});
  const auto events = s.run();
  const auto line = [](double start, const char* text) { return LiveRecapLine{LiveRecapTrack::remote, start, text}; };
  const std::vector<LiveTranscriptEvent> expected = {
      LiveTranscriptEvent::volatileLine(line(1.5, "Oka")),
      LiveTranscriptEvent::finalLine(line(1.5, "Okay.")),
      LiveTranscriptEvent::volatileLine(std::nullopt),
      LiveTranscriptEvent::volatileLine(std::nullopt),  // a final of spaces only clears
      LiveTranscriptEvent::volatileLine(std::nullopt),  // an empty volatile clears
      LiveTranscriptEvent::volatileLine(line(0, "next")),  // no start: the previous one (0 after -2)
      LiveTranscriptEvent::volatileLine(line(0, "so")),
  };
  EXPECT_EQ(events, expected);
}

TEST(LiveSpeechTranscriberTest, LocalesResolveToAnInstalledOneOfTheLanguage) {
  struct Case {
    const char* requested;
    std::optional<std::string> used;
  };
  const Case cases[] = {{"en_US", "en-US"}, {"en_GB", "en-US"}, {"en-GB", "en-US"}, {"en_US_POSIX", "en-US"}, {"de_DE", std::nullopt}};
  for (const auto& c : cases) {
    Script s;
    s.offer({0});
    LiveSpeechTranscriber transcriber(c.requested, quickRestarts(), s.recognizer);
    std::optional<LiveRecapState::UnavailableReason> availability;
    murmory::testing::runOnMain([&]() -> asio::awaitable<void> { availability = co_await transcriber.availability(); });
    const auto events = allEvents(*transcriber.events(LiveRecapTrack::you, s.chunks));
    if (c.used) {
      EXPECT_FALSE(availability) << c.requested;
      EXPECT_EQ(s.recognizer->startedLocales(), std::vector<std::string>{*c.used}) << c.requested;
      EXPECT_EQ(failures(events), 0) << c.requested;
    } else {
      EXPECT_EQ(availability, LiveRecapState::UnavailableReason::speechModelMissing) << c.requested;
      EXPECT_EQ(events, std::vector<LiveTranscriptEvent>{LiveTranscriptEvent::failure()}) << c.requested;
      EXPECT_EQ(s.recognizer->starts(), 0);
    }
  }
  UnavailableLiveSpeechTranscriber unavailable(LiveRecapState::UnavailableReason::needsNewerOS);
  EXPECT_TRUE(allEvents(*unavailable.events(LiveRecapTrack::you, std::make_shared<LiveChunkStream>(1))).empty());
}

TEST(LiveSpeechTranscriberTest, DroppingTheStreamStopsItsThreadWhileChunksStillFlow) {
  Script s;
  LiveSpeechTranscriber transcriber("en_US", quickRestarts(), s.recognizer);
  auto stream = transcriber.events(LiveRecapTrack::you, s.chunks);
  s.chunks->push({pcm(16000, 1, 160, 0.1f), 0});
  stream.reset();  // joins; the chunk stream never ended
  SUCCEED();
}

namespace {

// Two flite sentences, each followed by 1 s of silence, the second 2 s after the first on the
// timeline with nothing delivered in between; 20-ms 48 kHz float buffers.
struct Speech {
  std::vector<LiveAudioChunk> chunks;
  double firstOnset = 0;
  double secondOnset = 0;
};

Speech twoSentences(const std::filesystem::path& folder) {
  constexpr int rate = 48000;
  auto first = murmory::testing::fliteSpeech("Please send the project timeline to the whole team.", rate, folder);
  auto second = murmory::testing::fliteSpeech("The budget review moves to Friday morning.", rate, folder);
  Speech speech;
  speech.firstOnset = murmory::testing::speechOnset(first, rate);
  first.resize(first.size() + rate, 0.0f);
  const double secondStart = static_cast<double>(first.size()) / rate + 2.0;
  speech.secondOnset = secondStart + murmory::testing::speechOnset(second, rate);
  second.resize(second.size() + rate, 0.0f);
  auto cut = [&](const std::vector<float>& audio, double start) {
    for (std::size_t i = 0; i + 960 <= audio.size(); i += 960) {
      AudioPcmBuffer b;
      b.sampleRate = rate;
      b.channels = 1;
      b.samples.assign(audio.begin() + static_cast<std::ptrdiff_t>(i), audio.begin() + static_cast<std::ptrdiff_t>(i + 960));
      speech.chunks.push_back({std::move(b), start + static_cast<double>(i) / rate});
    }
  };
  cut(first, 0);
  cut(second, secondStart);
  return speech;
}

}  // namespace

TEST(LiveSpeechTranscriberPocketsphinxTest, FinalLinesInOrderAtTheirPlaceOnTheTimeline) {
  auto recognizer = std::make_shared<PocketsphinxStreamingRecognizer>();
  MURMORY_REQUIRE_INSTALLED(recognizer->isAvailable(), "pocketsphinx-en-us");
  murmory::testing::TempFolder folder;
  const auto speech = twoSentences(folder.path());
  auto chunks = std::make_shared<LiveChunkStream>(100000);
  for (const auto& c : speech.chunks) chunks->push(c);
  chunks->finish();
  LiveSpeechTranscriber transcriber("en_US", LiveRecapConfiguration::standard, recognizer);
  const auto events = allEvents(*transcriber.events(LiveRecapTrack::you, chunks));

  std::vector<LiveRecapLine> finals;
  bool sawVolatileFirst = false;
  for (const auto& e : events) {
    ASSERT_NE(e.kind, LiveTranscriptEvent::Kind::failed);
    if (e.kind == LiveTranscriptEvent::Kind::final) finals.push_back(*e.line);
    if (e.kind == LiveTranscriptEvent::Kind::volatileWords && e.line && finals.empty()) sawVolatileFirst = true;
  }
  EXPECT_TRUE(sawVolatileFirst);
  ASSERT_EQ(finals.size(), 2u);
  EXPECT_NE(finals[0].text.find("team"), std::string::npos) << finals[0].text;
  EXPECT_NE(finals[1].text.find("friday"), std::string::npos) << finals[1].text;
  EXPECT_NEAR(finals[0].start, speech.firstOnset, 0.3);
  EXPECT_NEAR(finals[1].start, speech.secondOnset, 0.3);
}

TEST(LiveSpeechTranscriberPocketsphinxTest, AMissingModelIsReportedAndFailsOnce) {
  AppleSpeechTranscriber::Model missing{"/nonexistent/en-us/en-us", "/nonexistent/dict", "/nonexistent/lm"};
  LiveSpeechTranscriber transcriber("en_US", LiveRecapConfiguration::standard, std::make_shared<PocketsphinxStreamingRecognizer>(missing));
  std::optional<LiveRecapState::UnavailableReason> availability;
  murmory::testing::runOnMain([&]() -> asio::awaitable<void> { availability = co_await transcriber.availability(); });
  EXPECT_EQ(availability, LiveRecapState::UnavailableReason::speechModelMissing);
  auto chunks = std::make_shared<LiveChunkStream>(10);
  chunks->push({pcm(48000, 1, 960, 0), 0});
  chunks->finish();
  EXPECT_EQ(allEvents(*transcriber.events(LiveRecapTrack::you, chunks)), std::vector<LiveTranscriptEvent>{LiveTranscriptEvent::failure()});
}
