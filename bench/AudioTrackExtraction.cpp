// The audio-track path on a 10-minute two-track movie written as the capture writes it (fragmented
// QuickTime, AAC 48 kHz, microphone mono, system stereo): aligned WAVs, echo check, mix, levelling.
// Reports the real-time factor (processing seconds per second of audio).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "Intelligence/Transcription/AudioTrackExtractor.h"

namespace {

namespace fs = std::filesystem;
constexpr double movieSeconds = 600;

struct BenchFolder {
  fs::path path;
  ~BenchFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

const fs::path& movie() {
  static BenchFolder folder;
  static const fs::path path = [] {
    std::string dir = (fs::temp_directory_path() / "murmory-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    folder.path = dir;
    const fs::path out = fs::path(dir) / "meeting.mov";
    const std::string seconds = std::to_string(static_cast<int>(movieSeconds));
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=220:sample_rate=48000:duration=" + seconds +
        "' -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:amplitude=0.2:duration=" + seconds +
        "' -map 0:a -map 1:a -c:a aac -ac:a:0 1 -ac:a:1 2 -movflags +frag_keyframe+empty_moov+default_base_moof "
        "-frag_duration 5000000 -f mov '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return out;
  }();
  return path;
}

void BM_ExtractTenMinuteRecording(benchmark::State& state) {
  murmory::ai::AudioTrackExtractor extractor;
  const auto& file = movie();
  for (auto _ : state) {
    const auto tracks = extractor.extractTracks(file);
    extractor.cleanup(tracks);
  }
  state.counters["realTimeFactor"] =
      benchmark::Counter(movieSeconds * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ExtractTenMinuteRecording)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace
