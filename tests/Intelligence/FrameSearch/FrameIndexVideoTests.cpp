// The full indexing pass with the real decoder and Tesseract over 1080p videos that ffmpeg draws
// and encodes as the screen recorder's writer does (H.264, a keyframe every 5 s, no B-frames): a
// slide deck is kept slide by slide and found by its words at its time, upright or turned by its
// display matrix; a still and a noisy video keep one frame; hostile files end the job cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FrameIndexJobTestSupport.h"
#include "Platform/VideoFrameDecoder.h"
#include "support/MeetingVideos.h"

namespace murmory::ai::testing {
namespace {

namespace fs = std::filesystem;
using Outcome = FrameIndexJobOutcome;
using ::murmory::testing::runFfmpeg;

constexpr int kSlides = 10;
constexpr int kSlideSeconds = 10;
const char* const kColours[kSlides] = {"red", "blue", "green", "orange", "purple", "brown", "navy", "teal", "maroon", "olive"};

std::string ticket(int slide) { return std::to_string(48213 + 1111 * slide); }

// Slide i from 10 i s: "Ticket <n>" and a box in its own colour, one 240-pixel column right of the
// last one's. The ticket's changed digits alone would stay under the filter's share of changed blocks.
std::vector<std::string> deckFilters() {
  std::vector<std::string> filters;
  for (int i = 0; i < kSlides; ++i) {
    const std::string when = "between(t," + std::to_string(i * kSlideSeconds) + "," + std::to_string((i + 1) * kSlideSeconds) + "-0.001)";
    auto text = ::murmory::testing::drawnText("Ticket " + ticket(i), 120, 120, 96, when);
    text.replace(text.find("fontcolor=white"), 15, "fontcolor=black");
    filters.push_back(text);
    filters.push_back(::murmory::testing::drawnBox(240 * (i % 7), 540, 480, 360, kColours[i], "fill", when));
  }
  return filters;
}

// Encodes `graph` (a lavfi source and its filters) as the recorder's writer would at `fps`.
bool encode(const fs::path& out, const std::string& graph, int fps) {
  return runFfmpeg({"-f", "lavfi", "-i", graph + ",format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                    std::to_string(5 * fps), "-keyint_min", std::to_string(5 * fps), "-sc_threshold", "0", "-bf", "0",
                    out.string()});
}

std::string white(int seconds, int fps, const std::string& size = "1920x1080") {
  return "color=c=white:s=" + size + ":r=" + std::to_string(fps) + ":d=" + std::to_string(seconds);
}

std::string joined(const std::vector<std::string>& filters) {
  std::string out;
  for (const auto& f : filters) out += "," + f;
  return out;
}

class FrameIndexVideoTest : public FrameIndexJobTest {
 public:
  FrameIndexVideoTest() {
    FrameTextRecognizerSettings ocr;
    ocr.languages = configuration.ocrLanguages;
    ocr.usesLanguageCorrection = configuration.ocrUsesLanguageCorrection;
    ocr.timeout = configuration.ocrTimeout;
    liveRecognizer = std::make_shared<TesseractFrameTextRecognizer>(ocr);
  }

  Outcome index(const fs::path& file) {
    recordingId = addRecording();
    token = std::make_shared<FrameIndexStopToken>();
    auto j = job();
    j.request.videoURL = file;
    j.request.identity = liveInspector->state(file).identity;
    j.sampler = liveSampler;
    j.recognizer = liveRecognizer;
    j.inspector = liveInspector;
    return run(j);
  }

  void expectTheDeck(const fs::path& file) {
    ASSERT_EQ(index(file), Outcome::completed(kSlides, std::nullopt));
    const auto kept = frames();
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(kSlides));
    for (int i = 0; i < kSlides; ++i) {
      SCOPED_TRACE(ticket(i));
      EXPECT_EQ(kept[static_cast<std::size_t>(i)].timeMs, i * kSlideSeconds * 1000);
      const auto hits = database->searchFrameText(recordingId, "\"" + ticket(i) + "\"", 5);
      ASSERT_EQ(hits.size(), 1u);
      EXPECT_EQ(hits[0].timeMs, i * kSlideSeconds * 1000);
    }
  }

  std::shared_ptr<KeyframeSampler> liveSampler =
      std::make_shared<KeyframeSampler>(configuration.keyframeTolerance, configuration.decodeMaxDimension);
  std::shared_ptr<TesseractFrameTextRecognizer> liveRecognizer;
  std::shared_ptr<LiveVideoFileInspector> liveInspector = std::make_shared<LiveVideoFileInspector>();
};

TEST_F(FrameIndexVideoTest, ADeckKeepsEachSlideFoundByItsWordsAtItsTime) {
  const auto deck = folder.path() / "deck.mp4";
  ASSERT_TRUE(encode(deck, white(kSlides * kSlideSeconds, 5) + joined(deckFilters()), 5));
  expectTheDeck(deck);
}

TEST_F(FrameIndexVideoTest, ADeckTurnedByItsDisplayMatrixReadsTheSame) {
  // Stored a quarter turn anticlockwise, shown a quarter turn clockwise: upright.
  const auto turned = folder.path() / "turned.mp4";
  ASSERT_TRUE(encode(turned, white(kSlides * kSlideSeconds, 5) + joined(deckFilters()) + ",transpose=2", 5));
  ASSERT_TRUE(::murmory::testing::setQuarterTurnClockwise(turned));
  expectTheDeck(turned);
}

// Five slides of text alone on the same white background, each a title and two lines in the same
// places: a new slide moves the means of too few of the filter's blocks, but its text changed, so
// every slide is kept and found by its words at its time.
TEST_F(FrameIndexVideoTest, SlidesOfTextThatChangesInPlaceAreEachKept) {
  const std::vector<std::vector<std::string>> slides = {
      {"Quarterly revenue review", "Revenue grew in every region", "Margins held steady"},
      {"Hiring plans engineering", "Twelve new engineers hired", "Two team leads"},
      {"Copper supply contracts", "Copper prices rose sharply", "Suppliers signed"},
      {"Warehouse order status", "Order 7103 shipped late", "Carrier changed"},
      {"Juniper launch planning", "Juniper beta opens in June", "Press day set"}};
  std::vector<std::string> filters;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string when = "between(t," + std::to_string(i * 10) + "," + std::to_string((i + 1) * 10) + "-0.001)";
    for (std::size_t line = 0; line < slides[i].size(); ++line) {
      auto text = ::murmory::testing::drawnText(slides[i][line], 160, 160 + 110 * static_cast<int>(line), 56, when);
      text.replace(text.find("fontcolor=white"), 15, "fontcolor=black");
      filters.push_back(text);
    }
  }
  const auto deck = folder.path() / "text.mp4";
  ASSERT_TRUE(encode(deck, white(50, 5) + joined(filters), 5));
  ASSERT_EQ(index(deck), Outcome::completed(5, std::nullopt));
  const char* const words[] = {"margins", "twelve", "copper", "7103", "juniper"};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(words[i]);
    const auto hits = database->searchFrameText(recordingId, std::string("\"") + words[i] + "\"", 5);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].timeMs, i * 10000);
  }
}

TEST_F(FrameIndexVideoTest, AStillHalfHourAndNoiseKeepOneFrame) {
  const auto still = folder.path() / "still.mp4";
  auto text = ::murmory::testing::drawnText("Quarterly review", 120, 120, 96);
  text.replace(text.find("fontcolor=white"), 15, "fontcolor=black");
  // One 5 s group of pictures, repeated without encoding it again.
  const auto group = folder.path() / "group.mp4";
  ASSERT_TRUE(encode(group, white(5, 1) + "," + text, 1));
  ASSERT_TRUE(runFfmpeg({"-stream_loop", "359", "-i", group.string(), "-c", "copy", still.string()}));
  EXPECT_EQ(index(still), Outcome::completed(1, std::nullopt));
  EXPECT_EQ(state()->sampledCount, 360);
  EXPECT_EQ(database->searchFrameText(recordingId, "quarterly", 5).size(), 1u);

  // Fresh noise in every frame: it averages out in the filter's small grey picture.
  const auto noise = folder.path() / "noise.mp4";
  ASSERT_TRUE(encode(noise, "color=c=gray:s=1920x1080:r=1:d=60,noise=alls=100:allf=t", 1));
  EXPECT_EQ(index(noise), Outcome::completed(1, std::nullopt));
  EXPECT_EQ(state()->sampledCount, 12);
}

// A copy of `from` whose movie header claims `seconds` (the stream still says what it holds).
std::string claimingSeconds(const fs::path& from, std::uint32_t seconds) {
  std::ifstream in(from, std::ios::binary);
  std::string movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto header = movie.find("mvhd");
  if (header == std::string::npos || movie[header + 4] != 0) return {};
  // version and flags, creation and modification times, then the time scale and the duration
  auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int b = 0; b < 4; ++b) v = (v << 8) | static_cast<unsigned char>(movie[at + b]);
    return v;
  };
  const std::uint32_t scale = word(header + 16);
  const std::uint64_t claimed = std::min<std::uint64_t>(std::uint64_t{seconds} * scale, 0xFFFFFFF0u);
  for (int b = 0; b < 4; ++b) movie[header + 20 + b] = static_cast<char>((claimed >> (24 - 8 * b)) & 0xff);
  return movie;
}

// The window video of a recording the program was killed during: the movie as its writer makes it,
// cut inside one of its keyframes. Every sample up to the cut is read and the index is ready.
TEST_F(FrameIndexVideoTest, ARecordingCutShortByAKillIsIndexedUpToTheCut) {
  const auto whole = folder.path() / "whole.mov";
  ASSERT_TRUE(::murmory::testing::makeFragmentedRecording(whole, 30, 10));
  const auto packets = ::murmory::testing::videoPackets(whole, folder.path() / "packets.txt");
  ASSERT_FALSE(packets.empty());
  for (const auto& keyframe : packets) {
    if (!keyframe.key || keyframe.timeMs == 0) continue;  // cut inside the first, the movie holds no picture
    SCOPED_TRACE(keyframe.timeMs);
    const auto cut = folder.path() / ("cut-" + std::to_string(keyframe.timeMs) + ".mov");
    ASSERT_TRUE(::murmory::testing::writeCutCopy(whole, cut, keyframe.offset + keyframe.bytes / 2));
    const auto durationMs = platform::VideoFrameDecoder::open(cut)->durationMs();
    EXPECT_EQ(index(cut).kind, Outcome::Case::completed);
    EXPECT_EQ(state()->sampledCount, (durationMs + 4999) / 5000);
    EXPECT_FALSE(frames().empty());
  }
}

TEST_F(FrameIndexVideoTest, HostileFilesEndTheJobWithoutAHangOrACrash) {
  const auto good = folder.path() / "good.mp4";
  ASSERT_TRUE(encode(good, "testsrc2=s=640x360:r=5:d=20", 5));
  std::ifstream in(good, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto write = [&](const std::string& name, const std::string& content) {
    std::ofstream(folder.path() / name, std::ios::binary) << content;
    return folder.path() / name;
  };
  std::string announced = bytes;  // the sample description announces 20000 x 8000 pictures
  const auto entry = announced.rfind("avc1");
  ASSERT_NE(entry, std::string::npos);
  announced.replace(entry + 4 + 24, 4, std::string("\x4e\x20\x1f\x40", 4));
  const auto fifo = folder.path() / "fifo.mp4";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder.path() / "folder.mp4");
  fs::create_symlink(good, folder.path() / "link.mp4");
  std::string random(256 * 1024, '\0');
  std::uint32_t seed = 12345;
  for (auto& c : random) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  const auto longClaim = claimingSeconds(good, 4294967280u);
  ASSERT_FALSE(longClaim.empty());

  struct Case {
    fs::path file;
    bool completes;  // ready with what decodes; otherwise failed or refused
    int kept;
  };
  const Case cases[] = {
      {fifo, false, 0},
      {"/dev/zero", false, 0},
      {folder.path() / "folder.mp4", false, 0},
      {folder.path() / "link.mp4", false, 0},
      {write("empty.mp4", ""), false, 0},
      {write("random.mp4", random), false, 0},
      {write("truncated.mp4", bytes.substr(0, bytes.size() / 3)), false, 0},
      {write("oversize.mp4", announced), false, 0},
      // The container claims 136 years, the stream 20 s: the shorter is walked.
      {write("long.mp4", longClaim), true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto outcome = index(c.file);
    if (c.completes) {
      EXPECT_EQ(outcome.kind, Outcome::Case::completed);
      EXPECT_EQ(frames().size(), static_cast<std::size_t>(c.kept));
      EXPECT_EQ(state()->sampledCount, 4);
    } else {
      EXPECT_NE(outcome.kind, Outcome::Case::completed);
      EXPECT_TRUE(frames().empty());
    }
  }
  // What came before leaves the next recording to index as ever.
  EXPECT_EQ(index(good).kind, Outcome::Case::completed);
  EXPECT_FALSE(frames().empty());
}

}  // namespace
}  // namespace murmory::ai::testing
