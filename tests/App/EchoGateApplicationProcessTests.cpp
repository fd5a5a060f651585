// The echo gate in the real binary, under microphones the user meets: the call played through the
// speakers leaks back into a microphone that also hums, or beside a keyboard the user types on.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ApplicationProcessFixture.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/FliteSpeech.h"
#include "support/Process.h"
#include "support/TypingSound.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;
using murmory::testing::ApplicationProcess;

namespace {

constexpr int rate = 48000;

void writeWav(const fs::path& file, const std::vector<float>& samples) {
  const fs::path raw = file.string() + ".f32";
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  ASSERT_EQ(support::runProcess({"sox", "-t", "raw", "-r", std::to_string(rate), "-e", "floating-point", "-b", "32", "-c", "1",
                                 raw.string(), "-b", "16", file.string()},
                                {}),
            0);
}

double rmsOf(const std::vector<float>& v) {
  double p = 0;
  for (const float s : v) p += static_cast<double>(s) * s;
  return std::sqrt(p / static_cast<double>(std::max<std::size_t>(1, v.size())));
}

// The remote side: ten sentences at -20 dBFS, 0.7 s apart, after half a second of silence.
std::vector<float> remoteSide(const fs::path& folder) {
  const char* const sentences[] = {
      "We shipped a thousand units last week.",     "Our customers in Canada want faster delivery.",
      "They expect a price increase next month.",   "My team finished testing by Wednesday.",
      "Sales were strong in Europe this year.",     "Our factory in Mexico doubled its output.",
      "They opened a big store in Chicago.",        "We lost two big accounts last quarter.",
      "Revenue grew by twelve percent.",            "Our trucks arrive at noon every day.",
  };
  std::vector<float> remote(rate / 2, 0.0f);
  for (const char* text : sentences) {
    auto speech = support::fliteSpeech(text, rate, folder, "kal16");
    const auto gain = static_cast<float>(0.1 / std::max(rmsOf(speech), 1e-9));  // -20 dBFS
    for (float s : speech) remote.push_back(s * gain);
    remote.insert(remote.end(), rate * 7 / 10, 0.0f);
  }
  return remote;
}

// Some of the remote side's words, to check the call was heard.
constexpr const char* remoteWords[] = {"shipped", "customers", "canada", "price", "testing",
                                       "europe",  "factory",   "chicago", "revenue", "trucks"};

// The microphone hears the speakers `volume` down through the sound server's loopback, 60 ms late.
// The loopback holds its latency where it starts: left to adjust, it starts near 20 ms and walks its
// rate towards 60 ms through the call, a path that moves by 40 ms, where this call's room holds
// still. Drifting paths are the bench's.
void speakersIntoMicrophone(murmory::testsupport::PulseServer& pulse, const char* volume = "-18dB") {
  ASSERT_EQ(pulse.run({"pactl", "load-module", "module-loopback", "source=spk.monitor", "sink=micsink", "latency_msec=60", "adjust_time=0",
                       "source_dont_move=true", "sink_dont_move=true"}),
            0);
  std::string loopback;
  ASSERT_TRUE(support::eventually([&] { return !(loopback = pulse.output("list short sink-inputs")).empty(); }, 10s));
  ASSERT_EQ(pulse.run({"pactl", "set-sink-input-volume", loopback.substr(0, loopback.find_first_of(" \t")), volume}), 0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "spk"}), 0);
}

}  // namespace

// The remote side talks for about 25 s, played into the speakers; the microphone hears the speakers
// 18 dB down through the sound server's loopback (60 ms late, as a room's path is), under a 100 Hz
// hum with its harmonics at -40 dBFS, and the user never speaks. The hum once passed for the user in
// every pause of the call and turned the gate off: the app stored over a hundred "You" words in
// such a call.
TEST_F(ApplicationProcess, AHummingMicrophoneUnderTheCallsEchoGivesTheUserNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  // The hum is on before the recording starts and after it stops: its onset is a sound of its own.
  std::vector<float> hum(remote.size() + 5 * rate, 0.0f);
  for (int k = 1; k <= 10; ++k)
    for (std::size_t i = 0; i < hum.size(); ++i)
      hum[i] += static_cast<float>(std::sin(2 * M_PI * 100.0 * k * static_cast<double>(i) / rate + 0.7 * k * k) / k);
  const auto humGain = static_cast<float>(0.01 / rmsOf(hum));  // -40 dBFS
  for (float& s : hum) s *= humGain;
  const fs::path remoteFile = folder_ / "remote.wav", humFile = folder_ / "hum.wav";
  writeWav(remoteFile, remote);
  writeWav(humFile, hum);
  // A loopback left to adjust its latency once moved the path by 40 ms through the call: the gate
  // settled on 20 ms and let echo words through.
  speakersIntoMicrophone(pulse);
  if (HasFatalFailure()) return;
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  pid_t humming = support::spawnProcess({"paplay", "--device=micsink", humFile.string()},
                                        {.environment = {"PULSE_SERVER=" + pulse.server()}});
  std::this_thread::sleep_for(1s);
  auto [started, startText] = command({"record", "start"});
  ASSERT_EQ(started, 0) << startText;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(pulse.run({"paplay", "--device=spk", remoteFile.string()}), 0);
  std::this_thread::sleep_for(300ms);
  auto [stopped, stopText] = command({"record", "stop"});
  ASSERT_EQ(stopped, 0) << stopText;
  EXPECT_EQ(support::waitForExit(humming, 60s), 0);

  std::string transcript;
  ASSERT_TRUE(support::eventually(
      [&] {
        transcript = query("select lower(full_text) from transcripts");
        return !transcript.empty();
      },
      120s));
  // The remote side was heard, and nothing of it was given to the user.
  std::size_t heard = 0;
  for (const char* word : remoteWords) heard += transcript.find(word) != std::string::npos ? 1 : 0;
  EXPECT_GE(heard, 3u) << transcript;
  // Not one word for the user. Before the remote side starts, the microphone holds the hum alone,
  // which the recognizer took for speech as it began and made a word of in about a fifth of the
  // runs, until it first heard the track's opening sound to learn its floor. After it: the echo
  // through the sound server's loopback wanders widely around its gain, and a word or two of it at
  // its loudest passed for the user until the margin over the predicted echo grew with that spread.
  const std::string mine = query("select count(*) from transcript_segments where speaker = 'You' and length(trim(text)) > 0");
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(std::stoi(mine), 0) << query("select start_time, end_time, text from transcript_segments where speaker = 'You'");
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// The user types through two recordings and never speaks: the first holds the typing alone, the
// second the typing under the call (the remote side's ten sentences through the speakers, 26 dB down
// and 60 ms late: a faint echo beside loud clicks). The clicks are words of their own to the
// recognizer now and then; the call adds none to them. Each click stood over the echo, was taken for the user's talk and kept 0.3 s of the
// echo around it: the app stored 33 "You" words in such a call where the typing alone gave 18.
TEST_F(ApplicationProcess, TypingUnderTheCallGivesTheUserNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  const double seconds = static_cast<double>(remote.size()) / rate + 1;
  const fs::path remoteFile = folder_ / "remote.wav", typingFile = folder_ / "typing.wav";
  writeWav(remoteFile, remote);
  writeWav(typingFile, support::typingSound(seconds, rate, 5));
  speakersIntoMicrophone(pulse, "-26dB");
  if (HasFatalFailure()) return;
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  const auto record = [&](bool withCall) {
    auto [started, startText] = command({"record", "start"});
    ASSERT_EQ(started, 0) << startText;
    pid_t typing = support::spawnProcess({"paplay", "--device=micsink", typingFile.string()},
                                         {.environment = {"PULSE_SERVER=" + pulse.server()}});
    if (withCall) {
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(pulse.run({"paplay", "--device=spk", remoteFile.string()}), 0);
    }
    EXPECT_EQ(support::waitForExit(typing, 120s), 0);
    auto [stopped, stopText] = command({"record", "stop"});
    ASSERT_EQ(stopped, 0) << stopText;
    std::this_thread::sleep_for(1s);
  };
  record(false);
  if (HasFatalFailure()) return;
  record(true);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(support::eventually([&] { return query("select count(*) from transcripts") == "2\n"; }, 240s));
  // The user's words of each recording, in the order they were made.
  std::map<std::int64_t, std::size_t> mine;
  for (const auto id : {0, 1}) {
    const std::string recording = query("select recording_id from transcripts order by recording_id limit 1 offset " + std::to_string(id));
    ASSERT_FALSE(recording.empty());
    const std::string text = query("select group_concat(s.text, ' ') from transcript_segments s join transcripts t on s.transcript_id = t.id"
                                   " where t.recording_id = " + recording.substr(0, recording.find('\n')) + " and s.speaker = 'You'");
    std::istringstream words(text);
    std::size_t count = 0;
    for (std::string w; words >> w;) ++count;
    mine[id] = count;
  }
  const std::string transcript = query("select lower(full_text) from transcripts order by recording_id desc limit 1");
  std::size_t heard = 0;
  for (const char* word : remoteWords) heard += transcript.find(word) != std::string::npos ? 1 : 0;
  EXPECT_GE(heard, 3u) << transcript;
  EXPECT_LE(mine[1], mine[0]) << "the typing alone gave the user " << mine[0] << " words, under the call "
                              << query("select s.start_time, s.text from transcript_segments s join transcripts t on s.transcript_id = t.id"
                                       " where s.speaker = 'You' order by t.recording_id, s.start_time");
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}
