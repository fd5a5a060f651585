// What cloud transcription does on this machine before and after the network, on a 2-hour
// two-track recording written as the capture writes it (fragmented QuickTime, AAC 48 kHz,
// microphone mono, system stereo; speech with pauses, the system side over pink noise), made once
// and kept in the build tree:
// - preparation per provider: the maker cloud's mix-down, chunk plan, chunk encodings and upload
//   bodies; Gemini's chunk encodings and request bodies; Deepgram's two-channel export. Each is
//   timed beside the ffmpeg program making the same cuts and encodings in the same run: the
//   reported time is ours, `ffmpeg_s` the program's, `ratio` ours over it (target: at most 1.1).
// - stitching 200 chunk results of 40 segments each, every boundary overlapping (target: under
//   20 ms per stitcher).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Intelligence/CloudChunkAudio.h"
#include "Intelligence/CloudChunkPlanner.h"
#include "Intelligence/CloudTranscriptStitcher.h"
#include "Intelligence/DeepgramTranscriber.h"
#include "Intelligence/GeminiAudioChunker.h"
#include "Intelligence/GeminiRequestBuilder.h"
#include "Intelligence/GeminiTranscriber.h"
#include "Intelligence/GeminiTranscriptStitcher.h"
#include "Intelligence/MurmoryCloudTranscriber.h"
#include "Intelligence/Transcription/AudioTrackExtractor.h"

namespace {

namespace fs = std::filesystem;
using namespace murmory::ai;

constexpr int recordingSeconds = 2 * 60 * 60;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::abort();
  }
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Made on first use and kept: encoding two hours of two tracks takes minutes.
const fs::path& recording() {
  static const fs::path path = [] {
    const fs::path folder = MURMORY_BENCH_RECORDINGS_DIR;
    const fs::path out = folder / "two-hour-meeting.mov";
    if (fs::exists(out)) return out;
    fs::create_directories(folder);
    const fs::path work = folder / "making";
    fs::remove_all(work);
    fs::create_directories(work);
    // Each side talks for a while and then listens: a 40 s turn each, the other side silent.
    run("flite -voice kal16 -o " + quoted(work / "ann.wav") +
        " -t 'Good morning everyone. Let us go through the budget review for the third quarter and the plans "
        "for the launch in spring. The numbers look better than we expected, so we can hire two engineers.'");
    run("flite -voice kal16 -o " + quoted(work / "bob.wav") +
        " -t 'Thanks Ann. On our side the migration is almost done, the last service moves next week. We still "
        "need a decision on the storage vendor before the end of the month.'");
    run("ffmpeg -nostdin -loglevel error -y -i " + quoted(work / "ann.wav") +
        " -af 'apad=whole_dur=40,aresample=48000' " + quoted(work / "ann-turn.wav"));
    run("ffmpeg -nostdin -loglevel error -y -i " + quoted(work / "bob.wav") +
        " -af 'adelay=20000,apad=whole_dur=40,aresample=48000' " + quoted(work / "bob-turn.wav"));
    const std::string seconds = std::to_string(recordingSeconds);
    const fs::path made = work / "meeting.mov";
    run("ffmpeg -nostdin -loglevel error -y -stream_loop -1 -i " + quoted(work / "ann-turn.wav") +
        " -stream_loop -1 -i " + quoted(work / "bob-turn.wav") +
        " -f lavfi -i 'anoisesrc=color=pink:sample_rate=48000:amplitude=0.02:duration=" + seconds +
        "' -filter_complex '[0:a]atrim=0:" + seconds + "[mic];[1:a]atrim=0:" + seconds +
        "[far];[far][2:a]amix=inputs=2:duration=first:normalize=0,pan=stereo|c0=c0|c1=c0[system]' "
        "-map '[mic]' -map '[system]' -c:a aac -ar 48000 -ac:a:0 1 -ac:a:1 2 "
        "-movflags +frag_keyframe+empty_moov+default_base_moof -frag_duration 5000000 -f mov " + quoted(made));
    fs::rename(made, out);
    fs::remove_all(work);
    return out;
  }();
  return path;
}

// A private scratch folder per benchmark run.
struct Scratch {
  Scratch() {
    std::string dir = (fs::temp_directory_path() / "murmory-bench-cloud-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    path = dir;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string fileBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void report(benchmark::State& state, double ours, double ffmpeg) {
  state.SetIterationTime(ours);
  state.counters["ffmpeg_s"] = ffmpeg;
  state.counters["ratio"] = ours / ffmpeg;
}

// The microphone as it is, the system side down-mixed, as ffmpeg filters.
constexpr const char* bothTracksMono = "[0:a:0]pan=mono|c0=c0[mic];[0:a:1]pan=mono|c0=0.5*c0+0.5*c1[system];";

void BM_MakerCloudPreparation(benchmark::State& state) {
  const fs::path& source = recording();
  for (auto _ : state) {
    Scratch scratch;
    std::size_t bodyBytes = 0;
    std::vector<CloudChunkPlan> plans;
    double sampleRate = 16000;
    auto start = std::chrono::steady_clock::now();
    {
      AudioTrackExtractor extractor(AudioTrackExtractor::microphoneEchoGate(), scratch.path);
      const auto prepared = extractor.prepareTranscriptionReadyMonoWav(source);
      CloudChunkAudio audio(prepared.wavURL);
      sampleRate = audio.sampleRate();
      auto read = [&audio](std::int64_t first, std::int64_t last) { return audio.samples(first, last); };
      plans = CloudChunkPlanner::plan(audio.frameCount(), audio.sampleRate(), CloudChunkingConfiguration::standard, read);
      for (std::size_t i = 0; i < plans.size(); ++i) {
        const fs::path file = prepared.tempDirectory / ("chunk-" + std::to_string(i + 1) + ".m4a");
        audio.write(plans[i], file);
        const std::string bytes = fileBytes(file);
        fs::remove(file);
        const auto request = MurmoryCloudTranscriber::makeRequest("https://cloud.example.com", bytes,
                                                                  "meeting-" + std::to_string(i + 1) + ".m4a",
                                                                  "audio/mp4", "session", "Ann Lee", 300.0);
        bodyBytes += request.body.size();
      }
      extractor.cleanup(prepared);
    }
    const double ours = secondsSince(start);

    start = std::chrono::steady_clock::now();
    const fs::path mix = scratch.path / "mix.wav";
    run(std::string("ffmpeg -nostdin -loglevel error -y -i ") + quoted(source) + " -filter_complex '" + bothTracksMono +
        "[mic][system]amix=inputs=2:weights=7 20:normalize=0,aresample=16000' -c:a pcm_s16le " + quoted(mix));
    for (std::size_t i = 0; i < plans.size(); ++i) {
      run(fmt::format("ffmpeg -nostdin -loglevel error -y -ss {:.6f} -t {:.6f} -i {} -c:a aac -b:a 48k {}",
                      static_cast<double>(plans[i].startFrame) / sampleRate,
                      static_cast<double>(plans[i].endFrame - plans[i].startFrame) / sampleRate, quoted(mix),
                      quoted(scratch.path / ("cut-" + std::to_string(i + 1) + ".m4a"))));
    }
    report(state, ours, secondsSince(start));
    state.counters["chunks"] = static_cast<double>(plans.size());
    state.counters["body_MB"] = static_cast<double>(bodyBytes) / 1e6;
  }
}
BENCHMARK(BM_MakerCloudPreparation)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_GeminiPreparation(benchmark::State& state) {
  const fs::path& source = recording();
  for (auto _ : state) {
    Scratch scratch;
    std::size_t bodyBytes = 0;
    auto start = std::chrono::steady_clock::now();
    const auto chunker = GeminiAudioChunker::load(source);
    const auto ranges = GeminiAudioChunkPlanner::ranges(chunker.duration(), GeminiTranscriber::chunkDuration,
                                                        GeminiTranscriber::chunkOverlap);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      const fs::path file = scratch.path / ("chunk-" + std::to_string(i) + ".m4a");
      chunker.writeChunk(ranges[i], file);
      const std::string bytes = fileBytes(file);
      fs::remove(file);
      const auto request = GeminiRequestBuilder::buildGenerateContentRequest(
          bytes, "key", "gemini-2.5-flash", "Transcribe this meeting.", "https://generativelanguage.googleapis.com");
      bodyBytes += request.body.size();
    }
    const double ours = secondsSince(start);

    start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      run(fmt::format("ffmpeg -nostdin -loglevel error -y -ss {:.6f} -t {:.6f} -i {} -filter_complex '{}"
                      "[mic][system]amix=inputs=2' -ar 44100 -c:a aac -b:a 128k {}",
                      ranges[i].start, ranges[i].end - ranges[i].start, quoted(source), bothTracksMono,
                      quoted(scratch.path / ("cut-" + std::to_string(i) + ".m4a"))));
    }
    report(state, ours, secondsSince(start));
    state.counters["chunks"] = static_cast<double>(ranges.size());
    state.counters["body_MB"] = static_cast<double>(bodyBytes) / 1e6;
  }
}
BENCHMARK(BM_GeminiPreparation)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

void BM_DeepgramExport(benchmark::State& state) {
  const fs::path& source = recording();
  for (auto _ : state) {
    Scratch scratch;
    auto start = std::chrono::steady_clock::now();
    if (!DeepgramTranscriber::exportAudio(source, scratch.path / "export.m4a")) std::abort();
    const double ours = secondsSince(start);

    start = std::chrono::steady_clock::now();
    run(std::string("ffmpeg -nostdin -loglevel error -y -i ") + quoted(source) + " -filter_complex '" + bothTracksMono +
        "[mic][system]join=inputs=2:channel_layout=stereo' -ar 44100 -c:a aac -b:a 128k " +
        quoted(scratch.path / "cut.m4a"));
    report(state, ours, secondsSince(start));
  }
}
BENCHMARK(BM_DeepgramExport)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

// 200 chunks of 40 segments; the script's words fall every half second on the recording's line, so
// the chunks overlapping a neighbour hear the same words there.
constexpr int stitchedChunks = 200;
constexpr int segmentsPerChunk = 40;
constexpr double segmentSeconds = 7.5;
constexpr double chunkSeconds = segmentsPerChunk * segmentSeconds;
constexpr double overlapSeconds = 5;

std::vector<CloudChunkTranscript> makerChunks() {
  std::vector<CloudChunkTranscript> chunks;
  for (int c = 0; c < stitchedChunks; ++c) {
    CloudChunkTranscript chunk;
    chunk.start = c * (chunkSeconds - overlapSeconds);
    chunk.end = chunk.start + chunkSeconds;
    chunk.overlapsPrevious = c > 0;
    for (int s = 0; s < segmentsPerChunk; ++s) {
      CloudTimedSegment segment;
      segment.start = s * segmentSeconds;
      segment.end = segment.start + segmentSeconds;
      // The script's word index at each half second of the recording's line.
      const int first = static_cast<int>(std::ceil((chunk.start + segment.start) * 2));
      const int last = static_cast<int>(std::ceil((chunk.start + segment.end) * 2));
      for (int w = first; w < last; ++w) {
        const double at = w / 2.0 - chunk.start;
        segment.words.push_back({" word" + std::to_string(w % 997), at, at + 0.4});
        segment.text += segment.words.back().text;
      }
      chunk.segments.push_back(std::move(segment));
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

void BM_MakerCloudStitch(benchmark::State& state) {
  const auto chunks = makerChunks();
  std::size_t segments = 0;
  for (auto _ : state) {
    auto stitched = CloudTranscriptStitcher::stitch(chunks);
    segments = stitched.size();
    benchmark::DoNotOptimize(stitched);
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_MakerCloudStitch)->Unit(benchmark::kMillisecond);

void BM_GeminiStitch(benchmark::State& state) {
  std::vector<GeminiChunkTranscript> chunks;
  for (int c = 0; c < stitchedChunks; ++c) {
    GeminiChunkTranscript chunk;
    chunk.range.start = c * (chunkSeconds - overlapSeconds);
    chunk.range.end = chunk.range.start + chunkSeconds;
    for (int s = 0; s < segmentsPerChunk; ++s) {
      const double start = s * segmentSeconds;
      // Named by where it falls on the recording's line, so that both chunks of an overlap say it.
      const int line = static_cast<int>((chunk.range.start + start) / segmentSeconds);
      chunk.segments.push_back({start, start + segmentSeconds, "Speaker " + std::to_string(s % 3 + 1),
                                "Line " + std::to_string(line) + ", as long as a spoken sentence of a meeting usually is."});
    }
    chunks.push_back(std::move(chunk));
  }
  std::size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = chunks;
    state.ResumeTiming();
    auto stitched = GeminiTranscriptStitcher::stitch(std::move(copy));
    segments = stitched.size();
    benchmark::DoNotOptimize(stitched);
  }
  state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_GeminiStitch)->Unit(benchmark::kMillisecond);

}  // namespace
