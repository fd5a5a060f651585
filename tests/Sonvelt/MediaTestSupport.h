#pragma once
// Reading back what the media writers and the muxer wrote: track layout through libavformat,
// decoded audio placed by its timestamps, and ffprobe's warnings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace murmory::sonvelt::testing {

struct ProbedStream {
  bool isVideo = false;
  bool isAudio = false;
  std::string codec;
  int channels = 0;
  int sampleRate = 0;
  int width = 0;
  int height = 0;
  std::int64_t packets = 0;
  double firstTime = 0;  // seconds, of the first packet
  double endTime = 0;    // seconds, largest pts + duration over all packets
};

// Every stream of `file` with the span its packets cover; empty when it cannot be opened.
std::vector<ProbedStream> probe(const std::filesystem::path& file);

// Presentation times (seconds) of the packets of stream `streamIndex`, in file order.
std::vector<double> packetTimes(const std::filesystem::path& file, int streamIndex);

// Presentation times (seconds) of the key packets of stream `streamIndex`, and the total size of
// the others, in file order.
struct KeyFrameSummary {
  std::vector<double> keyTimes;
  std::int64_t otherPackets = 0;
  std::int64_t otherBytes = 0;
};
KeyFrameSummary keyFrames(const std::filesystem::path& file, int streamIndex);

// The start times (seconds, in the one track's time scale) of the movie fragments of a fragmented
// single-track movie, read from its boxes; empty when it has none or cannot be read.
std::vector<double> fragmentStartTimes(const std::filesystem::path& file);

// The codec profile name of stream `streamIndex` ("High", "Main"), as ffprobe reports it.
std::string profileName(const std::filesystem::path& file, int streamIndex);

// Channel 0 of audio stream `streamIndex`, decoded and placed by timestamp at its own rate.
std::vector<float> decodeChannel(const std::filesystem::path& file, int streamIndex, int* sampleRate = nullptr);

// Presentation time (seconds) and mean luma (0-255) of every decoded frame of video stream
// `streamIndex`, in presentation order.
struct FrameLuma {
  double time = 0;
  double luma = 0;
};
std::vector<FrameLuma> frameLuma(const std::filesystem::path& file, int streamIndex);

// First index at or after `from` whose magnitude exceeds `threshold`, or -1.
std::int64_t firstLoud(const std::vector<float>& samples, float threshold, std::int64_t from = 0);

// What `ffprobe -v warning` prints about `file` (empty for a clean file).
std::string ffprobeWarnings(const std::filesystem::path& file);

// What ffmpeg prints at its error level while decoding every frame of `file` (empty when every
// frame decodes cleanly).
std::string decodeErrors(const std::filesystem::path& file);

// Runs a shell command; returns its exit status.
int run(const std::string& command);

using murmory::testing::TempFolder;

}  // namespace murmory::sonvelt::testing
