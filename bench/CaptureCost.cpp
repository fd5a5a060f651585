// CPU cost of capturing one recording: the microphone and system-audio tracks, and the meeting
// window's 1080p video at 30 frames per second, fed as synthetic buffers through the fake back ends
// into the real engine, recorder and writers. Reports CPU seconds per recorded minute.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cmath>
#include <filesystem>

#include "Platform/FakeAudioCapture.h"
#include "Platform/FakeWindowCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/ScreenRecorder.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::filesystem::path scratch() {
  auto dir = std::filesystem::temp_directory_path() / ("murmory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

struct AudioRig {
  std::shared_ptr<platform::FakeAudioCaptureService> audio = std::make_shared<platform::FakeAudioCaptureService>();
  std::shared_ptr<AudioCaptureEngine> engine;
  AudioRig() {
    audio->setDevices({{"mic", "Microphone", false, true, 48000, 1}, {"spk.monitor", "Speakers", true, false, 48000, 2}},
                      "mic", "spk.monitor");
    CapturePermissions p;
    p.microphoneStatus = [] { return 3; };
    p.screenCaptureGranted = [] { return true; };
    engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard, p, audio);
    engine->waitForPendingEvents();
  }
  // One 10 ms buffer per track with speech-like content, stamped `t` ns on the host clock.
  void feed(std::int64_t t, std::int64_t index) {
    platform::AudioPcmBuffer mic{48000, 1, t, std::vector<float>(480)};
    platform::AudioPcmBuffer system{48000, 2, t, std::vector<float>(960)};
    for (int i = 0; i < 480; ++i) {
      double x = static_cast<double>(index * 480 + i) / 48000;
      mic.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * x) * std::sin(2 * M_PI * 3 * x));
      system.samples[2 * i] = system.samples[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * x));
    }
    audio->emit("mic", std::move(mic));
    audio->emit("spk.monitor", std::move(system));
  }
};

platform::WindowFrame syntheticFrame(int index, std::int64_t t) {
  const int w = 1920, h = 1080;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 3 / 2);
  // A slide with a moving cursor-sized block: mostly still, as a shared screen is.
  std::fill(pixels->begin(), pixels->begin() + static_cast<std::size_t>(w) * h, 200);
  std::fill(pixels->begin() + static_cast<std::size_t>(w) * h, pixels->end(), 128);
  for (int y = 100; y < 140; ++y) {
    for (int x = 0; x < 40; ++x) (*pixels)[static_cast<std::size_t>(y) * w + (index * 8 + x) % w] = 30;
  }
  for (int y = 300; y < 700; y += 40) {
    for (int x = 200; x < 1700; ++x) (*pixels)[static_cast<std::size_t>(y) * w + x] = 20;
  }
  platform::WindowFrame f;
  f.status = platform::WindowFrameStatus::complete;
  f.width = w;
  f.height = h;
  f.hostTimeNanoseconds = t;
  f.nv12 = std::move(pixels);
  return f;
}

void run(benchmark::State& state, bool withVideo) {
  const double minutes = static_cast<double>(state.range(0));
  for (auto _ : state) {
    auto dir = scratch();
    AudioRig rig;
    auto display = std::make_shared<platform::FakeWindowCaptureService>();
    platform::WindowInfo window;
    window.id = 7;
    window.title = "Zoom Meeting";
    window.frame = {0, 0, 1920, 1080};
    window.onScreen = true;
    window.owner = platform::WindowOwner{1, std::string("us.zoom.xos"), std::string("zoom.us")};
    display->setWindows({window});
    auto recorder = ScreenRecorder::create({1920, 1080, 30.0, 5'000'000, true}, display);

    double cpuBefore = processCpuSeconds();
    rig.engine->startRecording(std::nullopt, "Bench", dir);
    if (withVideo) recorder->startRecording("us.zoom.xos", dir, std::string("Bench"));
    const std::int64_t start = platform::hostTimeNanoseconds();
    const auto buffers = static_cast<std::int64_t>(minutes * 60 * 100);  // 10 ms each
    int frame = 0;
    for (std::int64_t i = 0; i < buffers; ++i) {
      std::int64_t t = start + i * 10'000'000;
      rig.feed(t, i);
      // 30 frames per second: one frame every 3 or 4 audio buffers.
      while (withVideo && static_cast<std::int64_t>(frame) * 1'000'000'000 / 30 <= i * 10'000'000) {
        display->deliver(syntheticFrame(frame, start + static_cast<std::int64_t>(frame) * 1'000'000'000 / 30));
        ++frame;
      }
    }
    rig.engine->stopRecording();
    if (withVideo) recorder->stopRecording();
    double cpu = processCpuSeconds() - cpuBefore;
    state.counters["cpu_s_per_recorded_min"] = cpu / minutes;
    state.counters["media_minutes"] = minutes;
    std::filesystem::remove_all(dir);
  }
}

void BM_CaptureAudioOnly(benchmark::State& state) { run(state, false); }
void BM_CaptureAudioAndVideo1080p30(benchmark::State& state) { run(state, true); }

}  // namespace

BENCHMARK(BM_CaptureAudioOnly)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CaptureAudioAndVideo1080p30)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
