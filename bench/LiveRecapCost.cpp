// CPU of a recording with the live recap on, against the same recording with it off. Both tracks
// go through the capture engine at real time (a remote side that talks, now and then naming the
// user, and the user answering more quietly), audio only; with the recap on, the application's
// live audio source feeds the real session, pocketsphinx on both tracks and the stand-in for the
// on-device model on the tiny random model, which refreshes every minute as the standard settings
// say. Reports CPU seconds per recorded minute of the whole process and of capture's own threads
// (those that exist once the recording has started, before the recap's, the session's loop left
// out; the buffers' hand-over from the sound server counts as capture's), and the refreshes made.
//   bench_LiveRecapCost --benchmark_filter=/3    (three-minute recordings; /60 for an hour)
// Last measured (three minutes, a busy shared machine): 21.1 CPU-s per recorded minute with the
// recap (5 summaries) against 3.1 without; capture's threads 3.36 against 3.12; no buffer dropped.
#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "App/Processing/LiveRecapEngineSource.h"
#include "BenchModels.h"
#include "Intelligence/LiveRecap/LiveRecapSession.h"
#include "Intelligence/RAG/InstalledLocalModel.h"
#include "Intelligence/RAG/SystemFoundationModelBackend.h"
#include "Platform/FakeAudioCapture.h"
#include "Platform/FakePowerState.h"
#include "Platform/TimeUtil.h"
#include "Platform/UserDefaults.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "support/FliteSpeech.h"
#include "support/TinyLocalModel.h"

namespace {

using namespace murmory;
constexpr int kRate = 48000;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU seconds of each thread of the process now.
std::map<int, double> threadCpuSeconds() {
  std::map<int, double> seconds;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    if (f.size() < 13) continue;  // utime and stime are the 12th and 13th after the name
    seconds[std::stoi(entry.path().filename().string())] = (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return seconds;
}

struct Speech {
  std::vector<float> remote;      // a minute of the remote side, looped
  std::vector<float> microphone;  // the same minute of the user, quieter
};

const Speech& speech() {
  static const Speech s = [] {
    const auto folder = std::filesystem::temp_directory_path() / "murmory-bench-live-recap";
    std::filesystem::create_directories(folder);
    Speech s;
    s.remote.assign(60 * kRate, 0.0f);
    s.microphone.assign(60 * kRate, 0.0f);
    const char* remote[] = {"Alex, can you send the budget report to the whole team today?",
                            "The launch moves to Friday because the tests are not finished yet.",
                            "We need two more people for the support rotation next month.",
                            "Please review the contract draft before the call with legal on Thursday."};
    const char* user[] = {"Sure, I will send it after lunch.", "I can take the first week of the rotation."};
    std::size_t at = kRate / 2;
    for (const char* sentence : remote) {
      const auto samples = testing::fliteSpeech(sentence, kRate, folder);
      for (std::size_t i = 0; i < samples.size() && at + i < s.remote.size(); ++i) s.remote[at + i] = samples[i];
      at += samples.size() + 9 * kRate;
    }
    at = 6 * kRate;
    for (const char* sentence : user) {
      const auto samples = testing::fliteSpeech(sentence, kRate, folder);
      for (std::size_t i = 0; i < samples.size() && at + i < s.microphone.size(); ++i) s.microphone[at + i] = 0.5f * samples[i];
      at += samples.size() + 20 * kRate;
    }
    return s;
  }();
  return s;
}

// Counts the generator's outcomes.
class CountingGenerator final : public ai::LiveRecapGenerating {
 public:
  explicit CountingGenerator(std::shared_ptr<ai::LiveRecapGenerating> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::optional<ai::LiveRecapState::UnavailableReason>> unavailableReason() override {
    co_return co_await inner_->unavailableReason();
  }
  asio::awaitable<ai::LiveRecapGenerationOutcome> refresh(std::vector<ai::LiveRecapLine> lines, std::int64_t windowMinutes) override {
    auto outcome = co_await inner_->refresh(std::move(lines), windowMinutes);
    if (outcome.kind == ai::LiveRecapGenerationOutcome::Kind::summary) ++summaries;
    co_return outcome;
  }
  asio::awaitable<void> reset() override { co_await inner_->reset(); }
  std::atomic<int> summaries{0};

 private:
  std::shared_ptr<ai::LiveRecapGenerating> inner_;
};

void record(benchmark::State& state, bool withRecap) {
  const double minutes = static_cast<double>(state.range(0));
  const auto& s = speech();
  const auto folder = std::filesystem::temp_directory_path() / ("murmory-bench-recap-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto tiny = bench::tinyModelsFolder();
  if (tiny.empty()) return state.SkipWithError("no tiny models");
  ::setenv("MURMORY_TINY_MODELS_DIR", tiny.c_str(), 1);
  const ai::LocalModelFiles::Roots roots{std::nullopt, std::nullopt, folder / "models", std::nullopt};
  if (!testing::installTinyModelAsDefault(roots)) return state.SkipWithError("the tiny model could not be installed");

  for (auto _ : state) {
    auto audio = std::make_shared<platform::FakeAudioCaptureService>();
    audio->setDevices({{"mic", "Microphone", false, true, kRate, 1}, {"spk.monitor", "Speakers", true, false, kRate, 2}},
                      "mic", "spk.monitor");
    sonvelt::CapturePermissions permissions;
    permissions.microphoneStatus = [] { return 3; };
    permissions.screenCaptureGranted = [] { return true; };
    auto engine = sonvelt::AudioCaptureEngine::create(sonvelt::SystemAudioWatchdogConfiguration::standard, permissions, audio);
    engine->waitForPendingEvents();

    asio::io_context loop;
    auto work = asio::make_work_guard(loop);
    std::atomic<int> loopTid{0};
    std::thread loopThread([&] {
      loopTid = static_cast<int>(::gettid());
      loop.run();
    });
    platform::UserDefaults defaults(folder / "settings.json");
    std::shared_ptr<CountingGenerator> generator;
    std::shared_ptr<ai::LiveRecapSession> session;

    engine->startRecording(std::nullopt, "Bench", folder);
    while (loopTid == 0) std::this_thread::yield();
    // The session's loop is the recap's, not capture's.
    auto captureThreads = threadCpuSeconds();
    captureThreads.erase(loopTid);
    const double cpuBefore = processCpuSeconds();
    if (withRecap) {
      ai::InstalledLocalModel::Dependencies installed;
      installed.defaults = &defaults;
      installed.roots = roots;
      auto backend = std::make_shared<ai::SystemFoundationModelBackend>(
          platform::makeSystemLanguageModel(ai::InstalledLocalModel::create(installed)));
      generator = std::make_shared<CountingGenerator>(std::make_shared<ai::LiveRecapGenerator>(
          backend, []() -> asio::awaitable<bool> { co_return false; }, ai::LiveRecapConfiguration::standard));
      ai::LiveRecapSession::Dependencies d;
      d.audioSource = std::make_shared<app::LiveRecapEngineSource>(engine);
      d.transcriber = ai::LiveSpeechTranscriberFactory::makeDefault("en_US");
      d.generator = generator;
      auto power = std::make_shared<platform::FakePowerState>();
      d.makePowerMonitor = [power] { return std::make_shared<ai::LiveRecapPowerMonitor>(power, std::chrono::hours(1)); };
      d.nameProvider = [] { return std::vector<std::string>{"Alex"}; };
      session = ai::LiveRecapSession::create(d, loop.get_executor());
      asio::post(loop, [session] { session->start(ai::LiveRecapSettings(true, 2, 60, false, true)); });
    }

    // 10-ms buffers at real time, as the sound server hands them over.
    const auto buffers = static_cast<std::int64_t>(minutes * 60 * 100);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t host = platform::hostTimeNanoseconds();
    for (std::int64_t i = 0; i < buffers; ++i) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * i));
      const std::size_t at = static_cast<std::size_t>(i * 480) % s.remote.size();
      platform::AudioPcmBuffer mic{kRate, 1, host + i * 10'000'000, std::vector<float>(s.microphone.begin() + at, s.microphone.begin() + at + 480)};
      platform::AudioPcmBuffer system{kRate, 2, host + i * 10'000'000, std::vector<float>(960)};
      for (int k = 0; k < 480; ++k) system.samples[2 * k] = system.samples[2 * k + 1] = s.remote[at + k];
      audio->emit("mic", std::move(mic));
      audio->emit("spk.monitor", std::move(system));
    }
    const double cpu = processCpuSeconds() - cpuBefore;
    double capture = 0;
    for (const auto& [tid, seconds] : threadCpuSeconds())
      if (auto before = captureThreads.find(tid); before != captureThreads.end()) capture += seconds - before->second;
    if (session) {
      std::promise<void> stopped;
      asio::post(loop, [&] {
        session->stop();
        stopped.set_value();
      });
      stopped.get_future().wait();
    }
    engine->stopRecording();
    state.counters["cpu_s_per_recorded_min"] = cpu / minutes;
    state.counters["capture_cpu_s_per_recorded_min"] = capture / minutes;
    state.counters["summaries"] = generator ? generator->summaries.load() : 0;
    // The session's work ends with the loop.
    asio::post(loop, [&session] { session.reset(); });
    work.reset();
    loopThread.join();
  }
  std::filesystem::remove_all(folder);
}

void BM_RecordingWithoutLiveRecap(benchmark::State& state) { record(state, false); }
void BM_RecordingWithLiveRecap(benchmark::State& state) { record(state, true); }

}  // namespace

BENCHMARK(BM_RecordingWithoutLiveRecap)->Arg(3)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordingWithLiveRecap)->Arg(3)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
