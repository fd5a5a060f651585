// Text recognition on Tesseract. Pictures are decoded by Leptonica only after their PNG header has
// passed the size limits, so a hostile file cannot make us allocate an enormous bitmap.
#include <dlfcn.h>
#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "Platform/Concurrency.h"
#include "Platform/TextRecognizer.h"

namespace murmory::platform {
namespace {

using Code = TextRecognitionErrorCode;

struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads the picture without following a link in its last component and refusing anything but a
// regular file of at most `maxBytes`.
std::string readPicture(const std::filesystem::path& path, std::uint64_t maxBytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) throw TextRecognitionError(Code::unreadableImage, fmt::format("Can't open the picture: {}", std::strerror(errno)));
  FileCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw TextRecognitionError(Code::unreadableImage, "The picture is not a regular file.");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    throw TextRecognitionError(Code::imageTooLarge, "The picture file is too large.");
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

// Tesseract parallelises with OpenMP, whose worker threads spin and wait for each other: on a busy
// machine one picture then takes minutes instead of a fraction of a second. Each reading runs on
// its calling thread alone. Tesseract names its thread counts in its parallel regions, which
// overrides omp_set_num_threads; allowing no active parallel level makes every region run on the
// encountering thread whatever it asks for. The
// setting belongs to the calling thread, so it is made before each recognition. libgomp comes
// with libtesseract, so the function is looked up rather than linked.
void useOneRecognitionThread() {
  using SetInt = void (*)(int);
  static const auto setMaxActiveLevels = reinterpret_cast<SetInt>(::dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  if (setMaxActiveLevels) setMaxActiveLevels(0);
}

struct PixDeleter {
  void operator()(Pix* pix) const {
    if (pix) pixDestroy(&pix);
  }
};
using PixPtr = std::unique_ptr<Pix, PixDeleter>;

std::string trimmedLine(const char* text) {
  std::string_view s(text ? text : "");
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// An engine per thread and per setting (languages, word lists): a TessBaseAPI serves one picture at
// a time, and loading one costs far more than a reading, so each thread keeps what it loaded.
struct EngineKey {
  std::string language;
  bool useDictionaries;
  bool operator<(const EngineKey& o) const {
    return std::tie(language, useDictionaries) < std::tie(o.language, o.useDictionaries);
  }
};

struct ThreadEngine {
  std::unique_ptr<tesseract::TessBaseAPI> api;  // empty when the engine could not start
};

tesseract::TessBaseAPI& threadEngine(const TextRecognizerConfiguration& config) {
  thread_local std::map<EngineKey, ThreadEngine> engines;
  const EngineKey key{config.language, config.useDictionaries};
  auto found = engines.find(key);
  if (found == engines.end()) {
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's diagnostics would otherwise go to our stderr for every picture.
    api->SetVariable("debug_file", "/dev/null");
    // Word lists are loaded when the engine starts, so leaving them out is a start setting.
    std::vector<std::string> names, values;
    if (!config.useDictionaries) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    const int rc = api->Init(nullptr, config.language.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false);
    if (rc == 0) {
      api->SetVariable("debug_file", "/dev/null");
    } else {
      api.reset();
    }
    found = engines.emplace(key, ThreadEngine{std::move(api)}).first;
  }
  if (!found->second.api)
    throw TextRecognitionError(Code::unavailable,
                               fmt::format("Text recognition is not available (no \"{}\" language data).", config.language));
  return *found->second.api;
}

bool stopRequested(void* token, int) { return static_cast<const std::stop_token*>(token)->stop_requested(); }

// Runs the recognition of the picture set on `api` under the deadline and the stop token, then
// hands each text line to `take`; the engine is cleared whatever happens.
template <class Take>
void recognizeSetPicture(tesseract::TessBaseAPI& api, const TextRecognizerConfiguration& config,
                         const std::stop_token& stop, Take take) {
  struct Clear {
    tesseract::TessBaseAPI& api;
    ~Clear() { api.Clear(); }
  } clear{api};
  tesseract::ETEXT_DESC monitor;
  const auto deadline = std::clamp<std::int64_t>(config.deadline.count(), 0, std::numeric_limits<std::int32_t>::max());
  monitor.set_deadline_msecs(static_cast<std::int32_t>(deadline));
  monitor.cancel = &stopRequested;
  monitor.cancel_this = const_cast<std::stop_token*>(&stop);
  const int rc = api.Recognize(&monitor);
  if (stop.stop_requested()) throwCancelled();
  if (monitor.deadline_exceeded()) throw TextRecognitionError(Code::timedOut, "Text recognition took too long.");
  if (rc != 0) throw TextRecognitionError(Code::failed, "Text recognition failed.");
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (!it || it->Empty(tesseract::RIL_TEXTLINE)) return;
  do {
    take(*it);
  } while (it->Next(tesseract::RIL_TEXTLINE));
}

tesseract::PageSegMode pageSegMode(TextLayout layout) {
  return layout == TextLayout::sparseText ? tesseract::PSM_SPARSE_TEXT : tesseract::PSM_AUTO;
}

class TesseractTextRecognizer final : public TextRecognizer {
 public:
  explicit TesseractTextRecognizer(TextRecognizerConfiguration configuration) : config_(std::move(configuration)) {}

  std::vector<std::string> recognizeLines(const std::filesystem::path& imageFile) override {
    const std::string bytes = readPicture(imageFile, config_.maxFileBytes);
    const auto size = pngImageSize(bytes);
    if (!size || size->width == 0 || size->height == 0)
      throw TextRecognitionError(Code::unreadableImage, "The file is not a PNG picture.");
    checkSize(size->width, size->height);

    PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!pix) throw TextRecognitionError(Code::unreadableImage, "The picture could not be decoded.");
    if (pixGetSpp(pix.get()) == 4) {
      // Transparent areas read as white paper rather than as black.
      PixPtr flattened(pixAlphaBlendUniform(pix.get(), 0xffffff00));
      if (flattened) pix = std::move(flattened);
    }

    useOneRecognitionThread();
    tesseract::TessBaseAPI& api = threadEngine(config_);
    api.SetPageSegMode(pageSegMode(config_.layout));
    api.SetImage(pix.get());
    if (pixGetXRes(pix.get()) <= 0) api.SetSourceResolution(70);
    std::vector<std::string> lines;
    const std::stop_token never;
    recognizeSetPicture(api, config_, never, [&](tesseract::ResultIterator& it) {
      std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string line = trimmedLine(text.get());
      if (!line.empty()) lines.push_back(std::move(line));
    });
    return lines;
  }

  std::vector<PositionedTextLine> recognizePositionedLines(const cv::Mat& picture, std::stop_token stop) override {
    if (stop.stop_requested()) throwCancelled();
    if (picture.empty() || picture.depth() != CV_8U || picture.dims != 2 ||
        (picture.channels() != 1 && picture.channels() != 3 && picture.channels() != 4))
      throw TextRecognitionError(Code::unreadableImage, "The picture is not an 8-bit grey or colour picture.");
    checkSize(static_cast<std::uint32_t>(picture.cols), static_cast<std::uint32_t>(picture.rows));
    // Tesseract reads RGB(A) rows; it turns them grey itself.
    cv::Mat pixels;
    if (picture.channels() == 3) {
      cv::cvtColor(picture, pixels, cv::COLOR_BGR2RGB);
    } else if (picture.channels() == 4) {
      cv::cvtColor(picture, pixels, cv::COLOR_BGRA2RGB);  // alpha dropped: frames are opaque
    } else {
      pixels = picture.isContinuous() ? picture : picture.clone();
    }

    useOneRecognitionThread();
    tesseract::TessBaseAPI& api = threadEngine(config_);
    api.SetPageSegMode(pageSegMode(config_.layout));
    api.SetImage(pixels.data, pixels.cols, pixels.rows, pixels.channels(), static_cast<int>(pixels.step));
    api.SetSourceResolution(70);
    const double width = pixels.cols, height = pixels.rows;
    std::vector<PositionedTextLine> lines;
    recognizeSetPicture(api, config_, stop, [&](tesseract::ResultIterator& it) {
      std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_TEXTLINE));
      std::string line = trimmedLine(text.get());
      int left = 0, top = 0, right = 0, bottom = 0;
      if (line.empty() || !it.BoundingBox(tesseract::RIL_TEXTLINE, &left, &top, &right, &bottom)) return;
      const float confidence = std::clamp(it.Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      lines.push_back(PositionedTextLine{std::move(line),
                                         cv::Rect2d(left / width, top / height, (right - left) / width, (bottom - top) / height),
                                         confidence});
    });
    return lines;
  }

 private:
  void checkSize(std::uint32_t width, std::uint32_t height) const {
    if (width > config_.maxWidth || height > config_.maxHeight || std::uint64_t{width} * height > config_.maxPixels)
      throw TextRecognitionError(Code::imageTooLarge, fmt::format("The picture is too large ({}x{}).", width, height));
  }

  const TextRecognizerConfiguration config_;
};

}  // namespace

std::shared_ptr<TextRecognizer> makeTesseractTextRecognizer(TextRecognizerConfiguration configuration) {
  return std::make_shared<TesseractTextRecognizer>(std::move(configuration));
}

}  // namespace murmory::platform
