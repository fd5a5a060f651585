#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include "Platform/TextRecognizer.h"
#include "support/TempFolder.h"

namespace murmory::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

using murmory::testing::TempFolder;

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A PNG signature and IHDR chunk announcing the given size, followed by nothing decodable.
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  be32(13);
  s += "IHDR";
  be32(width);
  be32(height);
  s += std::string("\x08\x02\x00\x00\x00", 5);
  be32(0);  // CRC, never checked before the size test
  return s;
}

// Draws large, clean black lines of text on white with FFmpeg's drawtext filter.
fs::path drawText(const fs::path& folder, const std::vector<std::string>& lines) {
  std::string filter;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!filter.empty()) filter += ",";
    filter += fmt::format("drawtext=fontfile={}:text='{}':fontsize=72:fontcolor=black:x=40:y={}", kFont, lines[i],
                          30 + 130 * i);
  }
  const fs::path out = folder / "text.png";
  const std::string command =
      fmt::format("ffmpeg -v error -y -f lavfi -i color=c=white:s=1400x{} -frames:v 1 -vf \"{}\" '{}'",
                  60 + 130 * lines.size(), filter, out.string());
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  return out;
}

TEST(PngImageSizeTest, ReadsTheHeaderAndRefusesOtherFiles) {
  EXPECT_EQ(pngImageSize(pngHeader(640, 480)), (ImageSize{640, 480}));
  EXPECT_EQ(pngImageSize(pngHeader(0xffffffffu, 1)), (ImageSize{0xffffffffu, 1}));
  EXPECT_EQ(pngImageSize(""), std::nullopt);
  EXPECT_EQ(pngImageSize(pngHeader(1, 1).substr(0, 20)), std::nullopt);
  EXPECT_EQ(pngImageSize("\xff\xd8\xff\xe0 this is a jpeg and long enough"), std::nullopt);
  std::string wrongChunk = pngHeader(10, 10);
  wrongChunk.replace(12, 4, "tEXt");
  EXPECT_EQ(pngImageSize(wrongChunk), std::nullopt);
}

TEST(TesseractTextRecognizerTest, ReadsEveryLineOfARealPicture) {
  ASSERT_TRUE(fs::exists(kFont)) << "fonts-dejavu-core is missing; run scripts/install-deps";
  TempFolder folder;
  const auto picture = drawText(folder.path(), {"Quarterly budget review", "Launch date moved", "Hiring plan approved"});
  TextRecognizerConfiguration config;
  config.deadline = std::chrono::minutes(2);  // generous: the suite may run on a crowded machine
  const auto lines = makeTesseractTextRecognizer(config)->recognizeLines(picture);
  EXPECT_EQ(lines, (std::vector<std::string>{"Quarterly budget review", "Launch date moved", "Hiring plan approved"}));
}

// Text on a tinted title band of a light slide, and a sheet's cells on an application's grey page:
// one threshold for the whole picture puts the band or the page on the side of the text.
TEST(TesseractTextRecognizerTest, ReadsTextOnATintedBandAndOnAGreyPage) {
  struct Case {
    const char* name;
    cv::Scalar page, band;
    std::vector<std::string> lines;
  } cases[] = {
      {"a title on a tinted band", {240, 244, 250}, {168, 201, 229}, {"timber integration plan east", "legal network 26"}},
      {"cells on a grey page", {200, 200, 200}, {200, 200, 200}, {"North 4101 Copper 2210", "South 3877 Harbor 1942"}},
  };
  TextRecognizerConfiguration config;
  config.deadline = std::chrono::minutes(2);
  config.layout = TextLayout::sparseText;
  auto recognizer = makeTesseractTextRecognizer(config);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat picture(540, 960, CV_8UC3, c.page);
    cv::rectangle(picture, cv::Rect(0, 0, 960, 120), c.band, cv::FILLED);
    cv::putText(picture, c.lines[0], {46, 108}, cv::FONT_HERSHEY_DUPLEX, 1.35, cv::Scalar(60, 40, 30), 3, cv::LINE_AA);
    cv::putText(picture, c.lines[1], {66, 192}, cv::FONT_HERSHEY_DUPLEX, 0.95, cv::Scalar(60, 40, 30), 2, cv::LINE_AA);
    for (const int y : {130, 215}) cv::line(picture, {20, y}, {940, y}, cv::Scalar(150, 150, 150), 1);
    std::string read;
    for (const auto& line : recognizer->recognizePositionedLines(picture, {})) read += line.text + "\n";
    for (const auto& line : c.lines)
      for (std::size_t at = 0, end = 0; at < line.size(); at = end + 1) {
        end = std::min(line.find(' ', at), line.size());
        const auto word = line.substr(at, end - at);
        EXPECT_NE(read.find(word), std::string::npos) << word << " in: " << read;
      }
  }
}

std::size_t threadsOfThisProcess() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Tesseract asks OpenMP for several threads per layer, which on a busy machine wait for each other
// and stretch one picture to minutes. Recognition runs on the calling thread alone: OpenMP keeps
// the threads it starts for later regions, so any it started would still be there afterwards.
TEST(TesseractTextRecognizerTest, RecognitionStartsNoThreadsOfItsOwn) {
  TempFolder folder;
  const auto picture = drawText(folder.path(), {"Quarterly budget review", "Launch date moved"});
  TextRecognizerConfiguration config;
  config.deadline = std::chrono::minutes(2);
  auto recognizer = makeTesseractTextRecognizer(config);
  std::size_t before = 0;
  std::size_t after = 0;
  std::vector<std::string> lines;
  // A thread of its own, so that no earlier test's OpenMP threads belong to it.
  std::thread([&] {
    before = threadsOfThisProcess();
    lines = recognizer->recognizeLines(picture);
    after = threadsOfThisProcess();
  }).join();
  EXPECT_EQ(lines, (std::vector<std::string>{"Quarterly budget review", "Launch date moved"}));
  EXPECT_EQ(after, before);
}

TEST(TesseractTextRecognizerTest, RefusesBadPicturesBeforeDecoding) {
  TempFolder folder;
  TextRecognizerConfiguration config;
  config.maxWidth = 4000;
  config.maxHeight = 4000;
  config.maxPixels = 1'000'000;
  auto recognizer = makeTesseractTextRecognizer(config);

  struct Case {
    std::string name;
    std::string bytes;
    TextRecognitionErrorCode expected;
  };
  const std::vector<Case> cases = {
      {"huge.png", pngHeader(100000, 100000), TextRecognitionErrorCode::imageTooLarge},
      {"wide.png", pngHeader(5000, 10), TextRecognitionErrorCode::imageTooLarge},
      {"many.png", pngHeader(2000, 2000), TextRecognitionErrorCode::imageTooLarge},
      {"empty.png", pngHeader(0, 10), TextRecognitionErrorCode::unreadableImage},
      {"text.png", "hello, not a picture at all", TextRecognitionErrorCode::unreadableImage},
      {"truncated.png", pngHeader(100, 100), TextRecognitionErrorCode::unreadableImage},
  };
  for (const auto& c : cases) {
    writeBytes(folder.path() / c.name, c.bytes);
    try {
      recognizer->recognizeLines(folder.path() / c.name);
      ADD_FAILURE() << c.name << " was accepted";
    } catch (const TextRecognitionError& e) {
      EXPECT_EQ(e.code(), c.expected) << c.name << ": " << e.what();
    }
  }

  // Missing files and links are not read.
  EXPECT_THROW(recognizer->recognizeLines(folder.path() / "absent.png"), TextRecognitionError);
  fs::create_symlink(folder.path() / "text.png", folder.path() / "link.png");
  EXPECT_THROW(recognizer->recognizeLines(folder.path() / "link.png"), TextRecognitionError);
  EXPECT_THROW(recognizer->recognizeLines(folder.path()), TextRecognitionError);
}

TEST(TesseractTextRecognizerTest, BlankPictureHasNoLines) {
  TempFolder folder;
  const fs::path out = folder.path() / "blank.png";
  const std::string command =
      fmt::format("ffmpeg -v error -y -f lavfi -i color=c=white:s=320x240 -frames:v 1 '{}'", out.string());
  ASSERT_EQ(std::system(command.c_str()), 0);
  TextRecognizerConfiguration config;
  config.deadline = std::chrono::minutes(2);
  EXPECT_TRUE(makeTesseractTextRecognizer(config)->recognizeLines(out).empty());
}

TEST(TesseractTextRecognizerTest, RecognitionStopsAtItsDeadline) {
  TempFolder folder;
  const auto picture = drawText(folder.path(), {"One line of text", "Another line of text", "And a third one"});
  TextRecognizerConfiguration config;
  config.deadline = std::chrono::milliseconds(1);
  try {
    makeTesseractTextRecognizer(config)->recognizeLines(picture);
    ADD_FAILURE() << "recognition ignored its deadline";
  } catch (const TextRecognitionError& e) {
    EXPECT_EQ(e.code(), TextRecognitionErrorCode::timedOut);
  }
}

TEST(TesseractTextRecognizerTest, MissingLanguageDataIsUnavailable) {
  TempFolder folder;
  const auto picture = drawText(folder.path(), {"Hello"});
  TextRecognizerConfiguration config;
  config.language = "zzz";
  auto recognizer = makeTesseractTextRecognizer(config);
  try {
    recognizer->recognizeLines(picture);
    ADD_FAILURE() << "recognized without language data";
  } catch (const TextRecognitionError& e) {
    EXPECT_EQ(e.code(), TextRecognitionErrorCode::unavailable);
  }
}

}  // namespace
}  // namespace murmory::platform
