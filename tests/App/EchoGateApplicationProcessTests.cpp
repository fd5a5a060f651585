// The echo gate in the real binary, under microphones the user meets: the call played through the
// speakers leaks back into a microphone that also hums, or beside a keyboard the user types on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// The remote side: ten sentences at -20 dBFS, 0.7 s apart, after half a second of silence; where
// each sentence starts goes to `starts` when given.
std::vector<float> remoteSide(const fs::path& folder, std::vector<std::size_t>* starts = nullptr) {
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
    if (starts) starts->push_back(remote.size());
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

// A second loudspeaker (a monitor's beside the laptop's): the call also reaches the microphone
// through a second loopback, `lateMs` later than the first, at `volume` as well.
void secondLoudspeaker(murmory::testsupport::PulseServer& pulse, int lateMs, const char* volume) {
  const std::string before = pulse.output("list short sink-inputs");
  ASSERT_EQ(pulse.run({"pactl", "load-module", "module-loopback", "source=spk.monitor", "sink=micsink",
                       "latency_msec=" + std::to_string(60 + lateMs), "adjust_time=0", "source_dont_move=true", "sink_dont_move=true"}),
            0);
  std::string added;
  ASSERT_TRUE(support::eventually(
      [&] {
        const std::string now = pulse.output("list short sink-inputs");
        if (now.size() <= before.size()) return false;
        // The new sink input is the line the first listing lacks.
        std::size_t at = 0;
        while (at < now.size()) {
          const std::size_t end = now.find('\n', at);
          const std::string line = now.substr(at, end == std::string::npos ? std::string::npos : end - at);
          if (!line.empty() && before.find(line) == std::string::npos) added = line;
          if (end == std::string::npos) break;
          at = end + 1;
        }
        return !added.empty();
      },
      10s));
  ASSERT_EQ(pulse.run({"pactl", "set-sink-input-volume", added.substr(0, added.find_first_of(" \t")), volume}), 0);
}

// More of the remote side's words, none of which the user says: not one may be the user's.
constexpr const char* remoteOnlyWords[] = {"shipped", "thousand", "units",   "customers", "canada",  "delivery", "price",
                                           "increase", "testing",  "wednesday", "europe", "factory", "mexico",  "doubled",
                                           "chicago",  "accounts", "quarter", "revenue",  "twelve",  "percent", "trucks"};

// The user's side: ten sentences in flite's slt voice, whose distinctive words the remote side never
// says, each at -30 dBFS (a user sitting back from a laptop's microphone), as a track on the remote
// side's timeline: each sentence starts `lead` seconds into the remote sentence of its rank, so that
// the two talk at once for most of it.
constexpr const char* userSentences[] = {
    "My garden grows purple tomatoes.",   "The violin needs new strings.",     "The children love chocolate cookies.",
    "My uncle plays the guitar.",         "Please water the orchids tomorrow.", "The dentist fixed my broken tooth.",
    "Elephants swim across the river.",   "I painted the kitchen green.",      "The pilot flew over the mountains.",
    "Bring an umbrella and warm boots.",
};
// Their distinctive words: the recognizer writes all but one or two of them when it hears the user
// alone.
constexpr const char* userWords[] = {"garden",  "purple", "tomatoes", "violin",  "strings", "children", "chocolate", "cookies",
                                     "uncle",   "guitar", "water",    "tomorrow", "dentist", "broken",  "tooth",     "swim",
                                     "river",   "painted", "kitchen", "green",   "pilot",   "mountains", "umbrella"};

std::vector<float> userSide(const fs::path& folder, const std::vector<std::size_t>& remoteStarts, std::size_t length, double lead) {
  std::vector<float> user(length, 0.0f);
  for (std::size_t i = 0; i < std::size(userSentences) && i < remoteStarts.size(); ++i) {
    auto speech = support::fliteSpeech(userSentences[i], rate, folder, "slt");
    const auto gain = static_cast<float>(std::pow(10.0, -30.0 / 20) / std::max(rmsOf(speech), 1e-9));
    const std::size_t at = remoteStarts[i] + static_cast<std::size_t>(lead * rate);
    for (std::size_t k = 0; k < speech.size() && at + k < user.size(); ++k) user[at + k] += speech[k] * gain;
  }
  return user;
}

// The share of the user's talk (10-ms frames over -50 dBFS) during which the remote side talks too.
double doubleTalkShare(const std::vector<float>& user, const std::vector<float>& remote) {
  const std::size_t frame = rate / 100;
  std::size_t talking = 0, both = 0;
  const auto loud = [&](const std::vector<float>& v, std::size_t at) {
    double p = 0;
    for (std::size_t k = at; k < at + frame && k < v.size(); ++k) p += static_cast<double>(v[k]) * v[k];
    return p / frame > 1e-5;
  };
  for (std::size_t at = 0; at + frame <= user.size(); at += frame) {
    if (!loud(user, at)) continue;
    ++talking;
    both += loud(remote, at) ? 1 : 0;
  }
  return talking ? static_cast<double>(both) / static_cast<double>(talking) : 0;
}

// A laptop's fan as its microphone hears it: broadband noise falling 3 dB an octave (Kellet's pink
// filter) and rolled off above 5 kHz, under a tone at its blades' rate 15 dB down gliding from 110 to
// 300 Hz with the fan's speed; the fan speeds up from `lowDB` to `highDB` dBFS and slows again over
// `seconds`.
std::vector<float> fanSound(double seconds, double lowDB, double highDB, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  const auto samples = static_cast<std::size_t>(seconds * rate);
  const double pole = std::exp(-2 * M_PI * 5000.0 / rate);
  double b0 = 0, b1 = 0, b2 = 0, first = 0, second = 0;
  std::vector<double> hiss(samples);
  double power = 0;
  for (double& h : hiss) {
    const double w = white(random);
    b0 = 0.99765 * b0 + w * 0.0990460, b1 = 0.96300 * b1 + w * 0.2965164, b2 = 0.57000 * b2 + w * 1.0526913;
    first = (1 - pole) * (b0 + b1 + b2 + w * 0.1848) + pole * first;
    second = (1 - pole) * first + pole * second;
    h = second;
    power += h * h;
  }
  const double hissRMS = std::sqrt(power / static_cast<double>(std::max<std::size_t>(1, samples)));
  const double toneGain = std::pow(10.0, -15.0 / 20);
  std::vector<float> fan(samples);
  double phase = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double speed = (1 - std::cos(2 * M_PI * static_cast<double>(i) / static_cast<double>(samples))) / 2;
    const double level = std::pow(10.0, (lowDB + (highDB - lowDB) * speed) / 20);
    phase += 2 * M_PI * (110.0 + 190.0 * speed) / rate;
    const double tone = toneGain * std::sqrt(2.0) * std::sin(phase);
    fan[i] = static_cast<float>(level * (hiss[i] / hissRMS + tone) / std::sqrt(1 + toneGain * toneGain));
  }
  return fan;
}

// A rumble a desk or a building carries into the microphone: noise low-passed at 100 Hz (two poles),
// at `levelDB` dBFS RMS.
std::vector<float> rumbleSound(double seconds, double levelDB, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  std::vector<float> rumble(static_cast<std::size_t>(seconds * rate));
  const double pole = std::exp(-2 * M_PI * 100.0 / rate);
  double first = 0, second = 0;
  for (float& r : rumble) {
    first = (1 - pole) * white(random) + pole * first;
    second = (1 - pole) * first + pole * second;
    r = static_cast<float>(second);
  }
  const auto gain = static_cast<float>(std::pow(10.0, levelDB / 20) / std::max(rmsOf(rumble), 1e-12));
  for (float& r : rumble) r *= gain;
  return rumble;
}

// How many of `words` occur among `heard`.
std::size_t found(const std::vector<std::string>& heard, std::span<const char* const> words) {
  std::size_t n = 0;
  for (const char* word : words) n += std::find(heard.begin(), heard.end(), word) != heard.end() ? 1 : 0;
  return n;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return text;
}

}  // namespace

// Calls recorded one after another in the real binary, and the words the library gives the user in
// each.
class EchoGateApplicationProcess : public ApplicationProcess {
 protected:
  // One recording: `background` (when given) plays into the microphone from a second before the
  // recording starts to after it stops; half a second in, `call` plays through the speakers (when
  // given) and `talk` into the microphone (when given) at the same moment, and the recording stops
  // 0.3 s after both end, or after `seconds` without either.
  void record(murmory::testsupport::PulseServer& pulse, const std::optional<fs::path>& background, const std::optional<fs::path>& call,
              const std::optional<fs::path>& talk, double seconds) {
    const std::vector<std::string> environment{"PULSE_SERVER=" + pulse.server()};
    pid_t noise = -1;
    if (background) {
      noise = support::spawnProcess({"paplay", "--device=micsink", background->string()}, {.environment = environment});
      std::this_thread::sleep_for(1s);
    }
    auto [started, startText] = command({"record", "start"});
    ASSERT_EQ(started, 0) << startText;
    std::this_thread::sleep_for(500ms);
    std::vector<pid_t> players;
    if (call) players.push_back(support::spawnProcess({"paplay", "--device=spk", call->string()}, {.environment = environment}));
    if (talk) players.push_back(support::spawnProcess({"paplay", "--device=micsink", talk->string()}, {.environment = environment}));
    if (players.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
    for (const pid_t player : players) EXPECT_EQ(support::waitForExit(player, 120s), 0);
    std::this_thread::sleep_for(300ms);
    auto [stopped, stopText] = command({"record", "stop"});
    ASSERT_EQ(stopped, 0) << stopText;
    if (noise > 0) {
      EXPECT_EQ(support::waitForExit(noise, 60s), 0);
    }
    std::this_thread::sleep_for(1s);
  }

  // True once `count` recordings are transcribed.
  bool transcribed(int count) {
    return support::eventually([&] { return query("select count(*) from transcripts") == std::to_string(count) + "\n"; }, 240s);
  }

  // The words the library gives the user in the `nth` recording made (from 0), in the order said.
  std::vector<std::string> userWordsOf(int nth) {
    const std::string recording = query("select recording_id from transcripts order by recording_id limit 1 offset " + std::to_string(nth));
    if (recording.empty()) return {};
    return support::recognizerWords(query("select s.text from transcript_segments s join transcripts t on s.transcript_id = t.id"
                                          " where t.recording_id = " + recording.substr(0, recording.find('\n')) +
                                          " and s.speaker = 'You' order by s.start_time"));
  }

  // The whole transcript of the `nth` recording made, in lower case.
  std::string transcriptOf(int nth) {
    return query("select lower(full_text) from transcripts order by recording_id limit 1 offset " + std::to_string(nth));
  }

  // The one recording made, the user silent: the call was heard, none of its words is the user's,
  // and the user has at most `mostWords` words; then the app quits.
  void expectNoneOfTheCallAsTheUsers(pid_t app, std::size_t mostWords) {
    ASSERT_TRUE(transcribed(1));
    EXPECT_GE(callHeardIn(0), 3u) << transcriptOf(0);
    const auto mine = userWordsOf(0);
    EXPECT_EQ(found(mine, remoteOnlyWords), 0u) << joined(mine);
    EXPECT_LE(mine.size(), mostWords) << joined(mine);
    EXPECT_EQ(command({"quit"}).first, 0);
    EXPECT_EQ(exitStatus(app), 0);
  }

  // How many of the remote side's words the `nth` recording's transcript holds: the call was heard.
  std::size_t callHeardIn(int nth) {
    const std::string transcript = transcriptOf(nth);
    std::size_t heard = 0;
    for (const char* word : remoteWords) heard += transcript.find(word) != std::string::npos ? 1 : 0;
    return heard;
  }
};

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

// The user sits back from the laptop and talks at -30 dBFS over the remote side: the call's ten
// sentences through the speakers reach the microphone 12 dB down and 60 ms late, about as loud as
// the user, and each of the user's ten sentences (another voice, words of their own) starts 0.8 s
// into the call's sentence of its rank, so both talk at once for about 70% of the user's talk. Alone
// the recognizer writes 22 of the user's 23 distinctive words; with the echo left in, 3 or 4 of
// them, beside five to seven of the call's words. The gate muted the user wherever the call talked
// too: 1 to 3 of the 23 words were the user's in six runs, none of the call's. With the echo
// cancelled first, 9 to 11 in four runs; 12 and 13 in two once the cancelled copy also took the
// place of the frames the gate keeps.
TEST_F(EchoGateApplicationProcess, AQuietUserTalkingOverTheCallKeepsTheirWordsAndNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  std::vector<std::size_t> starts;
  const auto remote = remoteSide(folder_.path(), &starts);
  const auto user = userSide(folder_.path(), starts, remote.size() + rate, 0.8);
  ASSERT_GT(doubleTalkShare(user, remote), 0.6);
  const fs::path remoteFile = folder_ / "remote.wav", userFile = folder_ / "user.wav";
  writeWav(remoteFile, remote);
  writeWav(userFile, user);
  speakersIntoMicrophone(pulse, "-12dB");
  if (HasFatalFailure()) return;
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  record(pulse, std::nullopt, remoteFile, userFile, 0);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(transcribed(1));
  EXPECT_GE(callHeardIn(0), 3u) << transcriptOf(0);
  const auto mine = userWordsOf(0);
  // Well over the echo left in; the recognizer alone takes a few of this voice's for others, and
  // under the echo's residual it loses more.
  EXPECT_GE(found(mine, userWords), 7u) << joined(mine);
  EXPECT_EQ(found(mine, remoteOnlyWords), 0u) << joined(mine);
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// A laptop's fan speeds up from -60 to -40 dBFS over about 17 s and slows down again through each of
// two recordings, the user never speaking: the first holds the fan alone, the second the fan under
// the call (the remote side's ten sentences through the speakers, 24 dB down and 60 ms late). The
// gate read one floor for the whole call, where the fan was quiet: as the fan sped up it stood over
// that floor and the predicted echo between the call's syllables, and was kept there in bursts among
// muted frames (about three quarters of the microphone); the recognizer made words of the bursts
// ("if if thigh"). The fan alone gave the user no word in any run; under the call, 4 in each of six
// runs (18 dB down, as few as 1), and 3 once the canceller's copy filled the kept frames, because
// the echo lost in the loud fan read as the filter losing the path. The echo is judged now only
// where it stands over the noise around it, and where the echo is cancelled into a fan that has
// risen, the fan is kept instead of muted.
TEST_F(EchoGateApplicationProcess, ARampingFanUnderTheCallGivesTheUserNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  const double seconds = static_cast<double>(remote.size()) / rate;
  const fs::path remoteFile = folder_ / "remote.wav", fanFile = folder_ / "fan.wav";
  writeWav(remoteFile, remote);
  // From a second before the recording to a little after it stops.
  writeWav(fanFile, fanSound(seconds + 4, -60, -40, 3));
  speakersIntoMicrophone(pulse, "-24dB");
  if (HasFatalFailure()) return;
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  record(pulse, fanFile, std::nullopt, std::nullopt, seconds);
  if (HasFatalFailure()) return;
  record(pulse, fanFile, remoteFile, std::nullopt, seconds);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(transcribed(2));
  EXPECT_GE(callHeardIn(1), 3u) << transcriptOf(1);
  const auto alone = userWordsOf(0), underCall = userWordsOf(1);
  EXPECT_EQ(found(underCall, remoteOnlyWords), 0u) << joined(underCall);
  // A word or two of the fan's own may come or go between two recordings of it.
  EXPECT_LE(underCall.size(), alone.size() + 2) << "the fan alone gave the user \"" << joined(alone) << "\", under the call \""
                                                << joined(underCall) << "\"";
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}

// Laptop speakers 21 dB down and a monitor's farther off, 27 dB down and 400 ms after them, the
// user silent. The later path lay past the canceller's filter, whose residual was taken for the
// user's talk under the echo and kept (under half the microphone muted, against three quarters by
// the gate): the app stored 50 "You" words, the call's among them (66 with the two paths equally
// loud). The second path is found and the filter reaches it. (With the two equally loud, the gate
// settled on the later path in one run of three, which puts the first path before the reference:
// not followed yet.)
TEST_F(EchoGateApplicationProcess, ASecondLoudspeakerLateGivesTheUserNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  const fs::path remoteFile = folder_ / "remote.wav";
  writeWav(remoteFile, remote);
  speakersIntoMicrophone(pulse, "-21dB");
  if (HasFatalFailure()) return;
  secondLoudspeaker(pulse, 400, "-27dB");
  if (HasFatalFailure()) return;
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  record(pulse, std::nullopt, remoteFile, std::nullopt, 0);
  if (HasFatalFailure()) return;
  expectNoneOfTheCallAsTheUsers(app, 30);
}

// Laptop speakers 21 dB down, turned up by 10 dB a third into the call and then 20 dB down from
// there a third later, the user silent: the echo rides 10 dB over the gain read for the whole call,
// mostly on its quieter stretches, and the gate kept nearly all of the loud stretch, whose words the
// app stored as the user's. The echo's gain is followed through the call.
TEST_F(EchoGateApplicationProcess, ALoudspeakerTurnedUpMidCallGivesTheUserNoneOfTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  const double seconds = static_cast<double>(remote.size()) / rate;
  const fs::path remoteFile = folder_ / "remote.wav";
  writeWav(remoteFile, remote);
  speakersIntoMicrophone(pulse, "-21dB");
  if (HasFatalFailure()) return;
  const std::string inputs = pulse.output("list short sink-inputs");
  const std::string loopback = inputs.substr(0, inputs.find_first_of(" \t"));
  ASSERT_FALSE(loopback.empty());
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  // The turns are made while the call plays (it starts about a second after the recording is asked
  // for): where exactly they fall does not matter.
  std::jthread turns([&](std::stop_token stop) {
    const auto begun = std::chrono::steady_clock::now();
    // A volume with a sign turns the loopback by that much from where it is.
    for (const auto& [at, turn] : {std::pair{1 + seconds / 3, "+10dB"}, std::pair{1 + seconds * 2 / 3, "-20dB"}}) {
      while (!stop.stop_requested() && std::chrono::steady_clock::now() - begun < std::chrono::duration<double>(at))
        std::this_thread::sleep_for(50ms);
      if (stop.stop_requested()) return;
      pulse.run({"pactl", "set-sink-input-volume", loopback, turn});
    }
  });
  record(pulse, std::nullopt, remoteFile, std::nullopt, 0);
  turns.request_stop();
  if (HasFatalFailure()) return;
  expectNoneOfTheCallAsTheUsers(app, 6);
}

// A microphone that hears no echo (a headset, or speakers the microphone does not pick up): it hears
// only a rumble at -40 dBFS (noise low-passed at 100 Hz) through two recordings, the call played on
// the system track in the second, the user silent. Nothing the call plays reaches the microphone, so
// the call may add nothing to it. The gate still fitted an echo to the rumble, muted about half the
// microphone and chopped the rumble into words the user never said ("poop the the up the"): 5 to 10
// "You" words in six runs, none without the call.
TEST_F(EchoGateApplicationProcess, AMicrophoneThatHearsNoEchoGetsNoWordsFromTheCall) {
  murmory::testsupport::PulseServer pulse;
  ASSERT_TRUE(pulse.ready());
  extraEnvironment_.push_back("PULSE_SERVER=" + pulse.server());
  const auto remote = remoteSide(folder_.path());
  const double seconds = static_cast<double>(remote.size()) / rate;
  const fs::path remoteFile = folder_ / "remote.wav", rumbleFile = folder_ / "rumble.wav";
  writeWav(remoteFile, remote);
  writeWav(rumbleFile, rumbleSound(seconds + 4, -40, 4));
  ASSERT_EQ(pulse.run({"pactl", "set-default-source", "mic"}), 0);
  ASSERT_EQ(pulse.run({"pactl", "set-default-sink", "spk"}), 0);
  pid_t app = start();
  ASSERT_GT(app, 0);
  ASSERT_TRUE(waitUntilComposed());
  record(pulse, rumbleFile, std::nullopt, std::nullopt, seconds);
  if (HasFatalFailure()) return;
  record(pulse, rumbleFile, remoteFile, std::nullopt, seconds);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(transcribed(2));
  EXPECT_GE(callHeardIn(1), 3u) << transcriptOf(1);
  const auto alone = userWordsOf(0), underCall = userWordsOf(1);
  EXPECT_LE(underCall.size(), alone.size()) << "the rumble alone gave the user \"" << joined(alone) << "\", under the call \""
                                            << joined(underCall) << "\"";
  EXPECT_EQ(command({"quit"}).first, 0);
  EXPECT_EQ(exitStatus(app), 0);
}
