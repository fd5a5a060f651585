#pragma once
// How near a recorded movie's pictures are to the picture recorded: SSIM (all planes) and PSNR,
// averaged over the movie's frames, as ffmpeg's filters measure them.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/Process.h"

namespace murmory::bench {

struct PictureQuality {
  double ssim = 0;
  double psnr = 0;  // dB
};

// Every frame of `movie` against `source`, one raw picture of `width` x `height` in ffmpeg's pixel
// format `format` ("nv12", "bgr0").
inline PictureQuality qualityAgainstPicture(const std::filesystem::path& movie, const std::filesystem::path& source,
                                            int width, int height, const std::string& format = "nv12") {
  const auto log = std::filesystem::path(movie.string() + ".quality");
  std::filesystem::remove(log);
  const int status = testing::runProcess(
      {"ffmpeg", "-nostdin", "-hide_banner", "-nostats", "-i", movie.string(), "-f", "rawvideo", "-pix_fmt", format,
       "-s", std::to_string(width) + "x" + std::to_string(height), "-i", source.string(), "-lavfi",
       "[0]split[a][b];[1]split[c][d];[a][c]ssim;[b][d]psnr", "-f", "null", "-"},
      {.output = log});
  std::stringstream text;
  text << std::ifstream(log).rdbuf();
  std::filesystem::remove(log);
  const std::string out = text.str();
  std::smatch ssim, psnr;
  if (status != 0 || !std::regex_search(out, ssim, std::regex(R"(SSIM .* All:([0-9.]+))")) ||
      !std::regex_search(out, psnr, std::regex(R"(PSNR .* average:([0-9.]+|inf))"))) {
    throw std::runtime_error("ffmpeg could not compare the movie with its picture");
  }
  return {std::stod(ssim[1]), psnr[1] == "inf" ? INFINITY : std::stod(psnr[1])};
}

}  // namespace murmory::bench
