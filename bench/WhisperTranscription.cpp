// Sixty seconds of flite speech through WhisperRecognizer against whisper.cpp's own whisper-cli, same
// random model of tiny.en's size, same threads and decoding options. Target: at least 0.95x.
// On a busy machine a transcription now and then took several times whisper-cli's time with its
// threads mostly asleep: they were piled on two or three cores (woken onto the waker's, none idle)
// and waited for each other there. With each team thread on cores of its own, one round, one job at
// a time, on cores 16-31 beside the machine's load of 47-101 from other work (mean of 3 each):
//   GOMP_SPINCOUNT=30000 taskset -c 16-31 bench_WhisperTranscription
// 26.2 s a transcription against whisper-cli's 52.6 s (2.0x its speed), and over 133 s (400 s for
// the three, timed out) with the threads left free to share cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "BenchModels.h"
#include "Platform/Runtime/AudioFileDecoder.h"
#include "Platform/Runtime/WhisperRecognizer.h"

namespace {

using namespace murmory;

constexpr int rate = platform::WhisperRecognizer::sampleRate;

// 60 s of speech as 16 kHz floats, and the same as a 16-bit WAV file for whisper-cli.
struct Speech {
  std::vector<float> samples;
  std::filesystem::path wav;
};

const Speech& speech() {
  static const Speech s = [] {
    Speech s;
    const auto folder = std::filesystem::path(MURMORY_BENCH_MODELS_DIR);
    std::filesystem::create_directories(folder);
    const auto spoken = folder / "flite-speech.wav";
    const std::string text =
        "Good morning everyone. Thank you for joining the weekly planning meeting. Let us start with the action "
        "items from last week, then review the open questions about the release schedule and the budget.";
    if (std::system(("flite -voice kal16 -t '" + text + "' -o '" + spoken.string() + "' >/dev/null 2>&1").c_str()) != 0)
      return s;
    const auto once = platform::decodeAudioFile(spoken);
    if (once.empty()) return s;
    while (s.samples.size() < 60u * rate) s.samples.insert(s.samples.end(), once.begin(), once.end());
    s.samples.resize(60u * rate);
    s.wav = folder / "speech-60s.wav";
    std::ofstream out(s.wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const auto bytes = static_cast<std::uint32_t>(s.samples.size() * 2);
    out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(rate), u32(rate * 2),
        u16(2), u16(16), out.write("data", 4), u32(bytes);
    for (float x : s.samples) {
      const auto v = static_cast<std::int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
    return s;
  }();
  return s;
}

void BM_WhisperRecognizer60s(benchmark::State& state) {
  const auto model = bench::benchModel("bench-whisper.bin");
  if (model.empty() || speech().samples.empty()) return state.SkipWithError("no benchmark model or speech");
  const auto recognizer = platform::loadWhisperRecognizer(model);
  platform::WhisperOptions options;
  options.threads = bench::benchThreads();
  options.language = "en";
  for (auto _ : state) benchmark::DoNotOptimize(recognizer->transcribe(speech().samples, options));
}
BENCHMARK(BM_WhisperRecognizer60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// whisper-cli with the same options: greedy (5 candidates on fallback), temperature 0 + 0.2, entropy
// 2.4, log-probability -1.0, no-speech 0.6, special tokens printed, token timestamps (full JSON).
// Its time includes loading the model, a small part of the whole.
void BM_WhisperCliReference60s(benchmark::State& state) {
  const auto model = bench::benchModel("bench-whisper.bin");
  if (model.empty() || speech().samples.empty()) return state.SkipWithError("no benchmark model or speech");
  const auto output = std::filesystem::path(MURMORY_BENCH_MODELS_DIR) / "whisper-cli-out";
  const auto command = std::string("'") + MURMORY_RUNTIME_BIN + "/whisper-cli' -m '" + model.string() + "' -f '" +
                       speech().wav.string() + "' -t " + std::to_string(bench::benchThreads()) +
                       " -l en -bs 1 -bo 5 -tp 0 -tpi 0.2 -et 2.4 -lpt -1.0 -nth 0.6 -ps -ojf -of '" + output.string() +
                       "' -np >/dev/null 2>&1";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("whisper-cli failed");
  }
}
BENCHMARK(BM_WhisperCliReference60s)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
