#pragma once
// The one PNG encoder of every picture the query service hands out, at most a given size on the
// longest side. Pure functions; safe from any thread.
#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "Intelligence/Connect/ConnectRecords.h"

namespace murmory::ai {

struct ConnectImageEncoderConfiguration {
  // Picture files larger than this are not read.
  std::uint64_t maxFileBytes;
  // Pictures whose header announces more pixels than this are not decoded.
  std::uint64_t maxDecodePixels;
  // A PNG that can't be read a row at a time at the smaller size (interlaced) is decoded whole only
  // up to this many pixels.
  std::uint64_t maxWholeDecodePixels;

  static const ConnectImageEncoderConfiguration standard;
};

inline const ConnectImageEncoderConfiguration ConnectImageEncoderConfiguration::standard{
    .maxFileBytes = 64u << 20,
    .maxDecodePixels = 100'000'000,
    .maxWholeDecodePixels = 16'000'000,
};

struct ConnectImageEncoder {
  // The size a picture of w × h is scaled to, or none when no scaling is needed (maxPixelSize below 1
  // or not below the longest side): each side × maxPixelSize / longest, rounded half away from
  // zero, at least 1.
  static std::optional<std::pair<int, int>> downscaledSize(int width, int height, int maxPixelSize);
  // The picture (8-bit, 1, 3 or 4 channels in OpenCV's BGR order) as PNG, scaled down first when needed.
  static std::optional<ConnectImage> png(const cv::Mat& image, int maxPixelSize);
  // The picture file root/folderName/fileName: the root resolved once, the folder and the file opened
  // beneath it without following links, a regular file within the size cap whose header (PNG or
  // JPEG) announces a size within the pixel cap, made at most max(maxPixelSize, 1) on its longest
  // side. None for anything else. Both names must be plain: no "/", not "." or "..". The picture is
  // read at reduced scale where the format allows (a JPEG by its decoder's steps, a PNG a row at a
  // time into the smaller size), and decodes at once share a bounded budget of memory.
  static std::optional<ConnectImage> png(const std::filesystem::path& root, const std::string& folderName,
                                         const std::string& fileName, int maxPixelSize,
                                         const ConnectImageEncoderConfiguration& configuration =
                                             ConnectImageEncoderConfiguration::standard);
  // The same picture made smaller until its PNG has at most maxPngBytes; none when it can't be.
  static std::optional<ConnectImage> shrinkToFit(const ConnectImage& image, std::size_t maxPngBytes);
  // Width and height from a PNG or JPEG header, none for other or damaged data.
  static std::optional<std::pair<std::uint32_t, std::uint32_t>> headerSize(const std::string& bytes);
};

}  // namespace murmory::ai
