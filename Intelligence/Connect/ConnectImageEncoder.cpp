#include "Intelligence/Connect/ConnectImageEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace murmory::ai {

namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::uint32_t bigEndian32(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::uint32_t bigEndian16(const std::string& b, std::size_t at) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1]));
}

}  // namespace

std::optional<std::pair<int, int>> ConnectImageEncoder::downscaledSize(int width, int height, int maxPixelSize) {
  int longest = std::max(width, height);
  if (maxPixelSize < 1 || maxPixelSize >= longest) return std::nullopt;
  double scale = static_cast<double>(maxPixelSize) / static_cast<double>(longest);
  int w = std::max(1, static_cast<int>(std::round(scale * width)));
  int h = std::max(1, static_cast<int>(std::round(scale * height)));
  return std::make_pair(w, h);
}

std::optional<ConnectImage> ConnectImageEncoder::png(const cv::Mat& image, int maxPixelSize) {
  if (image.empty() || image.depth() != CV_8U) return std::nullopt;
  cv::Mat picture = image;
  if (auto size = downscaledSize(image.cols, image.rows, maxPixelSize)) {
    try {
      cv::resize(image, picture, cv::Size(size->first, size->second), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }
  std::vector<std::uint8_t> bytes;
  try {
    if (!cv::imencode(".png", picture, bytes)) return std::nullopt;
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  return ConnectImage(std::move(bytes), picture.cols, picture.rows);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> ConnectImageEncoder::headerSize(const std::string& b) {
  static const std::string pngSignature("\x89PNG\r\n\x1a\n", 8);
  if (b.size() >= 24 && b.compare(0, 8, pngSignature) == 0 && b.compare(12, 4, "IHDR") == 0) {
    return std::make_pair(bigEndian32(b, 16), bigEndian32(b, 20));
  }
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) {
    std::size_t at = 2;
    while (at + 4 <= b.size()) {
      if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
      unsigned marker = static_cast<unsigned char>(b[at + 1]);
      if (marker == 0xFF) {  // fill byte
        ++at;
        continue;
      }
      if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
        at += 2;
        continue;
      }
      std::size_t length = bigEndian16(b, at + 2);
      if (length < 2) return std::nullopt;
      bool isFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (isFrame) {
        if (at + 9 > b.size()) return std::nullopt;
        return std::make_pair(bigEndian16(b, at + 7), bigEndian16(b, at + 5));
      }
      at += 2 + length;
    }
  }
  return std::nullopt;
}

std::optional<ConnectImage> ConnectImageEncoder::png(const std::filesystem::path& root, const std::string& folderName,
                                                     const std::string& fileName, int maxPixelSize,
                                                     const ConnectImageEncoderConfiguration& configuration) {
  auto plain = [](const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
  };
  if (!plain(folderName) || !plain(fileName)) return std::nullopt;
  // The store's root is resolved once; the recording's folder and the picture are opened beneath it
  // without following links, so a link planted in place of either can't point the read elsewhere.
  std::error_code ec;
  auto canonicalRoot = std::filesystem::canonical(root, ec);
  if (ec) return std::nullopt;
  FileDescriptor top(::open(canonicalRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return std::nullopt;
  FileDescriptor dir(::openat(top.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return std::nullopt;
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused right after by its type.
  FileDescriptor file(::openat(dir.get(), fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > configuration.maxFileBytes) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  auto size = headerSize(bytes);
  if (!size || size->first == 0 || size->second == 0) return std::nullopt;
  if (static_cast<std::uint64_t>(size->first) * size->second > configuration.maxDecodePixels) return std::nullopt;

  cv::Mat decoded;
  try {
    // IMREAD_COLOR applies the picture's orientation, so the answer is upright.
    decoded = cv::imdecode(cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, bytes.data()), cv::IMREAD_COLOR);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (decoded.empty()) return std::nullopt;
  int thumbnailSide = std::max(maxPixelSize, 1);
  cv::Mat thumbnail = decoded;
  if (auto scaled = downscaledSize(decoded.cols, decoded.rows, thumbnailSide)) {
    try {
      cv::resize(decoded, thumbnail, cv::Size(scaled->first, scaled->second), 0, 0, cv::INTER_AREA);
    } catch (const cv::Exception&) {
      return std::nullopt;
    }
  }
  return png(thumbnail, maxPixelSize);
}

std::optional<ConnectImage> ConnectImageEncoder::shrinkToFit(const ConnectImage& image, std::size_t maxPngBytes) {
  if (image.pngData.size() <= maxPngBytes) return image;
  cv::Mat decoded;
  try {
    decoded = cv::imdecode(image.pngData, cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (decoded.empty()) return std::nullopt;
  int side = std::max(decoded.cols, decoded.rows);
  std::size_t bytes = image.pngData.size();
  while (side > 1) {
    // PNG size grows roughly with the pixel count; aim a little under the bound each round.
    double factor = std::sqrt(static_cast<double>(maxPngBytes) / static_cast<double>(bytes)) * 0.9;
    int next = std::min(side - 1, std::max(1, static_cast<int>(side * std::min(factor, 0.95))));
    auto smaller = png(decoded, next);
    if (!smaller) return std::nullopt;
    if (smaller->pngData.size() <= maxPngBytes) return smaller;
    side = next;
    bytes = smaller->pngData.size();
  }
  return std::nullopt;
}

}  // namespace murmory::ai
