#pragma once
// Videos and pictures that tests make with the ffmpeg program: counted grey frames whose level
// tells which frame a decoder returned, text drawn in DejaVu, a display rotation written into an
// MP4's track header, and a window recording's movie cut short as a kill leaves it.
#include <opencv2/core.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/Process.h"

namespace murmory::testing {

inline constexpr const char* kDejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Runs ffmpeg quietly with `arguments` (the output file last); true when it succeeded.
inline bool runFfmpeg(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  return runProcess(arguments) == 0;
}

// The luma level of frame `n` of a counting video (frames 0 to 46 stay inside video range).
inline int countingLevel(std::int64_t n) { return 30 + 4 * static_cast<int>(n); }

// The grey a decoder shows for a counting video's frame `n` (video-range luma stretched to 0-255).
inline double countingGrey(std::int64_t n) { return (countingLevel(n) - 16) * 255.0 / 219.0; }

// A flat-grey video whose frame n has luma countingLevel(n): `seconds` long at `fps` frames a
// second, a keyframe every `gop` frames, lossless H.264. `container` picks the muxer ("mp4",
// "matroska"); `toPipe` writes through a pipe, so the container records no duration or index.
inline bool makeCountingVideo(const std::filesystem::path& out, int seconds, int fps, int gop,
                              const std::string& size = "320x240", const std::string& container = "mp4",
                              bool toPipe = false) {
  const std::string source = "color=c=black:s=" + size + ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds) +
                             ",format=yuv420p,geq=lum='30+4*N':cb=128:cr=128";
  std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-c:v", "libx264", "-qp", "0", "-g", std::to_string(gop),
                                   "-pix_fmt", "yuv420p", "-f", container};
  if (!toPipe) {
    args.push_back(out.string());
    return runFfmpeg(args);
  }
  args.insert(args.begin(), {"ffmpeg", "-nostdin", "-v", "error", "-y"});
  args.push_back("pipe:1");
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const pid_t pid = spawnProcess(args, ProcessOptions{.descriptors = {{fd, 1}}});
  ::close(fd);
  if (pid <= 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A video whose frame n shows n in binary as `bits` blocks side by side, least significant on the
// left, each 40 px wide and white when its bit is set: `seconds` long at `rate` frames a second
// ("30000/1001"), lossless H.264 with a keyframe every `gop` frames.
inline bool makeNumberedBlocksVideo(const std::filesystem::path& out, int seconds, const std::string& rate, int gop,
                                    int bits = 8) {
  const std::string source = "color=c=black:s=" + std::to_string(40 * bits) + "x48:r=" + rate + ":d=" +
                             std::to_string(seconds) +
                             ",format=yuv420p,geq=lum='if(bitand(N,pow(2,floor(X/40))),235,16)':cb=128:cr=128";
  return runFfmpeg({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-qp", "0", "-g", std::to_string(gop), "-pix_fmt",
                    "yuv420p", out.string()});
}

// The number a picture of makeNumberedBlocksVideo shows, read at each block's centre whatever the
// picture was scaled to; -1 when a block is neither black nor white.
inline std::int64_t numberShown(const cv::Mat& picture, int bits = 8) {
  if (picture.empty() || picture.cols < bits) return -1;
  std::int64_t number = 0;
  for (int k = 0; k < bits; ++k) {
    const int x = (2 * k + 1) * picture.cols / (2 * bits);
    const cv::Vec3b pixel = picture.at<cv::Vec3b>(picture.rows / 2, x);
    if (pixel[1] > 192) {
      number |= std::int64_t{1} << k;
    } else if (pixel[1] > 64) {
      return -1;
    }
  }
  return number;
}

// Rewrites the first track header of the MP4 at `file` so that players turn the picture a quarter
// turn clockwise (the display matrix a phone writes for a portrait recording). False when the file
// has no track header where one is expected.
inline bool setQuarterTurnClockwise(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  const std::string tag = "tkhd";
  const auto at = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
  if (at == bytes.end()) return false;
  const std::size_t box = static_cast<std::size_t>(at - bytes.begin());
  const bool longTimes = bytes[box + 4] == 1;
  // version and flags, times, track, reserved, duration, reserved, layer, group, volume, reserved
  const std::size_t matrix = box + 4 + 4 + (longTimes ? 32 : 20) + 8 + 8;
  if (matrix + 36 > bytes.size()) return false;
  const std::int32_t turned[9] = {0, 65536, 0, -65536, 0, 0, 0, 0, 1 << 30};
  for (int i = 0; i < 9; ++i) {
    const auto v = static_cast<std::uint32_t>(turned[i]);
    for (int b = 0; b < 4; ++b) bytes[matrix + 4 * i + b] = static_cast<char>((v >> (24 - 8 * b)) & 0xff);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A window recording's movie as the screen recorder's writer makes it: H.264 with a keyframe every
// 2 s and no B-frames, in a QuickTime movie of 5 s fragments whose header comes first, so that a
// kill leaves every fragment before the one being written readable. Busy pictures (`fps` a
// second), so that a cut's place in the file follows its place in time.
inline bool makeFragmentedRecording(const std::filesystem::path& out, int seconds, int fps) {
  return runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=" + std::to_string(fps) + ":d=" + std::to_string(seconds),
                    "-c:v", "libx264", "-preset", "superfast", "-crf", "23", "-g", std::to_string(2 * fps), "-forced-idr",
                    "1", "-bf", "0", "-pix_fmt", "yuv420p", "-movflags", "+empty_moov+default_base_moof",
                    "-frag_duration", "5000000", "-f", "mov", out.string()});
}

// One packet of a video stream where it lies in its file.
struct VideoPacket {
  std::int64_t timeMs = 0;  // presentation time
  bool key = false;
  std::int64_t offset = 0;  // bytes from the file's start
  std::int64_t bytes = 0;
};

// The first video stream's packets of `file` in file order, as ffprobe lists them; empty when it
// cannot. `scratch` is a file ffprobe may write its listing to.
inline std::vector<VideoPacket> videoPackets(const std::filesystem::path& file, const std::filesystem::path& scratch) {
  std::filesystem::remove(scratch);
  if (runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags,pos,size",
                  "-of", "compact=p=0", file.string()},
                 ProcessOptions{.output = scratch}) != 0)
    return {};
  std::vector<VideoPacket> packets;
  std::ifstream listing(scratch);
  for (std::string line; std::getline(listing, line);) {
    VideoPacket packet;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '|');) {
      const auto equals = field.find('=');
      if (equals == std::string::npos) continue;
      const std::string name = field.substr(0, equals), value = field.substr(equals + 1);
      const char* end = value.data() + value.size();
      if (name == "pts_time") {
        double seconds = 0;
        std::from_chars(value.data(), end, seconds);
        packet.timeMs = static_cast<std::int64_t>(seconds * 1000.0 + 0.5);
      } else if (name == "pos") {
        std::from_chars(value.data(), end, packet.offset);
      } else if (name == "size") {
        std::from_chars(value.data(), end, packet.bytes);
      } else if (name == "flags") {
        packet.key = value.find('K') != std::string::npos;
      }
    }
    packets.push_back(packet);
  }
  return packets;
}

// Writes the first `bytes` of `from` to `to`, as a crash leaves a file that was being written.
inline bool writeCutCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::int64_t bytes) {
  std::ifstream in(from, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes < 0 || static_cast<std::size_t>(bytes) > content.size()) return false;
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(out);
}

// One piece of text to draw: where its top-left corner goes (pixels) and its size.
struct DrawnText {
  std::string text;
  int x = 0;
  int y = 0;
  int size = 40;
};

// A PNG of `width` x `height` with the texts drawn in black DejaVu Sans on white.
inline bool drawTextPicture(const std::filesystem::path& out, int width, int height, const std::vector<DrawnText>& texts) {
  std::string filter = "null";
  for (const auto& t : texts)
    filter += ",drawtext=fontfile=" + std::string(kDejaVuSans) + ":text='" + t.text + "':fontsize=" +
              std::to_string(t.size) + ":fontcolor=black:x=" + std::to_string(t.x) + ":y=" + std::to_string(t.y);
  return runFfmpeg({"-f", "lavfi", "-i", "color=c=white:s=" + std::to_string(width) + "x" + std::to_string(height),
                    "-frames:v", "1", "-vf", filter, out.string()});
}

}  // namespace murmory::testing
