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
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// Engines by setting (languages, word lists). A TessBaseAPI reads one picture at a time, and
// loading one costs far more than a reading, so a reading borrows an idle engine of its setting
// (or loads one) and gives it back afterwards: readings on different threads run side by side, and
// there are never more engines than readings that once ran at the same time.
struct EngineKey {
  std::string language;
  bool useDictionaries;
  bool operator<(const EngineKey& o) const {
    return std::tie(language, useDictionaries) < std::tie(o.language, o.useDictionaries);
  }
};

class EngineShelf {
 public:
  static EngineShelf& shared() {
    static EngineShelf* shelf = new EngineShelf();  // engines stay until the process ends
    return *shelf;
  }

  std::unique_ptr<tesseract::TessBaseAPI> take(const TextRecognizerConfiguration& config) {
    const EngineKey key{config.language, config.useDictionaries};
    {
      std::lock_guard lock(mutex_);
      if (unavailable_.count(key))
        throw TextRecognitionError(Code::unavailable, fmt::format("Text recognition is not available (no \"{}\" language data).", config.language));
      auto& idle = idle_[key];
      if (!idle.empty()) {
        auto api = std::move(idle.back());
        idle.pop_back();
        return api;
      }
    }
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's diagnostics would otherwise go to our stderr for every picture.
    api->SetVariable("debug_file", "/dev/null");
    // Word lists are loaded when the engine starts, so leaving them out is a start setting.
    std::vector<std::string> names, values;
    if (!config.useDictionaries) {
      names = {"load_system_dawg", "load_freq_dawg"};
      values = {"0", "0"};
    }
    if (api->Init(nullptr, config.language.c_str(), tesseract::OEM_DEFAULT, nullptr, 0, &names, &values, false) != 0) {
      std::lock_guard lock(mutex_);
      unavailable_.insert(key);
      throw TextRecognitionError(Code::unavailable, fmt::format("Text recognition is not available (no \"{}\" language data).", config.language));
    }
    api->SetVariable("debug_file", "/dev/null");
    return api;
  }

  void giveBack(const TextRecognizerConfiguration& config, std::unique_ptr<tesseract::TessBaseAPI> api) {
    std::lock_guard lock(mutex_);
    idle_[EngineKey{config.language, config.useDictionaries}].push_back(std::move(api));
  }

 private:
  std::mutex mutex_;
  std::map<EngineKey, std::vector<std::unique_ptr<tesseract::TessBaseAPI>>> idle_;
  std::set<EngineKey> unavailable_;
};

// One engine for the length of one reading.
class BorrowedEngine {
 public:
  explicit BorrowedEngine(const TextRecognizerConfiguration& config) : config_(config), api_(EngineShelf::shared().take(config)) {}
  ~BorrowedEngine() { EngineShelf::shared().giveBack(config_, std::move(api_)); }
  BorrowedEngine(const BorrowedEngine&) = delete;
  BorrowedEngine& operator=(const BorrowedEngine&) = delete;
  tesseract::TessBaseAPI& operator*() { return *api_; }

 private:
  const TextRecognizerConfiguration& config_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
};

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

// What Tesseract reads of a picture (Tesseract turns a colour picture grey itself). For a page of a
// few flat levels other than one light page, the picture in grey, each pixel's distance
// from the background around it taken as ink on white: Tesseract's one threshold for a whole
// picture puts a tinted title band, a sheet's grey page or a dark console's box on the side of
// the text and reads them as nothing, while measured from its surroundings light text on a dark
// box reads as dark text on a light page. The background is a median over about 112 px, wider
// than a stroke of the text a frame holds.
cv::Mat pictureToRead(const cv::Mat& picture, bool againstSurroundings) {
  cv::Mat grey;
  if (picture.channels() == 3)
    cv::cvtColor(picture, grey, cv::COLOR_BGR2GRAY);
  else if (picture.channels() == 4)
    cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY);  // alpha dropped: frames are opaque
  else
    grey = picture.isContinuous() ? picture : picture.clone();
  auto asItIs = [&] {
    cv::Mat pixels;
    if (picture.channels() == 3)
      cv::cvtColor(picture, pixels, cv::COLOR_BGR2RGB);
    else if (picture.channels() == 4)
      cv::cvtColor(picture, pixels, cv::COLOR_BGRA2RGB);
    else
      pixels = grey;
    return pixels;
  };
  constexpr int shrink = 16, kernel = 7;
  if (!againstSurroundings || grey.cols < shrink * kernel || grey.rows < shrink * kernel) return asItIs();
  cv::Mat small;
  cv::resize(grey, small, cv::Size(grey.cols / shrink, grey.rows / shrink), 0, 0, cv::INTER_AREA);
  cv::Mat background;
  cv::medianBlur(small, background, kernel);
  // The background's levels, taken a window of 17 at a time around the commonest level left: one
  // light page goes as it is; a page of a few flat levels (a band, a grey page, a dark box) is
  // measured from its surroundings; a picture whose background spreads over many levels (a photo)
  // goes as it is, as does a picture whose pixels lie mostly far from their background (a texture),
  // or its shading would read as strokes.
  std::array<std::int64_t, 256> histogram{};
  for (auto it = background.begin<std::uint8_t>(); it != background.end<std::uint8_t>(); ++it) ++histogram[*it];
  const auto cells = static_cast<double>(background.total());
  double covered = 0;
  for (int pick = 0; pick < 3; ++pick) {
    int best = 0;
    std::int64_t bestCount = -1;
    for (int level = 0; level < 256; ++level) {
      std::int64_t count = 0;
      for (int v = std::max(0, level - 8); v <= std::min(255, level + 8); ++v) count += histogram[static_cast<std::size_t>(v)];
      if (count > bestCount) {
        bestCount = count;
        best = level;
      }
    }
    if (pick == 0 && best >= 160 && static_cast<double>(bestCount) >= 0.9 * cells) return asItIs();
    covered += static_cast<double>(bestCount);
    for (int v = std::max(0, best - 8); v <= std::min(255, best + 8); ++v) histogram[static_cast<std::size_t>(v)] = 0;
  }
  if (covered < 0.9 * cells) return asItIs();
  cv::Mat full;
  cv::resize(background, full, grey.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat distance;
  cv::absdiff(grey, full, distance);
  // Text is sparse on its page: most pixels lie near their background. A texture's do not.
  if (static_cast<double>(cv::countNonZero(distance <= 24)) < 0.75 * static_cast<double>(distance.total())) return asItIs();
  cv::Mat out;
  distance.convertTo(out, CV_8U, -1.0, 255.0);
  return out;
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
    BorrowedEngine engine(config_);
    tesseract::TessBaseAPI& api = *engine;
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
    const cv::Mat pixels = pictureToRead(picture, config_.readsAgainstSurroundings);

    useOneRecognitionThread();
    BorrowedEngine engine(config_);
    tesseract::TessBaseAPI& api = *engine;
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
