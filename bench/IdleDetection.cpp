// What watching for meetings costs while nothing happens: one microphone poll (the sound server's
// recording streams, resolved to apps) and one running-app check (the /proc walk of the workspace),
// against a bare /proc walk that reads each process's stat. Idle detection polls the microphone
// every second and checks the apps every 5 s, so one idle minute costs 60 polls and 12 checks
// (CPU ms per idle minute = 60 x the poll's CPU time + 12 x the check's).
//
// Runs against a private PulseAudio of its own; the poll is measured with nobody on the microphone
// (idle) and with one other app recording from it.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <fstream>
#include <memory>

#include "App/MeetingDetector.h"
#include "Platform/AudioCapture.h"
#include "Platform/Workspace.h"
#include "Sonvelt/MediaDeviceMonitor.h"
#include "support/CaptureServices.h"

using namespace murmory;

namespace {

struct Services {
  testsupport::PulseServer server;
  std::shared_ptr<platform::AudioCaptureService> audio;
  pid_t recorder = -1;
  Services() { audio = platform::makePulseAudioCaptureService(server.server()); }
  ~Services() { stopRecorder(); }
  void startRecorder() {
    if (recorder > 0) return;
    recorder = testing::spawnProcess({"parecord", "--device=mic", "--raw", "/dev/null"},
                                     {.environment = {"PULSE_SERVER=" + server.server()}, .output = server.dir() / "rec.log"});
  }
  void stopRecorder() {
    testing::stopProcess(recorder);
    recorder = -1;
  }
};

Services& services() {
  static Services s;
  return s;
}

// The monitor's poll: what runs every second while detection waits for a call.
void MicrophonePoll(benchmark::State& state) {
  if (state.range(0) != 0) {
    services().startRecorder();
  } else {
    services().stopRecorder();
  }
  auto monitor = sonvelt::MediaDeviceMonitor::create(services().audio);
  for (auto _ : state) {
    auto users = monitor->currentMicrophoneUsers();
    benchmark::DoNotOptimize(users);
  }
  state.SetLabel(state.range(0) != 0 ? "another app records; 60 per minute" : "idle; 60 per minute");
}
BENCHMARK(MicrophonePoll)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void RunningAppCheck(benchmark::State& state) {
  auto workspace = platform::Workspace::makeLinux();
  const std::set<std::string> enabled{"zoom", "teams", "meet", "slack", "discord"};
  for (auto _ : state) {
    auto apps = workspace->runningApplications();
    int matched = 0;
    for (const auto& app : apps) {
      if (app.name && app.bundleID && app::MeetingDetector::matchingMeetingApp(enabled, *app.name, app.bundleID)) {
        ++matched;
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetLabel("12 per idle minute");
}
BENCHMARK(RunningAppCheck)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor: read /proc/<pid>/stat of every process, nothing more.
void BareProcWalk(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t bytes = 0;
    if (DIR* dir = ::opendir("/proc")) {
      while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        bytes += line.size();
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BareProcWalk)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
