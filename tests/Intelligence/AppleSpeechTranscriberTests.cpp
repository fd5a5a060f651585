// The system speech recognizer on real speech (flite's kal16 voice, which Debian's US English model
// recognizes well), and its sentence grouping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <random>
#include <sstream>
#include <stop_token>

#include "Intelligence/AudioTrackTestSupport.h"
#include "Intelligence/Transcription/AppleSpeechTranscriber.h"
#include "Platform/Concurrency.h"
#include "support/FliteSpeech.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace murmory::ai {
namespace {

using Raw = AppleSpeechTranscriber::RawSpeechSegment;

// Longest common subsequence: words right and in order.
std::size_t inOrder(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
  return t[a.size()][b.size()];
}

TEST(AppleSpeechTranscriber, RecognizesKnownSentencesInOrder) {
  AppleSpeechTranscriber transcriber;
  ASSERT_TRUE(transcriber.isAvailable());
  murmory::testing::TempFolder dir;
  const std::vector<std::string> sentences = {"The quarterly budget review is scheduled for next Tuesday.",
                                              "Please send the project timeline to the whole team."};
  std::string list;
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    const auto part = dir.path() / ("part" + std::to_string(i) + ".wav");
    ASSERT_EQ(testing::run("flite -voice kal16 -t '" + sentences[i] + "' -o '" + part.string() + "'"), 0);
    list += "file '" + part.string() + "'\nfile '" + (dir.path() / "pause.wav").string() + "'\n";
  }
  ASSERT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -f lavfi -i anullsrc=r=16000:cl=mono -t 1.5 -c:a pcm_s16le '" +
                         (dir.path() / "pause.wav").string() + "'"),
            0);
  std::ofstream(dir.path() / "list.txt") << list;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(testing::run("ffmpeg -nostdin -loglevel error -y -f concat -safe 0 -i '" + (dir.path() / "list.txt").string() +
                         "' -ar 16000 -ac 1 -c:a pcm_s16le '" + speech.string() + "'"),
            0);
  const double duration = static_cast<double>(std::filesystem::file_size(speech) - 44) / 32000.0;

  const auto words = transcriber.transcribeWords(speech, "en_US");
  std::vector<std::string> heard, expected;
  double previousStart = -1;
  for (const auto& w : words) {
    EXPECT_GE(w.start, previousStart);
    EXPECT_LT(w.start, w.end);
    EXPECT_GE(w.start, 0);
    EXPECT_LE(w.end, duration + 0.05);
    EXPECT_GE(w.confidence, 0);
    EXPECT_LE(w.confidence, 1);
    previousStart = w.start;
    heard.push_back(w.text);
  }
  for (const auto& s : sentences)
    for (const auto& w : murmory::testing::recognizerWords(s)) expected.push_back(w);
  EXPECT_GE(inOrder(expected, heard), expected.size() * 3 / 4) << ::testing::PrintToString(heard);
  // The second sentence starts after the first one's pause.
  const auto second = std::find(heard.begin(), heard.end(), "project");
  ASSERT_NE(second, heard.end());
  EXPECT_GT(words[static_cast<std::size_t>(second - heard.begin())].start, 3.0);

  const auto grouped = transcriber.transcribe(speech, "de_CH");
  EXPECT_GE(grouped.size(), 2u);  // the 1.5 s pause ends the first sentence
}

TEST(AppleSpeechTranscriber, RecognitionsAtOnceHearTheSameWords) {
  // The two tracks of a recording are recognized at the same time; each decoder must keep to itself.
  AppleSpeechTranscriber transcriber;
  ASSERT_TRUE(transcriber.isAvailable());
  murmory::testing::TempFolder dir;
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(testing::run("flite -voice kal16 -t 'Please send the project timeline to the whole team.' -o '" +
                         speech.string() + "'"),
            0);
  const auto alone = transcriber.transcribeWords(speech, "en_US");
  ASSERT_FALSE(alone.empty());
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::vector<Raw>>> runs;
    for (int i = 0; i < 4; ++i) {
      runs.push_back(std::async(std::launch::async, [&] { return transcriber.transcribeWords(speech, "en_US"); }));
    }
    for (auto& run : runs) EXPECT_EQ(run.get(), alone);
  }
}

TEST(AppleSpeechTranscriber, MissingFileAndUnknownNames) {
  murmory::testing::LogCapture logs;
  AppleSpeechTranscriber transcriber(AppleSpeechTranscriber::Model::standard(),
                                     [] { return std::vector<std::string>{"Zyxquorth Plimbly", "Dana"}; });
  try {
    transcriber.transcribeWords("/nonexistent/meeting.wav", "en_US");
    ADD_FAILURE();
  } catch (const AppleSpeechTranscriber::AppleSpeechError& e) {
    EXPECT_EQ(e.code(), AppleSpeechErrorCode::audioFileNotFound);
    EXPECT_STREQ(e.what(), "Audio file not found at: /nonexistent/meeting.wav");
  }
  murmory::testing::TempFolder dir;
  testing::writeWav(dir.path() / "silence.wav", std::vector<std::int16_t>(16000, 0));
  EXPECT_TRUE(transcriber.transcribeWords(dir.path() / "silence.wav", "en_US").empty());
  bool logged = false;
  for (const auto& m : logs.messages("AppleSpeechTranscriber")) logged |= m.rfind("Could not set contextual strings: ", 0) == 0;
  EXPECT_TRUE(logged);

  AppleSpeechTranscriber missingModel({"/nonexistent/hmm", "/nonexistent/dict", "/nonexistent/lm"});
  EXPECT_FALSE(missingModel.isAvailable());
  EXPECT_THROW(missingModel.transcribeWords(dir.path() / "silence.wav", "en_US"), AppleSpeechTranscriber::AppleSpeechError);
}

// A microphone that hums (mains, a fan, a charger) before anyone speaks: the recognizer learned the
// floor only as it went, so the hum it heard first passed for speech and came out as a word ("lol",
// "why", "bowl"). The words said after it keep their times.
TEST(AppleSpeechTranscriber, AHumHeardBeforeTheFirstWordIsNoWord) {
  AppleSpeechTranscriber transcriber;
  murmory::testing::TempFolder dir;
  const auto part = dir.path() / "sentence.wav";
  ASSERT_EQ(testing::run("flite -voice kal16 -t 'Please send the project timeline to the whole team.' -o '" + part.string() + "'"), 0);
  const auto said = testing::readSamples(part);
  double saidPower = 0;
  for (const auto v : said) saidPower += static_cast<double>(v) * v;
  // at -20 dBFS, as a voice near the microphone
  const double saidGain = 0.1 * 32767 / std::sqrt(saidPower / static_cast<double>(std::max<std::size_t>(1, said.size())));
  std::vector<double> sentence(said.begin(), said.end());
  for (auto& v : sentence) v *= saidGain;
  struct Hum {
    double hertz, dbfs;
    unsigned phases;        // seed of the harmonics' phases
    double leadingSilence;  // seconds of digital silence before the hum, as a capture's start has
  };
  const Hum hums[] = {{120, -40, 1, 0}, {120, -40, 2, 0.1}, {120, -36, 2, 0}, {60, -36, 1, 0.1},
                      {60, -40, 2, 0},  {100, -40, 3, 0.1}, {50, -40, 1, 0}};
  for (const auto& h : hums) {
    SCOPED_TRACE(::testing::Message() << h.hertz << " Hz at " << h.dbfs << " dBFS, phases " << h.phases);
    const std::size_t lead = static_cast<std::size_t>(h.leadingSilence * 16000), humFirst = 3 * 16000;
    const std::size_t total = lead + humFirst + sentence.size() + 8000;
    std::mt19937 rng(h.phases);
    std::uniform_real_distribution<double> phase(0, 2 * M_PI);
    std::vector<double> phases(11);
    for (auto& p : phases) p = phase(rng);
    std::vector<double> hum(total - lead);
    double power = 0;
    for (std::size_t i = 0; i < hum.size(); ++i) {
      for (int k = 1; k <= 10; ++k) hum[i] += std::sin(2 * M_PI * h.hertz * k * static_cast<double>(i) / 16000 + phases[k]) / k;
      power += hum[i] * hum[i];
    }
    const double gain = std::pow(10.0, h.dbfs / 20) / std::sqrt(power / static_cast<double>(hum.size())) * 32767;
    std::vector<std::int16_t> audio(total, 0);
    for (std::size_t i = 0; i < hum.size(); ++i) {
      const double voice = i >= humFirst && i - humFirst < sentence.size() ? sentence[i - humFirst] : 0.0;
      audio[lead + i] = static_cast<std::int16_t>(std::clamp(std::lround(hum[i] * gain + voice), -32768L, 32767L));
    }
    const auto file = dir.path() / "hum.wav";
    testing::writeWav(file, audio);

    // (The recognizer makes little of one sentence after seconds of a hum, with or without this: its
    // mean spectrum is the hum's by then. What it makes lies where the sentence was said.)
    const auto words = transcriber.transcribeWords(file, "en_US");
    const double spoken = static_cast<double>(lead + humFirst) / 16000, ended = spoken + static_cast<double>(sentence.size()) / 16000;
    EXPECT_FALSE(words.empty());
    for (const auto& w : words) {
      EXPECT_GE(w.start, spoken - 0.05) << w.text << " at " << w.start;
      EXPECT_LE(w.start, ended) << w.text << " at " << w.start;
    }
  }
}

// A voice that never pauses (here one sentence said over and over with its gaps taken out) is cut
// into bounded utterances, and the words on both sides of a cut are still heard.
TEST(AppleSpeechTranscriber, SpeechThatNeverPausesIsCutIntoBoundedUtterances) {
  murmory::testing::LogCapture logs;
  AppleSpeechTranscriber transcriber;
  murmory::testing::TempFolder dir;
  const auto sentence = dir.path() / "sentence.wav";
  ASSERT_EQ(testing::run("flite -voice kal16 -t 'Please send the project timeline to the whole team' -o '" +
                         sentence.string() + "'"),
            0);
  std::vector<std::int16_t> spoken;
  std::size_t quiet = 0;
  for (std::int16_t sample : testing::readSamples(sentence)) {
    quiet = std::abs(sample) < 300 ? quiet + 1 : 0;
    if (quiet < 320) spoken.push_back(sample);  // no quiet stretch over 20 ms
  }
  ASSERT_FALSE(spoken.empty());
  const double seconds = AppleSpeechTranscriber::maxUtteranceSeconds * 1.3;
  std::vector<std::int16_t> unbroken;
  while (unbroken.size() < static_cast<std::size_t>(seconds * 16000)) unbroken.insert(unbroken.end(), spoken.begin(), spoken.end());
  const auto file = dir.path() / "unbroken.wav";
  testing::writeWav(file, unbroken);

  const auto words = transcriber.transcribeWords(file, "en_US");
  int cuts = 0;
  for (const auto& m : logs.messages("AppleSpeechTranscriber")) cuts += m == "No pause in 30 s of speech: the utterance ends there";
  EXPECT_EQ(cuts, 1);
  const auto heardBetween = [&](double from, double to) {
    return std::count_if(words.begin(), words.end(), [&](const Raw& w) { return w.start >= from && w.end <= to; });
  };
  EXPECT_GT(heardBetween(0, AppleSpeechTranscriber::maxUtteranceSeconds), 20);
  EXPECT_GT(heardBetween(AppleSpeechTranscriber::maxUtteranceSeconds, seconds), 5);
}

// Sentences with pauses of about half a second, as people leave them: the recognizer's voice
// detector may end one stretch of speech and begin the next between two of our reads, and the words
// were then stamped with the later stretch's start, seconds after they were said.
TEST(AppleSpeechTranscriber, WordsKeepTheirTimesAcrossShortPauses) {
  AppleSpeechTranscriber transcriber;
  murmory::testing::TempFolder dir;
  struct Spoken {
    const char* text;
    const char* word;  // said only in this sentence
    double pause;      // seconds of silence after it
  };
  const Spoken sentences[] = {
      {"The printer is broken again on the second floor.", "printer", 0.55},
      {"Please book the conference room for Thursday morning.", "conference", 0.6},
      {"The interview is scheduled for Tuesday afternoon.", "interview", 0.5},
      {"Please send the budget report to the finance department.", "budget", 0.65},
      {"I will sign the documents and return the folder.", "documents", 0.55},
      {"The spreadsheet is missing the numbers for September.", "spreadsheet", 0.6},
      {"Please order more coffee for the kitchen.", "coffee", 0.7},
      {"The presentation is ready for the client.", "presentation", 1.0},
  };
  std::vector<std::int16_t> audio;
  std::vector<std::pair<double, double>> spans;
  for (const auto& s : sentences) {
    const auto part = dir.path() / "part.wav";
    ASSERT_EQ(testing::run("flite -voice kal16 -t '" + std::string(s.text) + "' -o '" + part.string() + "'"), 0);
    auto samples = testing::readSamples(part);
    // flite's own silence at both ends taken off, so the pauses are as long as said
    const auto loud = [](std::int16_t v) { return std::abs(v) > 300; };
    samples.erase(std::find_if(samples.rbegin(), samples.rend(), loud).base(), samples.end());
    samples.erase(samples.begin(), std::find_if(samples.begin(), samples.end(), loud));
    spans.emplace_back(audio.size() / 16000.0, (audio.size() + samples.size()) / 16000.0);
    audio.insert(audio.end(), samples.begin(), samples.end());
    audio.insert(audio.end(), static_cast<std::size_t>(s.pause * 16000), 0);
  }
  // Also after seconds of digital silence, which the recognizer never hears: its words still lie
  // at the file's times.
  for (const double silence : {0.0, 2.5}) {
    SCOPED_TRACE(::testing::Message() << silence << " s of silence first");
    std::vector<std::int16_t> track(static_cast<std::size_t>(silence * 16000), 0);
    track.insert(track.end(), audio.begin(), audio.end());
    const auto file = dir.path() / "pauses.wav";
    testing::writeWav(file, track);

    const auto words = transcriber.transcribeWords(file, "en_US");
    std::size_t found = 0;
    for (std::size_t i = 0; i < std::size(sentences); ++i) {
      for (const auto& w : words) {
        if (w.text != sentences[i].word) continue;
        ++found;
        EXPECT_GE(w.start, silence + spans[i].first - 0.05) << w.text;
        EXPECT_LE(w.end, silence + spans[i].second + 0.05) << w.text;
      }
    }
    EXPECT_GE(found, std::size(sentences) - 2) << ::testing::PrintToString(words.size());
  }
}

// A stop is seen before the next window of audio goes to the decoder, in each of the recognizer's
// loops: the opening sound it hears first, the opening it holds before the track (up to an
// utterance's length where the sound is sparse: seconds of decoding), and the track itself.
TEST(AppleSpeechTranscriber, AStopIsSeenBeforeTheNextDecodingWindow) {
  murmory::testing::TempFolder dir;
  const auto part = dir.path() / "sentence.wav";
  ASSERT_EQ(testing::run("flite -voice kal16 -t 'Please send the project timeline to the whole team.' -o '" + part.string() + "'"), 0);
  const auto said = testing::readSamples(part);
  ASSERT_FALSE(said.empty());
  // The sentence said over and over: `sparse` seconds of it with only every 32nd sample kept (under
  // a second of sound in 30 s), then `plain` seconds of it whole.
  const auto track = [&](double sparse, double plain) {
    std::vector<std::int16_t> audio;
    for (std::size_t i = 0; i < static_cast<std::size_t>((sparse + plain) * 16000); ++i) {
      const std::int16_t v = said[i % said.size()];
      audio.push_back(i < static_cast<std::size_t>(sparse * 16000) && i % 32 != 0 ? 0 : v);
    }
    return audio;
  };
  const struct {
    const char* name;
    std::vector<std::int16_t> audio;
    int stopAt;  // the window of audio given to the decoder during which the stop comes
  } cases[] = {
      {"the opening sound heard first", track(35, 5), 1},
      {"the opening held before the track", track(35, 5), 10},
      {"a short track held whole", track(20, 0), 10},
      {"the track", track(0, 20), 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / "track.wav";
    testing::writeWav(file, c.audio);
    std::stop_source stop;
    int windows = 0;
    AppleSpeechTranscriber transcriber(AppleSpeechTranscriber::Model::standard(), {}, [&] {
      if (++windows == c.stopAt) stop.request_stop();
    });
    try {
      transcriber.transcribeWords(file, "en_US", stop.get_token());
      ADD_FAILURE() << "not stopped";
    } catch (const platform::ConcurrencyError& e) {
      EXPECT_EQ(e.code(), platform::ConcurrencyErrorCode::cancelled);
    }
    EXPECT_EQ(windows, c.stopAt);
  }
}

TEST(AppleSpeechTranscriber, SentenceGrouping) {
  using G = AppleSpeechTranscriber;
  auto texts = [](const std::vector<Raw>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.text);
    return out;
  };
  EXPECT_TRUE(G::groupSegmentsIntoSentences({}).empty());
  EXPECT_EQ(texts(G::groupSegmentsIntoSentences({{0, 0.4, "Done.", 1}, {0.5, 0.8, "next", 1}})),
            (std::vector<std::string>{"Done.", "next"}));
  EXPECT_EQ(texts(G::groupSegmentsIntoSentences({{0, 0.3, "a", 1}, {1.3, 1.6, "b", 1}})), (std::vector<std::string>{"a", "b"}));
  const auto joined = G::groupSegmentsIntoSentences({{0, 0.3, "a", 0.5f}, {0.4, 0.6, "b", 1}});
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], (Raw{0, 0.6, "a b", 0.75f}));
  std::vector<Raw> many;
  for (int i = 0; i < 31; ++i) many.push_back({i * 0.1, i * 0.1 + 0.05, "w", 1});
  const auto split = G::groupSegmentsIntoSentences(many);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_DOUBLE_EQ(split[0].end, 29 * 0.1 + 0.05);
  EXPECT_EQ(split[1].text, "w");
}

}  // namespace
}  // namespace murmory::ai
