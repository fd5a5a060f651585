#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>

#include <fstream>

#include "ConnectTestSupport.h"
#include "Database/PendingVideoMux.h"
#include "Database/KeyDetailStore.h"
#include "Database/ScreenCaptureStore.h"
#include "Database/SlideStore.h"
#include "Intelligence/Connect/ConnectImageEncoder.h"
#include "Platform/FileUtil.h"
#include "support/Process.h"
#include "support/TempFolder.h"

namespace murmory::ai::testing {
namespace {

Manager::SlideExtractionState readyState() {
  Manager::SlideExtractionState state;
  state.phase = Manager::SlideExtractionPhase::ready;
  state.kind = "slides";
  return state;
}

Manager::SlideRecord slide(int ordinal, std::int64_t firstMs, std::string imageFile) {
  Manager::SlideRecord record;
  record.ordinal = ordinal;
  record.firstTimeMs = firstMs;
  record.imageFile = std::move(imageFile);
  record.ocrText = "slide text";
  record.appearances = {{firstMs, firstMs + 2000}};
  return record;
}

Manager::ScreenCaptureRecord screen(int ordinal, bool featured, double score, std::optional<std::string> label) {
  Manager::ScreenCaptureRecord record;
  record.ordinal = ordinal;
  record.firstTimeMs = -500;
  record.imageFile = "screen-" + std::to_string(ordinal) + ".png";
  record.title = "Stored title";
  record.score = score;
  record.featured = featured;
  record.label = std::move(label);
  record.appearances = {{-500, 1000}};
  return record;
}

void writePicture(const fs::path& file, int width, int height) {
  fs::create_directories(file.parent_path());
  cv::Mat image(height, width, CV_8UC3, cv::Scalar(40, 90, 200));
  ASSERT_TRUE(cv::imwrite(file.string(), image));
}

class MediaQueryTest : public LibraryTest {
 protected:
  fs::path slideFolder(std::int64_t id) const { return service->slideImages().folder(id); }
  fs::path screenFolder(std::int64_t id) const { return service->screenImages().folder(id); }
};

TEST_F(MediaQueryTest, TimesGetTheAudioLeadBackAndScreensFollowTheirRules) {
  auto id = addRecording("Deck", 1'700'000'000, 2.5);
  ASSERT_TRUE(database->replaceSlides(id, readyState(), {slide(1, 10000, "slide-1.png"), slide(1, 20000, "dup.png")},
                                     {screen(1, true, 0.125, std::string("")), screen(2, false, 0.3349, std::string("Label"))}));
  auto slides = service->slides(id);
  ASSERT_EQ(slides.size(), 2u);
  EXPECT_EQ(slides[0].firstSeconds, 12.5);
  EXPECT_TRUE(slides[0].deepLink.ends_with("?t=12"));
  EXPECT_EQ(slides[0].appearances.at(0), (ConnectTimeRange{12.5, 14.5}));

  auto featured = service->screens(id, false);
  ASSERT_EQ(featured.size(), 1u);
  EXPECT_EQ(featured[0].title, "Stored title");  // an empty label gives the stored title
  EXPECT_EQ(featured[0].score, 0.13);
  EXPECT_EQ(featured[0].firstSeconds, 2.5);  // a time below 0 counts as 0
  auto all = service->screens(id, true);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].title, "Label");
  EXPECT_EQ(all[1].score, 0.33);

  auto noLead = addRecording("Other", 1'700'000'100, -1.0);
  ASSERT_TRUE(database->replaceSlides(noLead, readyState(), {slide(1, 10000, "s.png")}, {}));
  EXPECT_EQ(service->slides(noLead).at(0).firstSeconds, 10.0);
  EXPECT_TRUE(service->keyDetails(noLead).empty());
  expectConnectError([&] { service->slides(777777); },
                     "Recording 777777 wasn't found in Murmory. Call list_recordings to get valid ids.");

  auto detail = service->recording(id);
  EXPECT_EQ(detail->slideCount, 2);
  EXPECT_EQ(detail->screenCount, 2);
}

TEST_F(MediaQueryTest, KeyDetailsReadTheirCategoryAndSource) {
  auto id = addRecording("Keys", 1'700'000'000, 1.0);
  ASSERT_TRUE(database->replaceSlides(id, readyState(), {slide(1, 1000, "s.png")}, {}));
  Manager::KeyDetailRecord detail;
  detail.ordinal = 1;
  detail.category = "Credentials";  // not a known text: other
  detail.name = "API key";
  detail.value = "abc123";
  detail.kind = "secret";
  detail.source = "slide";
  detail.sourceOrdinal = 1;
  detail.firstTimeMs = 4000;
  ASSERT_TRUE(database->replaceKeyDetails(id, 2, false, database->keyDetailSourceSignature(id), {detail}));
  auto details = service->keyDetails(id);
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].category, "other");
  EXPECT_EQ(details[0].source, "slide");
  EXPECT_FALSE(details[0].why);
  EXPECT_EQ(details[0].firstSeconds, 5.0);
}

TEST_F(MediaQueryTest, PicturesAreScaledAndOnlyRegularFilesInTheirFolderAreRead) {
  auto id = addRecording("Pictures");
  ASSERT_TRUE(database->replaceSlides(id, readyState(),
                                      {slide(1, 0, "big.png"), slide(2, 0, "link.png"), slide(3, 0, "fifo.png"),
                                       slide(4, 0, "huge.png"), slide(5, 0, "gone.png"), slide(6, 0, "small.png")},
                                      {screen(1, true, 1, std::nullopt)}));
  writePicture(slideFolder(id) / "big.png", 4000, 3000);
  writePicture(slideFolder(id) / "small.png", 1000, 800);
  writePicture(folder() / "outside.png", 10, 10);
  fs::create_symlink(folder() / "outside.png", slideFolder(id) / "link.png");
  ASSERT_EQ(::mkfifo((slideFolder(id) / "fifo.png").c_str(), 0600), 0);
  {
    // A PNG header announcing 100000 × 100000 pixels: refused before any decoding.
    std::string header("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\x02\0\0\0", 29);
    std::ofstream(slideFolder(id) / "huge.png", std::ios::binary) << header << std::string(100, '\0');
  }
  writePicture(screenFolder(id) / "screen-1.png", 300, 200);

  auto big = service->slideImage(id, 1, ConnectQueryService::maxImagePixelSize);
  EXPECT_EQ(big.width, 1568);
  EXPECT_EQ(big.height, 1176);
  EXPECT_EQ(big.mimeType, "image/png");
  auto decoded = cv::imdecode(big.pngData, cv::IMREAD_UNCHANGED);
  EXPECT_EQ(decoded.cols, 1568);
  auto small = service->slideImage(id, 6, 1568);
  EXPECT_EQ(std::make_pair(small.width, small.height), std::make_pair(std::int64_t(1000), std::int64_t(800)));
  EXPECT_EQ(service->slideImage(id, 6, 0).width, 1);  // a file asked with 0 gives a 1-pixel thumbnail
  EXPECT_EQ(service->screenImage(id, 1, 1568).width, 300);

  for (int ordinal : {2, 3, 4}) {
    expectConnectError([&] { service->slideImage(id, ordinal, 1568); },
                       "Slide " + std::to_string(ordinal) + "'s picture wasn't found in Murmory. Call list_recordings to get valid ids.");
  }
  expectConnectError([&] { service->slideImage(id, 5, 1568); },
                     "Slide 5 of recording " + std::to_string(id) +
                         " wasn't found in Murmory. Call list_recordings to get valid ids.");
  EXPECT_FALSE(service->slideImageURL(id, 5));
  EXPECT_FALSE(service->slideImageURL(id, 42));

  // Past the file-size cap, or through a recording folder that is a link, nothing is read.
  auto tight = ConnectImageEncoderConfiguration::standard;
  tight.maxFileBytes = 100;
  EXPECT_FALSE(ConnectImageEncoder::png(service->slideImages().rootDirectory, std::to_string(id), "small.png", 1568, tight));
  EXPECT_TRUE(ConnectImageEncoder::png(service->slideImages().rootDirectory, std::to_string(id), "small.png", 1568));
  auto linked = addRecording("Linked");
  ASSERT_TRUE(database->replaceSlides(linked, readyState(), {slide(1, 0, "small.png")}, {}));
  fs::create_directory_symlink(slideFolder(id), slideFolder(linked));
  expectConnectError([&] { service->slideImage(linked, 1, 1568); },
                     "Slide 1's picture wasn't found in Murmory. Call list_recordings to get valid ids.");
}

TEST(ConnectImageEncoderTest, DownscaledSizes) {
  struct Case {
    int w, h, max;
    std::optional<std::pair<int, int>> size;
  } cases[] = {
      {4000, 3000, 1568, std::make_pair(1568, 1176)},
      {1000, 800, 1568, std::nullopt},
      {1000, 800, 0, std::nullopt},
      {5000, 1, 100, std::make_pair(100, 1)},
      {3, 2, 2, std::make_pair(2, 1)},  // 1.333 rounds to 1
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectImageEncoder::downscaledSize(c.w, c.h, c.max), c.size) << c.w;
}

TEST(ConnectImageEncoderTest, ShrinkToFitBringsAPictureUnderTheBound) {
  cv::Mat noise(600, 800, CV_8UC3);
  cv::randu(noise, cv::Scalar::all(0), cv::Scalar::all(255));
  auto image = ConnectImageEncoder::png(noise, 1568);
  ASSERT_TRUE(image);
  auto smaller = ConnectImageEncoder::shrinkToFit(*image, image->pngData.size() / 4);
  ASSERT_TRUE(smaller);
  EXPECT_LE(smaller->pngData.size(), image->pngData.size() / 4);
  EXPECT_LT(smaller->width, 800);
}

// A small picture with distinct corners, so a mirrored or turned decode shows.
cv::Mat cornerPicture(int channels) {
  cv::Mat picture(24, 40, CV_8UC(channels), cv::Scalar(30, 60, 90, 120));
  picture(cv::Rect(0, 0, 8, 8)).setTo(cv::Scalar(250, 10, 10, 255));
  picture(cv::Rect(32, 16, 8, 8)).setTo(cv::Scalar(10, 250, 10, 40));
  return picture;
}

double largestDifference(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return 1e9;
  return cv::norm(a, b, cv::NORM_INF);
}

TEST(ConnectImageEncoderTest, PngIsLosslessForGreyColourAndAlpha) {
  for (int channels : {1, 3, 4}) {
    cv::Mat picture = cornerPicture(channels);
    auto image = ConnectImageEncoder::png(picture, 1568);
    ASSERT_TRUE(image) << channels;
    EXPECT_EQ(largestDifference(cv::imdecode(image->pngData, cv::IMREAD_UNCHANGED), picture), 0) << channels;
    auto same = ConnectImageEncoder::shrinkToFit(*image, image->pngData.size());
    ASSERT_TRUE(same);
    EXPECT_EQ(same->pngData, image->pngData);
  }
  cv::Mat twoChannels(4, 4, CV_8UC2, cv::Scalar(1, 2));
  EXPECT_FALSE(ConnectImageEncoder::png(twoChannels, 1568));
}

// Writes a PNG of `width` × `height` RGB pixels, the top half white and the bottom black: a few
// hundred kilobytes however large, as a decode bomb is (made by Debian's python3).
bool writeLargePng(const fs::path& file, int width, int height) {
  const std::string script =
      "import struct, sys, zlib\n"
      "w, h, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]\n"
      "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
      "z = zlib.compressobj(9)\n"
      "white, black = b'\\0' + b'\\xff' * (3 * w), b'\\0' * (1 + 3 * w)\n"
      "data = b''.join(z.compress(white if y < h // 2 else black) for y in range(h)) + z.flush()\n"
      "ihdr = struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)\n"
      "open(path, 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', data) + chunk(b'IEND', b''))\n";
  return murmory::testing::runProcess({"/usr/bin/python3", "-c", script, std::to_string(width), std::to_string(height), file.string()}) == 0;
}

// The process's resident memory now, in bytes.
std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A 10000 × 10000 PNG (about 300 KB, under the 100-megapixel cap) decoded whole took 300 MB per
// request, and sixteen at once 4.6 GB: it is read a row at a time into the size asked for. Measured
// in a child process, whose peak resident memory the kernel reports.
TEST(ConnectImageEncoderTest, AHugePictureIsReadAtTheSizeAskedForInBoundedMemory) {
  murmory::testing::TempFolder root;
  fs::create_directory(root / "1");
  ASSERT_TRUE(writeLargePng(root / "1" / "bomb.png", 10000, 10000));
  ASSERT_LT(fs::file_size(root / "1" / "bomb.png"), 2u << 20);
  const std::size_t before = residentBytes();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto image = ConnectImageEncoder::png(root.path(), "1", "bomb.png", 512);
    bool right = image && image->width == 512 && image->height == 512;
    if (right) {
      cv::Mat decoded = cv::imdecode(image->pngData, cv::IMREAD_COLOR);
      right = !decoded.empty() && decoded.at<cv::Vec3b>(10, 10) == cv::Vec3b(255, 255, 255) &&
              decoded.at<cv::Vec3b>(500, 10) == cv::Vec3b(0, 0, 0);
    }
    ::_exit(right ? 0 : 1);
  }
  int status = 0;
  struct rusage usage {};
  ASSERT_EQ(::wait4(child, &status, 0, &usage), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the picture did not come out at 512 × 512, white over black";
  const std::size_t peak = static_cast<std::size_t>(usage.ru_maxrss) * 1024;
  EXPECT_LT(peak, before + (100u << 20)) << "peak " << (peak >> 20) << " MB, " << (before >> 20) << " MB before";
}

TEST(ConnectImageEncoderTest, StoredPicturesReadAsOpenCVReadsThemUpright) {
  // An EXIF segment (little-endian TIFF, one IFD entry: orientation = 6, turned a quarter clockwise).
  const std::string exif("\xFF\xE1\x00\x22" "Exif\0\0" "II*\0\x08\0\0\0" "\x01\0" "\x12\x01\x03\0\x01\0\0\0\x06\0\0\0"
                         "\0\0\0\0", 36);
  auto encoded = [](const cv::Mat& picture, const std::string& extension) {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes));
    return std::string(bytes.begin(), bytes.end());
  };
  cv::Mat deep;
  cornerPicture(3).convertTo(deep, CV_16U, 257);
  std::string jpeg = encoded(cornerPicture(3), ".jpg");
  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"colour.png", encoded(cornerPicture(3), ".png")},
      {"grey.png", encoded(cornerPicture(1), ".png")},
      {"alpha.png", encoded(cornerPicture(4), ".png")},
      {"deep.png", encoded(deep, ".png")},
      {"colour.jpg", jpeg},
      {"grey.jpg", encoded(cornerPicture(1), ".jpg")},
      {"turned.jpg", jpeg.substr(0, 2) + exif + jpeg.substr(2)},
      {"cut.png", encoded(cornerPicture(3), ".png").substr(0, 60)},
  };
  murmory::testing::TempFolder root;
  fs::create_directory(root / "1");
  for (const auto& c : cases) {
    std::ofstream(root / "1" / c.name, std::ios::binary) << c.bytes;
    cv::Mat expected = cv::imdecode(std::vector<std::uint8_t>(c.bytes.begin(), c.bytes.end()), cv::IMREAD_COLOR);
    auto image = ConnectImageEncoder::png(root.path(), "1", c.name, 1568);
    if (expected.empty()) {
      EXPECT_FALSE(image) << c.name;
      continue;
    }
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(std::make_pair(image->width, image->height), std::make_pair(std::int64_t(expected.cols), std::int64_t(expected.rows)))
        << c.name;
    EXPECT_LE(largestDifference(cv::imdecode(image->pngData, cv::IMREAD_UNCHANGED), expected), 1) << c.name;
  }
}

class FakeVideoProvider : public ConnectVideoProvider {
 public:
  std::vector<ConnectVideoMatch> matches;
  int askedLimit = 0;
  std::int64_t askedTimeMs = -1;
  int askedPixels = 0;
  bool hasFrame = true;
  std::vector<ConnectVideoMatch> searchVideo(std::int64_t, const fs::path&, const std::string&, int limit) override {
    askedLimit = limit;
    return matches;
  }
  std::optional<ConnectImage> frame(const fs::path&, std::int64_t timeMs, int maxPixelSize) override {
    askedTimeMs = timeMs;
    askedPixels = maxPixelSize;
    if (!hasFrame) return std::nullopt;
    return ConnectImage({1}, 10, 10);
  }
};

class VideoQueryTest : public LibraryTest {};

TEST_F(VideoQueryTest, ChecksComeInOrderAndTimesMoveByTheLead) {
  auto id = addRecording("Video", 1'700'000'000, 2.5);
  expectConnectError([&] { service->frameImage(999999, -0.5, 1568); }, "Invalid argument: time must be 0 or more seconds");
  // Milliseconds that overflow 64 bits are refused the same way instead of converting.
  expectConnectError([&] { service->frameImage(id, 1e17, 1568); }, "Invalid argument: time must be 0 or more seconds");
  const std::string gone = ConnectError::videoUnavailable().message();
  expectConnectError([&] { service->searchVideo(id, "deck", 10); }, gone);  // no video file, no provider
  // No video file ever, nor anything of one: recorded as audio only (once told its video had
  // expired or been deleted).
  auto audioOnly = addRecording("Call");
  expectConnectError([&] { service->searchVideo(audioOnly, "deck", 10); }, ConnectError::noVideo().message());
  expectConnectError([&] { service->frameImage(audioOnly, 1, 1568); }, ConnectError::noVideo().message());
  EXPECT_EQ(ConnectError::noVideo().code(), ConnectErrorCode::videoUnavailable);
  expectConnectError([&] { service->searchVideo(id, "  ", 10); }, "Invalid argument: query is empty");

  fs::create_directories(videoPath("Video").parent_path());
  std::ofstream(videoPath("Video")) << "video";
  platform::setExtendedAttribute(videoPath("Video"), db::PendingVideoMux::attributeName, "");
  expectConnectError([&] { service->frameImage(id, 1, 1568); }, gone);  // still waiting for its mux
  platform::removeExtendedAttribute(videoPath("Video"), db::PendingVideoMux::attributeName);
  expectConnectError([&] { service->searchVideo(id, "deck", 10); },
                     "Video search is still starting. Try again in a moment.");
  expectConnectError([&] { service->frameImage(id, 1, 1568); }, "Video frames are still starting. Try again in a moment.");

  auto provider = std::make_shared<FakeVideoProvider>();
  service->setVideoProvider(provider);
  for (int i = 0; i < 30; ++i) provider->matches.push_back({3000, 4500, ConnectVideoMatchReason::visual, std::nullopt, 0.9});
  provider->matches[0].videoEndTimeMs = 1000;  // an end before the start
  auto moments = service->searchVideo(id, "deck", 10);
  ASSERT_EQ(moments.size(), 10u);
  EXPECT_EQ(moments[0].startSeconds, 5.5);
  EXPECT_EQ(moments[0].endSeconds, 5.5);
  EXPECT_EQ(moments[1].endSeconds, 7.0);
  EXPECT_TRUE(moments[1].deepLink.ends_with("?t=5"));
  service->searchVideo(id, "deck", 99);
  EXPECT_EQ(provider->askedLimit, 50);

  service->frameImage(id, 10, 0);
  EXPECT_EQ(provider->askedTimeMs, 7500);
  EXPECT_EQ(provider->askedPixels, 1);
  service->frameImage(id, 1, 1568);
  EXPECT_EQ(provider->askedTimeMs, 0);
  // A moment's start as a search gives it (lead plus the frame's milliseconds) asks for that very
  // millisecond, though in binary it may fall a hair below it (2.5 + 0.001 does).
  for (std::int64_t ms = 0; ms < 400; ++ms) {
    service->frameImage(id, 2.5 + static_cast<double>(ms) / 1000.0, 1568);
    ASSERT_EQ(provider->askedTimeMs, ms);
  }
  provider->hasFrame = false;
  expectConnectError([&] { service->frameImage(id, 12.9, 1568); },
                     "A frame at 12 s of recording " + std::to_string(id) +
                         " wasn't found in Murmory. Call list_recordings to get valid ids.");

  // Gone (expired or deleted): the alignment with its audio, or what was read of it, says it had one.
  fs::remove(videoPath("Video"));
  auto indexed = addRecording("Indexed", 1'700'000'000, std::nullopt);
  database->beginFrameIndex(indexed, 1, 5, 0, 1000, false);
  for (const auto recording : {id, indexed}) {
    expectConnectError([&] { service->frameImage(recording, 1, 1568); }, gone);
    expectConnectError([&] { service->searchVideo(recording, "deck", 10); }, gone);
  }
}

}  // namespace
}  // namespace murmory::ai::testing
