// Mux of a 60-minute window video with its two-track audio: our muxer against the ffmpeg command
// that does the same work (video copied, the two tracks mixed to 48 kHz stereo AAC at 192 kbit/s).
// The synthetic inputs are made once with the ffmpeg command (small picture, low bit rate) and
// kept for later runs in $MURMORY_BENCH_MEDIA (default: a folder under /tmp).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "Sonvelt/MediaMuxer.h"

namespace {
namespace fs = std::filesystem;
using murmory::sonvelt::MediaMuxer;

constexpr int kMinutes = 60;

fs::path mediaFolder() {
  const char* override = std::getenv("MURMORY_BENCH_MEDIA");
  fs::path folder = override != nullptr ? fs::path(override) : fs::temp_directory_path() / "murmory-bench-media";
  fs::create_directories(folder);
  return folder;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

struct Inputs {
  fs::path video;
  fs::path audio;
};


// Makes `name` in the media folder with `make(temporaryPath)` unless it is already there.
fs::path made(const std::string& name, const std::function<void(const fs::path&)>& make) {
  const fs::path folder = mediaFolder();
  const fs::path path = folder / name;
  if (!fs::exists(path)) {
    const fs::path temporary = folder / ("tmp-" + name);
    make(temporary);
    fs::rename(temporary, path);
  }
  return path;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Ten minutes made from sources, then looped by stream copy to the full length (quicker than
// encoding an hour). The microphone is mono, noise-like like speech; the system audio is a real
// stereo signal (different left and right), as a meeting's audio is.
const Inputs& inputs() {
  static const Inputs result = [] {
    const int pieces = kMinutes / 10;
    const fs::path videoPiece = made("video-10min.mov", [](const fs::path& out) {
      run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x180:rate=15 -t 600 -c:v libx264 -preset ultrafast -b:v 150k "
          "-bf 0 -g 30 -pix_fmt yuv420p -an -f mov " + quoted(out));
    });
    const fs::path audioPiece = made("audio-10min.mov", [](const fs::path& out) {
      run("ffmpeg -v error -y -f lavfi -i anoisesrc=color=pink:amplitude=0.08:sample_rate=48000:duration=600 "
          "-f lavfi -i sine=frequency=330:sample_rate=48000:duration=600 "
          "-f lavfi -i anoisesrc=color=brown:amplitude=0.05:sample_rate=48000:duration=600:seed=7 "
          "-filter_complex '[1][2]join=inputs=2:channel_layout=stereo[s]' -map 0 -map '[s]' "
          "-c:a aac -ac:a:0 1 -b:a:0 128k -b:a:1 192k -f mov " + quoted(out));
    });
    const std::string loops = std::to_string(pieces - 1);
    const std::string seconds = std::to_string(kMinutes * 60);
    Inputs i;
    i.video = made("window_video.mov", [&](const fs::path& out) {
      run("ffmpeg -v error -y -stream_loop " + loops + " -i " + quoted(videoPiece) + " -t " + seconds +
          " -c copy -movflags +empty_moov+default_base_moof+frag_keyframe -f mov " + quoted(out));
    });
    i.audio = made("recording.mov", [&](const fs::path& out) {
      run("ffmpeg -v error -y -stream_loop " + loops + " -i " + quoted(audioPiece) + " -t " + seconds +
          " -map 0 -c copy -movflags +empty_moov+default_base_moof -f mov " + quoted(out));
    });
    return i;
  }();
  return result;
}

void BM_MediaMuxer(benchmark::State& state) {
  const Inputs& in = inputs();
  const fs::path output = mediaFolder() / "muxed_ours.mov";
  MediaMuxer muxer;
  for (auto _ : state) {
    const auto result = muxer.mux(in.video, in.audio, output, 0.0);
    benchmark::DoNotOptimize(result.fileSize);
  }
  fs::remove(output);
}

void BM_FfmpegCommand(benchmark::State& state) {
  const Inputs& in = inputs();
  const fs::path output = mediaFolder() / "muxed_ffmpeg.mov";
  const std::string command =
      "ffmpeg -v error -y -i '" + in.video.string() + "' -i '" + in.audio.string() +
      "' -filter_complex '[1:a:0]aformat=channel_layouts=stereo[mic];[mic][1:a:1]amix=inputs=2:duration=longest[mix]' "
      "-map 0:v -map '[mix]' "
      "-c:v copy -c:a aac -b:a 192k -ar 48000 -ac 2 -shortest '" + output.string() + "'";
  for (auto _ : state) run(command);
  fs::remove(output);
}

BENCHMARK(BM_MediaMuxer)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FfmpegCommand)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
