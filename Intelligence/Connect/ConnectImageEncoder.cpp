#include "Intelligence/Connect/ConnectImageEncoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <optional>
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

// Pictures are read and written with libpng and libjpeg directly rather than OpenCV's codecs, whose
// library pulls dozens of shared libraries into every launch. Both report errors by longjmp, so each
// setjmp sits in a function that owns nothing; what outlives an error is owned by its caller.

struct PngInput {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
  auto* input = static_cast<PngInput*>(png_get_io_ptr(png));
  if (count > input->size - input->at) png_error(png, "truncated");
  std::memcpy(out, input->data + input->at, count);
  input->at += count;
}

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

void pngFlush(png_structp) {}

void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void pngWarning(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int type = 0;
  int interlace = 0;
};

// Reads the header and asks for 8-bit samples with palettes expanded. Call only under the
// caller's setjmp: libpng's errors jump back there.
PngHeader readPngHeader(png_structp png, png_infop info, PngInput& input) {
  png_set_read_fn(png, &input, pngRead);
  png_read_info(png, info);
  PngHeader header;
  int depth = 0;
  png_get_IHDR(png, info, &header.width, &header.height, &depth, &header.type, &header.interlace, nullptr, nullptr);
  if (depth == 16) png_set_strip_16(png);
  if (header.type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((header.type & PNG_COLOR_MASK_COLOR) == 0 && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  return header;
}

// color: 8-bit BGR, alpha dropped and grey expanded; otherwise 8-bit grey, BGR or BGRA as stored.
bool readPng(png_structp png, png_infop info, PngInput& input, bool color, cv::Mat& out,
             std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  const auto [width, height, type, interlace] = readPngHeader(png, info, input);
  if (color) {
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
  } else {
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (type == PNG_COLOR_TYPE_GRAY_ALPHA || (type == PNG_COLOR_TYPE_GRAY && png_get_valid(png, info, PNG_INFO_tRNS))) {
      png_set_gray_to_rgb(png);
    }
  }
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  int channels = png_get_channels(png, info);
  if (channels != 1 && channels != 3 && channels != 4) return false;
  if (png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * channels) return false;
  out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC(channels));
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = out.ptr(static_cast<int>(y));
  png_read_image(png, rows.data());
  return true;
}

// Holds decodes to a shared budget of bytes, so that many requests at once can't take the
// memory a picture each would (a 10000 × 10000 picture is 300 MB decoded). A decode larger than
// the whole budget runs alone.
class DecodeBudget {
 public:
  static DecodeBudget& shared() {
    static DecodeBudget budget(256u << 20);
    return budget;
  }
  explicit DecodeBudget(std::size_t bytes) : bytes_(bytes) {}
  class Held {
   public:
    Held(DecodeBudget& budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {
      std::unique_lock lock(budget_.mutex_);
      budget_.changed_.wait(lock, [&] { return budget_.used_ == 0 || budget_.used_ + bytes_ <= budget_.bytes_; });
      budget_.used_ += bytes_;
    }
    ~Held() {
      std::lock_guard lock(budget_.mutex_);
      budget_.used_ -= bytes_;
      budget_.changed_.notify_all();
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    DecodeBudget& budget_;
    std::size_t bytes_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t bytes_;
  std::size_t used_ = 0;
};

// A picture that is scaled down anyway is read a row at a time into box averages of the smaller
// size: memory for the result and one row, not for the whole picture. Interlaced pictures can't be
// read so and are decoded whole, within `wholeLimit` pixels.
struct ScaledPngRead {
  int maxSide = 0;
  std::uint64_t wholeLimit = 0;
};

// What a scaled read allocates, owned by its caller (see above).
struct ScaledPngBuffers {
  std::vector<unsigned char> row;
  std::vector<float> sums;
  std::vector<int> column, columnCount;
  std::vector<png_bytep> rows;
};

bool readPngScaled(png_structp png, png_infop info, PngInput& input, const ScaledPngRead& want, cv::Mat& out,
                   ScaledPngBuffers& b, std::optional<DecodeBudget::Held>& held) {
  if (setjmp(png_jmpbuf(png))) return false;
  const auto [width, height, type, interlace] = readPngHeader(png, info, input);
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_channels(png, info) != 3 || png_get_rowbytes(png, info) != static_cast<std::size_t>(width) * 3) return false;
  const auto scaled = ConnectImageEncoder::downscaledSize(static_cast<int>(width), static_cast<int>(height), want.maxSide);
  if (passes > 1 || !scaled) {
    if (static_cast<std::uint64_t>(width) * height > std::max<std::uint64_t>(want.wholeLimit, 1)) return false;
    held.emplace(DecodeBudget::shared(), static_cast<std::size_t>(width) * height * 3);
    out.create(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
    b.rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y) b.rows[y] = out.ptr(static_cast<int>(y));
    png_read_image(png, b.rows.data());
    return true;
  }
  const int tw = scaled->first;
  const int th = scaled->second;
  held.emplace(DecodeBudget::shared(), static_cast<std::size_t>(tw) * th * 3 + static_cast<std::size_t>(width) * 3 +
                                           static_cast<std::size_t>(tw) * 3 * sizeof(float));
  out.create(th, tw, CV_8UC3);
  auto& row = b.row;
  auto& sums = b.sums;
  auto& column = b.column;
  auto& columnCount = b.columnCount;
  row.resize(static_cast<std::size_t>(width) * 3);
  sums.assign(static_cast<std::size_t>(tw) * 3, 0.0f);
  // Source column x and row y fall in the box of output column x·tw/width and row y·th/height.
  column.resize(width);
  columnCount.assign(static_cast<std::size_t>(tw), 0);
  for (png_uint_32 x = 0; x < width; ++x) {
    column[x] = static_cast<int>(static_cast<std::uint64_t>(x) * static_cast<std::uint64_t>(tw) / width);
    ++columnCount[static_cast<std::size_t>(column[x])];
  }
  int rowsInBox = 0;
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(png, row.data(), nullptr);
    for (png_uint_32 x = 0; x < width; ++x) {
      float* sum = &sums[static_cast<std::size_t>(column[x]) * 3];
      const unsigned char* pixel = &row[static_cast<std::size_t>(x) * 3];
      sum[0] += pixel[0];
      sum[1] += pixel[1];
      sum[2] += pixel[2];
    }
    ++rowsInBox;
    const int box = static_cast<int>(static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(th) / height);
    const bool last = y + 1 == height ||
                      static_cast<int>(static_cast<std::uint64_t>(y + 1) * static_cast<std::uint64_t>(th) / height) != box;
    if (!last) continue;
    unsigned char* target = out.ptr(box);
    for (int ox = 0; ox < tw; ++ox) {
      const float count = static_cast<float>(rowsInBox) * static_cast<float>(std::max(columnCount[static_cast<std::size_t>(ox)], 1));
      for (int c = 0; c < 3; ++c) {
        const float value = sums[static_cast<std::size_t>(ox) * 3 + c] / count;
        target[ox * 3 + c] = static_cast<unsigned char>(std::clamp(value + 0.5f, 0.0f, 255.0f));
      }
    }
    std::fill(sums.begin(), sums.end(), 0.0f);
    rowsInBox = 0;
  }
  png_read_end(png, nullptr);
  return true;
}

cv::Mat decodePngScaled(const unsigned char* data, std::size_t size, const ScaledPngRead& want,
                        std::optional<DecodeBudget::Held>& held) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  PngInput input{data, size, 0};
  cv::Mat out;
  ScaledPngBuffers buffers;
  bool ok = info != nullptr && readPngScaled(png, info, input, want, out, buffers, held);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  return ok ? out : cv::Mat();
}

cv::Mat decodePng(const unsigned char* data, std::size_t size, bool color) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return {};
  png_infop info = png_create_info_struct(png);
  PngInput input{data, size, 0};
  cv::Mat out;
  std::vector<png_bytep> rows;
  bool ok = info != nullptr && readPng(png, info, input, color, out, rows);
  png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  return ok ? out : cv::Mat();
}

bool writePng(png_structp png, png_infop info, const cv::Mat& picture, std::vector<std::uint8_t>& out,
              std::vector<png_bytep>& rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  int channels = picture.channels();
  int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, static_cast<png_uint_32>(picture.cols), static_cast<png_uint_32>(picture.rows), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Fast settings: these pictures are made on request and often shrunk again to fit a size bound.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_compression_strategy(png, Z_RLE);
  png_write_info(png, info);
  if (channels > 1) png_set_bgr(png);
  png_write_image(png, rows.data());
  png_write_end(png, info);
  return true;
}

std::optional<std::vector<std::uint8_t>> encodePng(const cv::Mat& picture) {
  int channels = picture.channels();
  if (picture.empty() || picture.depth() != CV_8U || (channels != 1 && channels != 3 && channels != 4)) {
    return std::nullopt;
  }
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.rows));
  for (int y = 0; y < picture.rows; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(picture.ptr(y));
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
  if (png == nullptr) return std::nullopt;
  png_infop info = png_create_info_struct(png);
  std::vector<std::uint8_t> out;
  bool ok = info != nullptr && writePng(png, info, picture, out, rows);
  png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
  if (!ok) return std::nullopt;
  return out;
}

struct JpegErrors {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jpegErrorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1); }

void jpegMessage(j_common_ptr, int) {}

// The EXIF orientation (1–8) in the picture's APP1 segment, 1 when there is none.
int exifOrientation(const jpeg_decompress_struct& jpeg) {
  for (jpeg_saved_marker_ptr m = jpeg.marker_list; m != nullptr; m = m->next) {
    if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0) continue;
    const unsigned char* tiff = m->data + 6;
    std::size_t size = m->data_length - 6;
    bool little = tiff[0] == 'I' && tiff[1] == 'I';
    if (!little && !(tiff[0] == 'M' && tiff[1] == 'M')) return 1;
    auto u16 = [&](std::size_t at) -> unsigned {
      return little ? tiff[at] | (tiff[at + 1] << 8) : (tiff[at] << 8) | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
      return little ? (static_cast<std::uint32_t>(u16(at + 2)) << 16) | u16(at)
                    : (static_cast<std::uint32_t>(u16(at)) << 16) | u16(at + 2);
    };
    std::size_t ifd = u32(4);
    if (ifd + 2 > size) return 1;
    unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
      std::size_t entry = ifd + 2 + 12 * static_cast<std::size_t>(i);
      if (entry + 12 > size) return 1;
      if (u16(entry) == 0x0112) {
        unsigned value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
      }
    }
    return 1;
  }
  return 1;
}

bool readJpeg(jpeg_decompress_struct& jpeg, JpegErrors& errors, const unsigned char* data, std::size_t size,
              int maxSide, cv::Mat& out, std::vector<unsigned char>& cmykRow, int& orientation,
              std::optional<DecodeBudget::Held>& held) {
  if (setjmp(errors.jump)) return false;
  jpeg_create_decompress(&jpeg);
  jpeg_mem_src(&jpeg, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&jpeg, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&jpeg, TRUE);
  orientation = exifOrientation(jpeg);
  bool cmyk = jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK;
  jpeg.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_BGR;
  // The decoder scales by 1/2, 1/4 or 1/8 as it reads: the largest step that still leaves the
  // picture at least as large as wanted.
  const unsigned longest = std::max(jpeg.image_width, jpeg.image_height);
  unsigned denominator = 1;
  while (maxSide > 0 && denominator < 8 && longest / (denominator * 2) >= static_cast<unsigned>(maxSide)) denominator *= 2;
  jpeg.scale_num = 1;
  jpeg.scale_denom = denominator;
  jpeg_start_decompress(&jpeg);
  int width = static_cast<int>(jpeg.output_width);
  held.emplace(DecodeBudget::shared(), static_cast<std::size_t>(jpeg.output_width) * jpeg.output_height * 3);
  out.create(static_cast<int>(jpeg.output_height), width, CV_8UC3);
  if (cmyk) cmykRow.resize(static_cast<std::size_t>(width) * 4);
  while (jpeg.output_scanline < jpeg.output_height) {
    unsigned char* row = out.ptr(static_cast<int>(jpeg.output_scanline));
    JSAMPROW target = cmyk ? cmykRow.data() : row;
    if (jpeg_read_scanlines(&jpeg, &target, 1) != 1) return false;
    if (cmyk) {
      // Adobe's CMYK is stored inverted: each channel already holds 255 − ink.
      for (int x = 0; x < width; ++x) {
        const unsigned char* p = &cmykRow[static_cast<std::size_t>(x) * 4];
        unsigned k = p[3];
        row[3 * x] = static_cast<unsigned char>(p[2] * k / 255);
        row[3 * x + 1] = static_cast<unsigned char>(p[1] * k / 255);
        row[3 * x + 2] = static_cast<unsigned char>(p[0] * k / 255);
      }
    }
  }
  return true;
}

// 8-bit BGR, turned upright by its EXIF orientation, read at the smallest scale that keeps it at
// least `maxSide` on its longest side (full size for 0).
cv::Mat decodeJpeg(const unsigned char* data, std::size_t size, int maxSide, std::optional<DecodeBudget::Held>& held) {
  jpeg_decompress_struct jpeg{};
  JpegErrors errors{};
  jpeg.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = jpegErrorExit;
  errors.base.emit_message = jpegMessage;
  cv::Mat out;
  std::vector<unsigned char> cmykRow;
  int orientation = 1;
  bool ok = readJpeg(jpeg, errors, data, size, maxSide, out, cmykRow, orientation, held);
  jpeg_destroy_decompress(&jpeg);
  if (!ok) return {};
  switch (orientation) {
    case 2: cv::flip(out, out, 1); break;
    case 3: cv::flip(out, out, -1); break;
    case 4: cv::flip(out, out, 0); break;
    case 5: cv::transpose(out, out); break;
    case 6: cv::transpose(out, out); cv::flip(out, out, 1); break;
    case 7: cv::transpose(out, out); cv::flip(out, out, -1); break;
    case 8: cv::transpose(out, out); cv::flip(out, out, 0); break;
    default: break;
  }
  return out;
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
  auto bytes = encodePng(picture);
  if (!bytes) return std::nullopt;
  return ConnectImage(std::move(*bytes), picture.cols, picture.rows);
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

  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int thumbnailSide = std::max(maxPixelSize, 1);
  std::optional<DecodeBudget::Held> held;
  cv::Mat decoded = data[0] == 0x89
                        ? decodePngScaled(data, bytes.size(), {thumbnailSide, configuration.maxWholeDecodePixels}, held)
                        : decodeJpeg(data, bytes.size(), thumbnailSide, held);
  if (decoded.empty()) return std::nullopt;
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
  cv::Mat decoded = decodePng(image.pngData.data(), image.pngData.size(), false);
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
