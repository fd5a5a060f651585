// A recording asked for of the real binary (`murmory record start`, then `record stop` 3 s after the
// start's answer) on a private sound server, alone and beside 20 long searches sent just before
// (3,900-character searches of the library's most common words, each reading most of the library;
// the start is asked 1 s after they were sent, as a user would while they run). Per arm, the
// medians of the rounds:
//   answer_ms      from asking the start to its answer;
//   unrecorded_ms  how much of the time asked for (from asking the start to asking the stop) the
//                  recording lacks: the capture's late first sample, less the stop's own lag
//                  (negative when the stop's lag is the longer).
// The goal: beside the searches, both within 100 ms of the same figures alone.
//
// The library is the search benchmarks' (SearchBenchLibrary.h: 10,000 recordings with segments,
// slides, key screens and frames): made for the run, or kept at MURMORY_BENCH_LIBRARY. The
// recordings the rounds save are deleted from it once the application has quit.
//
// Last measured (5 rounds, one run, a shared machine with 32 cores, load about 20): alone, answer
// 12.1 ms and unrecorded -6.9 ms; beside 20 searches, answer 11.0 ms and unrecorded -4.0 ms. The
// build before the recording had a pool of its own and the searches took turns, in a run of its
// own (load about 18): alone 10.4 ms and -7.8 ms; beside the searches 2,759 ms and 2,750 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "App/Commands/ControlClient.h"
#include "App/Commands/ControlCommand.h"
#include "BenchFigures.h"
#include "SearchBenchLibrary.h"
#include "support/CaptureServices.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TempFolder.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace support = murmory::testing;
using murmory::bench::besideThisProgram;
using murmory::bench::median;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The application on the library with its own folders and sound server, until destroyed.
class Application {
 public:
  explicit Application(const fs::path& library) {
    fs::create_directories(home_ / "data" / "Murmory");
    fs::create_directories(home_ / "run");
    fs::create_directories(home_ / "tmp");
    fs::create_directories(home_ / "config" / "murmory");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_symlink(library, home_ / "data" / "Murmory" / "larkwell.db");
    // Nothing works on the rounds' recordings, which are deleted once measured.
    std::ofstream(home_ / "config" / "murmory" / "settings.json") << R"({"aiEnabled": false, "autoTranscribe": false})";
    pulse_.run({"pactl", "set-default-source", "mic"});
    support::ProcessOptions options{
        .environment = {"HOME=" + home_.path().string(), "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                        "XDG_CONFIG_HOME=" + (home_ / "config").string(), "XDG_DATA_HOME=" + (home_ / "data").string(),
                        "TMPDIR=" + (home_ / "tmp").string(), "PULSE_SERVER=" + pulse_.server(), "MURMORY_LOG_LEVEL=error"},
        .unset = {"XDG_*", "DBUS_SESSION_BUS_ADDRESS"},
        .output = home_ / "app.log"};
    app_ = support::spawnProcess({besideThisProgram("murmory").string()}, options);
    ready_ = pulse_.ready() && support::eventually(
                                   [&] {
                                     auto reply = ask("status", 5s);
                                     return reply && reply->find("recovery=done") != std::string::npos;
                                   },
                                   300s);
  }
  ~Application() {
    ask("quit", 10s);
    if (!support::waitForExit(app_, 60s)) support::stopProcess(app_);
  }

  bool ready() const { return ready_; }
  murmory::testsupport::PulseServer& pulse() { return pulse_; }
  fs::path recordings() const { return home_ / "Documents" / "Murmory" / "Recordings"; }
  const fs::path& home() const { return home_.path(); }
  std::optional<std::string> ask(const std::string& line, std::chrono::milliseconds timeout = 120s) const {
    return murmory::app::sendControlRequest(socket(), line, timeout);
  }
  fs::path socket() const { return home_ / "run" / "murmory" / "control.sock"; }

 private:
  support::TempFolder home_{fs::temp_directory_path(), "murmory-recording-start-bench-"};
  murmory::testsupport::PulseServer pulse_;
  pid_t app_ = -1;
  bool ready_ = false;
};

struct Round {
  double answer = 0;
  double unrecorded = 0;
};

// One recording, started and stopped through the control socket; none when a request failed.
std::optional<Round> record(Application& app, murmory::db::DatabaseManager& library) {
  std::int64_t newestBefore = 0;
  for (const auto& row : library.getAllRecordings()) newestBefore = std::max(newestBefore, row.id);
  const auto asked = Clock::now();
  const auto started = app.ask("record start");
  const auto answered = Clock::now();
  if (!started || started->rfind("ok", 0) != 0) return std::nullopt;
  std::this_thread::sleep_until(answered + 3s);
  const auto stopAsked = Clock::now();
  const auto stopped = app.ask("record stop");
  if (!stopped || stopped->rfind("ok", 0) != 0) return std::nullopt;
  std::optional<double> recorded;
  support::eventually(
      [&] {
        for (const auto& row : library.getAllRecordings())
          if (row.id > newestBefore) recorded = row.duration;
        return recorded.has_value();
      },
      60s);
  if (!recorded) return std::nullopt;
  return Round{milliseconds(answered - asked), milliseconds(stopAsked - asked) - *recorded * 1000};
}

void BM_RecordingStart(benchmark::State& state) {
  auto& library = murmory::bench::library();
  std::vector<double> aloneAnswer, aloneUnrecorded, besideAnswer, besideUnrecorded;
  {
    Application app(library.file);
    if (!app.ready()) {
      state.SkipWithError("the application never answered ready");
      return;
    }
    std::string words;
    while (words.size() < 3900) words += "the meeting budget review roadmap customer release deadline design invoice ";
    const std::string search = murmory::app::ControlCommand::searchLine(words.substr(0, 3900), false);
    for (auto _ : state) {
      const auto alone = record(app, *library.manager);
      std::vector<std::thread> searches;
      for (int i = 0; i < 20; ++i) searches.emplace_back([&] { app.ask(search); });
      std::this_thread::sleep_for(1s);
      const auto beside = record(app, *library.manager);
      for (auto& search : searches) search.join();
      if (!alone || !beside) {
        state.SkipWithError("a recording request failed");
        return;
      }
      aloneAnswer.push_back(alone->answer);
      aloneUnrecorded.push_back(alone->unrecorded);
      besideAnswer.push_back(beside->answer);
      besideUnrecorded.push_back(beside->unrecorded);
      state.SetIterationTime((beside->answer + alone->answer) / 1000);
    }
  }
  // The library as it was, once the application has let it go.
  for (const auto& row : library.manager->getAllRecordings())
    if (row.id > murmory::bench::kRecordings) library.manager->deleteRecording(row.id);
  state.counters["alone_answer_ms"] = median(aloneAnswer);
  state.counters["alone_unrecorded_ms"] = median(aloneUnrecorded);
  state.counters["beside_answer_ms"] = median(besideAnswer);
  state.counters["beside_unrecorded_ms"] = median(besideUnrecorded);
}
BENCHMARK(BM_RecordingStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// Milliseconds from the movie's time zero to the first sample of track `track` above a quiet level
// (a tone that sounded all along) at or after `fromMilliseconds`; none when the track holds none.
std::optional<double> firstSoundMilliseconds(const fs::path& movie, int track, double fromMilliseconds = 0) {
  const std::string command = "ffmpeg -nostdin -v error -i '" + movie.string() + "' -map 0:a:" + std::to_string(track) +
                              " -ac 1 -ar 48000 -f f32le - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  float buffer[4800];
  std::size_t read, at = 0;
  std::optional<double> first;
  while (!first && (read = fread(buffer, sizeof(float), 4800, pipe)) > 0) {
    for (std::size_t i = 0; i < read && !first; ++i)
      if (std::fabs(buffer[i]) > 0.05f && static_cast<double>(at + i) / 48.0 >= fromMilliseconds)
        first = static_cast<double>(at + i) / 48.0;
    at += read;
  }
  while (fread(buffer, sizeof(float), 4800, pipe) > 0) {
  }
  pclose(pipe);
  return first;
}

// The newest movie of the recordings folder other than `before`.
std::optional<fs::path> newMovie(const fs::path& folder, const std::vector<fs::path>& before) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const auto& path = entry.path();
    if (path.extension() != ".mov" || path.filename().string().ends_with("_video.mov")) continue;
    if (std::find(before.begin(), before.end(), path) == before.end()) return path;
  }
  return std::nullopt;
}
std::vector<fs::path> movies(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) found.push_back(entry.path());
  return found;
}

// Sound already playing into the microphone and the speakers (players with their own latency, as
// media players have), then a recording: how long after the start's answer (`record start`) or the
// recording's own start (a detected call) each track's first captured sample lies. Per arm, the
// medians of the rounds:
//   manual_mic_ms, manual_system_ms   `record start`: the first sample's movie time less the start's
//                                     answer time (the movie's zero lies between asking and answering)
//   call_mic_ms, call_system_ms       a call of the stand-in meeting app, detected: the first
//                                     sample's movie time (zero is the recording's start)
// The goal: each within 100 ms.
//
// Last measured (3 rounds, one run, a shared machine with 32 cores, load about 20): manual_mic_ms
// 7.4, manual_system_ms 7.5, call_mic_ms 21.3, call_system_ms 21.3 against the 100 ms goal. The
// build before measured 1,558, 1,600, 1,403 and 1,409: the sinks rendered up to their players'
// latency (two seconds) ahead and a monitor gives a stream only what is rendered after it connects;
// capture now holds a corked low-latency stream on the speakers and on the microphone's sink, so
// they render no more than about 30 ms ahead.
void BM_FirstCapturedSample(benchmark::State& state) {
  auto& library = murmory::bench::library();
  std::vector<double> manualMic, manualSystem, callMic, callSystem;
  Application app(library.file);
  if (!app.ready()) {
    state.SkipWithError("the application never answered ready");
    return;
  }
  auto& pulse = app.pulse();
  pulse.playTone("micsink", 440, 600, 0.5, std::nullopt);
  pulse.playTone("spk", 660, 600, 0.5, std::nullopt);
  std::this_thread::sleep_for(2s);  // the sound has been playing for a while when the call begins
  for (auto _ : state) {
    {
      const auto before = movies(app.recordings());
      const auto asked = Clock::now();
      const auto started = app.ask("record start");
      const double answer = milliseconds(Clock::now() - asked);
      if (!started || started->rfind("ok", 0) != 0) {
        state.SkipWithError("record start failed");
        return;
      }
      std::this_thread::sleep_for(3s);
      app.ask("record stop");
      const auto movie = newMovie(app.recordings(), before);
      const auto mic = movie ? firstSoundMilliseconds(*movie, 0) : std::nullopt;
      const auto system = movie ? firstSoundMilliseconds(*movie, 1) : std::nullopt;
      manualMic.push_back(mic ? *mic - answer : 3000);
      manualSystem.push_back(system ? *system - answer : 3000);
    }
#ifdef MURMORY_FAKE_MEETING_APP
    {
      const auto before = movies(app.recordings());
      const pid_t zoom = support::spawnProcess({MURMORY_FAKE_MEETING_APP, "--device", "mic"},
                                               {.environment = {"PULSE_SERVER=" + app.pulse().server()},
                                                .output = app.home() / "zoom.log"});
      support::eventually([&] { return app.ask("status", 5s).value_or("").find("recording=recording") != std::string::npos; },
                          30s);
      std::this_thread::sleep_for(3s);
      support::stopProcess(zoom);
      support::eventually([&] { return app.ask("status", 5s).value_or("").find("recording=idle") != std::string::npos; },
                          30s);
      const auto movie = newMovie(app.recordings(), before);
      const auto mic = movie ? firstSoundMilliseconds(*movie, 0) : std::nullopt;
      const auto system = movie ? firstSoundMilliseconds(*movie, 1) : std::nullopt;
      callMic.push_back(mic.value_or(3000));
      callSystem.push_back(system.value_or(3000));
    }
#endif
    state.SetIterationTime(1);
  }
  for (const auto& row : library.manager->getAllRecordings())
    if (row.id > murmory::bench::kRecordings) library.manager->deleteRecording(row.id);
  state.counters["manual_mic_ms"] = median(manualMic);
  state.counters["manual_system_ms"] = median(manualSystem);
  state.counters["call_mic_ms"] = median(callMic);
  state.counters["call_system_ms"] = median(callSystem);
}
BENCHMARK(BM_FirstCapturedSample)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The sound server restarts during a recording (`record start`, tones playing into the microphone
// and the speakers): killed 3 s in, started again 8 s later with its devices (the outage users met),
// the tones played again
// at once. Per track, the median over the rounds of
//   restart_mic_hole_ms, restart_system_hole_ms   from the server's return (its first answer to
//                                                 `pactl info`) to the track's first sound after it,
//                                                 in movie time (zero is the start's answer, within
//                                                 a few milliseconds);
//   restart_server_ms                             from the server's return to the first audio any
//                                                 client gets of the speakers (a `parec` started
//                                                 then): a freshly started output renders its
//                                                 default latency ahead, and what it rendered before
//                                                 a stream connected never reaches that stream;
//   restart_mic_late_ms, restart_system_late_ms   the hole less that: what the recording itself adds.
// The goal: within 500 ms of the server's return (the late figures; the hole where the server gives
// audio at once).
void BM_HoleAfterRestart(benchmark::State& state) {
  auto& library = murmory::bench::library();
  std::vector<double> micHole, systemHole, serverGives, micLate, systemLate;
  Application app(library.file);
  if (!app.ready()) {
    state.SkipWithError("the application never answered ready");
    return;
  }
  auto& pulse = app.pulse();
  auto play = [&] {
    pulse.run({"pactl", "set-default-source", "mic"});
    pulse.run({"pactl", "set-default-sink", "spk"});
    pulse.playTone("micsink", 440, 60);
    pulse.playTone("spk", 660, 60);
  };
  play();
  for (auto _ : state) {
    const auto before = movies(app.recordings());
    const auto started = app.ask("record start");
    const auto zero = Clock::now();
    if (!started || started->rfind("ok", 0) != 0) {
      state.SkipWithError("record start failed");
      return;
    }
    std::this_thread::sleep_until(zero + 3s);
    pulse.stop();
    std::this_thread::sleep_for(8s);
    if (!pulse.restart()) {
      state.SkipWithError("the sound server did not come back");
      return;
    }
    const double returned = milliseconds(Clock::now() - zero);
    // When the server first gives anything of the speakers to a client that asks now.
    std::thread probe([&] {
      const std::string command = "PULSE_SERVER='" + pulse.server() +
                                  "' parec -d spk.monitor --latency-msec=20 --raw 2>/dev/null | head -c 64 >/dev/null";
      std::system(command.c_str());
      serverGives.push_back(milliseconds(Clock::now() - zero) - returned);
    });
    play();
    probe.join();
    std::this_thread::sleep_for(5s);
    app.ask("record stop");
    const auto movie = newMovie(app.recordings(), before);
    const auto mic = movie ? firstSoundMilliseconds(*movie, 0, returned - 1000) : std::nullopt;
    const auto system = movie ? firstSoundMilliseconds(*movie, 1, returned - 1000) : std::nullopt;
    micHole.push_back(mic ? *mic - returned : 5000);
    systemHole.push_back(system ? *system - returned : 5000);
    micLate.push_back(micHole.back() - serverGives.back());
    systemLate.push_back(systemHole.back() - serverGives.back());
    state.SetIterationTime(1);
  }
  for (const auto& row : library.manager->getAllRecordings())
    if (row.id > murmory::bench::kRecordings) library.manager->deleteRecording(row.id);
  state.counters["restart_mic_hole_ms"] = median(micHole);
  state.counters["restart_system_hole_ms"] = median(systemHole);
  state.counters["restart_server_ms"] = median(serverGives);
  state.counters["restart_mic_late_ms"] = median(micLate);
  state.counters["restart_system_late_ms"] = median(systemLate);
  std::printf(
      "hole after a restart: microphone %.0f ms, system audio %.0f ms after the server's return, which gave its first "
      "audio %.0f ms after it: the recording %.0f ms and %.0f ms later than the server (goal: within 500 ms)\n",
      median(micHole), median(systemHole), median(serverGives), median(micLate), median(systemLate));
}
BENCHMARK(BM_HoleAfterRestart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
