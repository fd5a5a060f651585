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

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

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
// machine one picture then takes minutes instead of a fraction of a second. Pictures are read one
// at a time in the background, so the calling thread alone does the work. Tesseract names its
// thread counts in its parallel regions, which overrides omp_set_num_threads; allowing no active
// parallel level makes every region run on the encountering thread whatever it asks for. The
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

class TesseractTextRecognizer final : public TextRecognizer {
 public:
  explicit TesseractTextRecognizer(TextRecognizerConfiguration configuration) : config_(std::move(configuration)) {}
  ~TesseractTextRecognizer() override {
    if (api_) api_->End();
  }

  std::vector<std::string> recognizeLines(const std::filesystem::path& imageFile) override {
    const std::string bytes = readPicture(imageFile, config_.maxFileBytes);
    const auto size = pngImageSize(bytes);
    if (!size || size->width == 0 || size->height == 0)
      throw TextRecognitionError(Code::unreadableImage, "The file is not a PNG picture.");
    if (size->width > config_.maxWidth || size->height > config_.maxHeight ||
        std::uint64_t{size->width} * size->height > config_.maxPixels)
      throw TextRecognitionError(Code::imageTooLarge,
                                 fmt::format("The picture is too large ({}x{}).", size->width, size->height));

    PixPtr pix(pixReadMem(reinterpret_cast<const l_uint8*>(bytes.data()), bytes.size()));
    if (!pix) throw TextRecognitionError(Code::unreadableImage, "The picture could not be decoded.");
    if (pixGetSpp(pix.get()) == 4) {
      // Transparent areas read as white paper rather than as black.
      PixPtr flattened(pixAlphaBlendUniform(pix.get(), 0xffffff00));
      if (flattened) pix = std::move(flattened);
    }

    // One engine, one picture at a time: a TessBaseAPI is not safe for concurrent use.
    std::lock_guard<std::mutex> guard(mutex_);
    useOneRecognitionThread();
    tesseract::TessBaseAPI& api = engine();
    api.SetPageSegMode(tesseract::PSM_AUTO);
    api.SetImage(pix.get());
    if (pixGetXRes(pix.get()) <= 0) api.SetSourceResolution(70);
    tesseract::ETEXT_DESC monitor;
    monitor.set_deadline_msecs(static_cast<std::int32_t>(config_.deadline.count()));
    const int rc = api.Recognize(&monitor);
    if (monitor.deadline_exceeded()) {
      api.Clear();
      throw TextRecognitionError(Code::timedOut, "Text recognition took too long.");
    }
    if (rc != 0) {
      api.Clear();
      throw TextRecognitionError(Code::failed, "Text recognition failed.");
    }
    std::vector<std::string> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        std::string line = trimmedLine(text.get());
        if (!line.empty()) lines.push_back(std::move(line));
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return lines;
  }

 private:
  tesseract::TessBaseAPI& engine() {
    if (api_) return *api_;
    if (initFailed_) throw TextRecognitionError(Code::unavailable, "Text recognition is not available.");
    auto api = std::make_unique<tesseract::TessBaseAPI>();
    // Tesseract's diagnostics would otherwise go to our stderr for every picture.
    api->SetVariable("debug_file", "/dev/null");
    if (api->Init(nullptr, config_.language.c_str(), tesseract::OEM_DEFAULT) != 0) {
      initFailed_ = true;
      throw TextRecognitionError(Code::unavailable,
                                 fmt::format("Text recognition is not available (no \"{}\" language data).", config_.language));
    }
    api->SetVariable("debug_file", "/dev/null");
    api_ = std::move(api);
    return *api_;
  }

  const TextRecognizerConfiguration config_;
  std::mutex mutex_;
  std::unique_ptr<tesseract::TessBaseAPI> api_;
  bool initFailed_ = false;
};

}  // namespace

std::shared_ptr<TextRecognizer> makeTesseractTextRecognizer(TextRecognizerConfiguration configuration) {
  return std::make_shared<TesseractTextRecognizer>(std::move(configuration));
}

}  // namespace murmory::platform
