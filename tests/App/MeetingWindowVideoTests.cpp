// The real binary filming meeting windows that do not match its 1920x1080 frame, on a private
// 2560x1440 screen: a small window fills the frame, so a deck shown in it is found slide by slide,
// as are the slides of a deck made from one template, at either size;
// a window that hangs over the screen's edge is filmed from the call's start, its part on the screen
// in its place, and is still followed when it is moved over another edge during the call.
#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros would replace.
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "MeetingCallProcess.h"
#include "support/Eventually.h"
#include "support/MadeVideos.h"
#include "support/Process.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace support = murmory::testing;

namespace {

using support::fileText;

// Grey pictures of a movie's frames, two a second, at a tenth of the frame's size (192x108).
struct Frames {
  static constexpr int width = 192, height = 108;
  std::size_t count() const { return bytes.size() / (width * height); }
  // The grey level (0 to 255) of frame `i` at (x, y) of the small picture.
  int at(std::size_t i, int x, int y) const {
    return static_cast<unsigned char>(bytes[i * width * height + static_cast<std::size_t>(y) * width + x]);
  }
  std::string bytes;
};

class MeetingWindowApplicationProcess : public support::MeetingCallProcess {
 protected:
  MeetingWindowApplicationProcess() : MeetingCallProcess("2560x1440x24") {}

  // One picture of `size` ("960x540") in the stand-in app's raw layout, drawn by ffmpeg: `colour`
  // under the drawtext filters `text` (none for a plain picture).
  fs::path picture(const std::string& name, const std::string& size, const std::string& colour, const std::string& text = "") {
    const fs::path file = folder_ / (name + ".bgra");
    std::vector<std::string> arguments{"-f", "lavfi", "-i", "color=c=" + colour + ":s=" + size, "-frames:v", "1"};
    if (!text.empty()) arguments.insert(arguments.end(), {"-vf", text});
    arguments.insert(arguments.end(), {"-pix_fmt", "bgra", "-f", "rawvideo", file.string()});
    EXPECT_TRUE(support::runFfmpeg(arguments)) << name;
    return file;
  }

  // The stand-in app's window options for showing `pictures` for `seconds` each.
  static std::vector<std::string> showing(const std::string& geometry, const std::vector<fs::path>& pictures, int seconds) {
    std::vector<std::string> options{"--geometry", geometry, "--slide-seconds", std::to_string(seconds)};
    for (const auto& p : pictures) options.insert(options.end(), {"--slide", p.string()});
    return options;
  }

  static Frames framesOf(const fs::path& movie) {
    return {output({"ffmpeg", "-nostdin", "-v", "error", "-i", movie.string(), "-vf", "fps=2,scale=192:108", "-pix_fmt", "gray",
                    "-f", "rawvideo", "-"})};
  }

  // A drawtext filter writing `text` in black at (x, y).
  static std::string drawn(const std::string& text, const std::string& font, int size, int x, int y) {
    return "drawtext=fontfile=" + font + ":text='" + text + "':fontsize=" + std::to_string(size) + ":fontcolor=black:x=" +
           std::to_string(x) + ":y=" + std::to_string(y);
  }

  // The time (seconds into the recording) of the slide moment `murmory search word` gives; -1 when
  // none.
  int shownAt(const std::string& word) {
    const auto answer = verb({"search", word});
    std::istringstream out(answer.out);
    for (std::string line; std::getline(out, line);)
      if (line.starts_with("t=") && line.find(" slide recording 1") != std::string::npos) return std::stoi(line.substr(2));
    ADD_FAILURE() << word << ": " << answer.out << answer.err;
    return -1;
  }

  bool zoomSays(const std::string& line) const { return fileText(zoomLog()).find(line) != std::string::npos; }

  // Waits until `seconds` more of the window's video are on disk than now.
  void letTheCallGoOn(double seconds) {
    const double now = std::max(0.0, lastPacketTime(*videoFile(), "v"));
    ASSERT_TRUE(support::eventually([&] { return lastPacketTime(*videoFile(), "v") >= now + seconds; }, 60s)) << appLogText();
  }

  // Ends the call and waits until its recording is saved and its video muxed; the movie.
  fs::path endTheCall() {
    support::stopProcess(zoom_);
    EXPECT_TRUE(support::eventually([&] { return rowCount() == "1\n"; }, 30s)) << appLogText();
    const fs::path video = *videoFile();
    EXPECT_TRUE(support::eventually([&] { return trackKinds(video) == "video\naudio\n"; }, 60s)) << appLogText();
    return video;
  }
};

// A deck shown in a 960x540 window, a quarter of the frame: scaled to fill the frame, each of its
// five slides is found, where unscaled in a corner of the picture none was.
TEST_F(MeetingWindowApplicationProcess, ASmallWindowFillsTheFrameAndEverySlideOfItsDeckIsFound) {
  const char* const titles[] = {"Quarterly Revenue Review", "Hiring Plan Engineering", "Product Roadmap Launch",
                                "Customer Feedback Survey", "Budget Forecast Spending"};
  const char* const bullets[][2] = {{"Revenue grew in every region", "Margins held steady"},
                                    {"Twelve new engineers", "Two new team leads"},
                                    {"Beta opens in March", "General release in June"},
                                    {"Support scores improved", "Onboarding needs work"},
                                    {"Cloud costs are flat", "Travel budget reduced"}};
  std::vector<fs::path> deck;
  for (int i = 0; i < 5; ++i) {
    const std::string text = drawn(titles[i], "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 46, 80, 60) + "," +
                             drawn(bullets[i][0], support::kDejaVuSans, 32, 110, 200) + "," +
                             drawn(bullets[i][1], support::kDejaVuSans, 32, 110, 270) + "," +
                             drawn(std::to_string(i + 1) + " / 5", support::kDejaVuSans, 24, 860, 490);
    deck.push_back(picture("slide" + std::to_string(i + 1), "960x540", "white", text));
  }
  startCall(showing("960x540+0+0", deck, 10));
  ASSERT_TRUE(support::eventually([&] { return zoomSays("zoom: showing slide 5"); }, 90s)) << fileText(zoomLog());
  letTheCallGoOn(8);
  endTheCall();

  EXPECT_TRUE(support::eventually([&] { return logged("Slides: recording 1 done in"); }, 120s)) << appLogText();
  EXPECT_TRUE(logged("extracted(slideCount: 5)")) << appLogText();
}

// A deck in a 2400x1350 window (larger than the frame: filmed scaled down) whose five slides of a
// word or two carry the same header, footer and company line, as most decks do: every slide is
// kept, and each is found by its words at the time it was shown, ten seconds after the one before.
TEST_F(MeetingWindowApplicationProcess, SlidesSharingAHeaderAndFooterAreEachFoundAtTheTimeTheyWereShown) {
  const char* const titles[] = {"Revenue", "Hiring", "Copper", "Warehouse", "Juniper"};
  const char* const notes[] = {"Grew", "Twelve", "Prices", "7103", "Beta"};
  const std::string bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  const std::string lines = drawn("Larkwell Quarterly Business Review", support::kDejaVuSans, 45, 50, 30) + "," +
                            drawn("Confidential internal use only", support::kDejaVuSans, 45, 50, 1275) + "," +
                            drawn("Larkwell Systems Inc", support::kDejaVuSans, 45, 1750, 1275);
  std::vector<fs::path> deck;
  for (int i = 0; i < 5; ++i)
    deck.push_back(picture("slide" + std::to_string(i + 1), "2400x1350", "white",
                           lines + "," + drawn(titles[i], bold, 115, 200, 200) + "," +
                               drawn(notes[i], support::kDejaVuSans, 80, 275, 500)));
  startCall(showing("2400x1350+0+0", deck, 10));
  ASSERT_TRUE(support::eventually([&] { return zoomSays("zoom: showing slide 5"); }, 90s)) << fileText(zoomLog());
  letTheCallGoOn(8);
  endTheCall();
  ASSERT_TRUE(support::eventually([&] { return logged("Slides: recording 1 done in"); }, 120s)) << appLogText();
  EXPECT_TRUE(logged("extracted(slideCount: 5)")) << appLogText();

  std::vector<int> times;
  for (int i = 1; i < 5; ++i) times.push_back(shownAt(notes[i]));
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 7) << notes[i + 1];
    EXPECT_LE(times[i] - times[i - 1], 13) << notes[i + 1];
  }
  EXPECT_EQ(shownAt(titles[4]), times.back()) << "the slide's title and words are one slide";
}

// A window size and the scale of the deck's type in it (1 for text of 84, 60 and 52 px).
struct TemplateDeckWindow {
  std::string size;
  double scale;
};

// The test list names the window, not the parameter's bytes.
void PrintTo(const TemplateDeckWindow& window, std::ostream* out) { *out << window.size << " at type scale " << window.scale; }

class TemplateDeckApplicationProcess : public MeetingWindowApplicationProcess,
                            public ::testing::WithParamInterface<TemplateDeckWindow> {};

// A deck made from one template, as most are: six slides "<name> integration plan", a ticket line
// and a body line in the same places, some sharing words, then two whose titles differ by one word
// ("north", "south") over the same body. Every slide is kept, each found by its own word at the
// time it was shown, after the one before it.
TEST_P(TemplateDeckApplicationProcess, SlidesOfOneTemplateAndATitleChangedByOneWordAreEachFoundAtTheirTime) {
  const std::string bold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
  struct Slide {
    std::string title, ticket, body, word;  // `word` is the slide's alone
  };
  const std::vector<Slide> slides = {
      {"Falcon integration plan", "ticket KX 7301", "Move billing jobs to the new queue", "Falcon"},
      {"Harbor integration plan", "ticket KX 7302", "Move billing reports to the new store", "Harbor"},
      {"Meadow integration plan", "ticket KX 7303", "Retire the nightly export", "Meadow"},
      {"Quarry integration plan", "ticket KX 7304", "Retire the weekly export", "Quarry"},
      {"Tundra integration plan", "ticket KX 7305", "Rotate signing keys every month", "Tundra"},
      {"Willow integration plan", "ticket KX 7306", "Rotate signing keys every week", "Willow"},
      {"Budget review north region", "ticket KX 7307", "Spending held flat this quarter", "north"},
      {"Budget review south region", "ticket KX 7307", "Spending held flat this quarter", "south"},
  };
  const auto [size, scale] = GetParam();
  const auto at = [scale = scale](int v) { return static_cast<int>(v * scale); };
  std::vector<fs::path> deck;
  for (std::size_t i = 0; i < slides.size(); ++i)
    deck.push_back(picture("slide" + std::to_string(i + 1), size, "white",
                           drawn(slides[i].title, bold, at(84), at(160), at(180)) + "," +
                               drawn(slides[i].ticket, support::kDejaVuSans, at(60), at(160), at(480)) + "," +
                               drawn(slides[i].body, support::kDejaVuSans, at(52), at(160), at(640))));
  startCall(showing(size + "+0+0", deck, 12));
  ASSERT_TRUE(support::eventually([&] { return zoomSays("zoom: showing slide 8"); }, 150s)) << fileText(zoomLog());
  letTheCallGoOn(10);
  endTheCall();
  ASSERT_TRUE(support::eventually([&] { return logged("Slides: recording 1 done in"); }, 120s)) << appLogText();
  EXPECT_TRUE(logged("extracted(slideCount: 8)")) << appLogText();

  std::vector<int> times;
  for (const auto& slide : slides) times.push_back(shownAt(slide.word));
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 9) << slides[i].word;
    EXPECT_LE(times[i] - times[i - 1], 15) << slides[i].word;
  }
}

// Filmed scaled down from a window larger than the frame, and scaled up from a quarter of it.
INSTANTIATE_TEST_SUITE_P(WindowSizes, TemplateDeckApplicationProcess,
                         ::testing::Values(TemplateDeckWindow{"2400x1350", 1.0}, TemplateDeckWindow{"960x540", 0.4}),
                         [](const auto& info) { return "Window" + info.param.size; });

// A 1920x1080 window whose right half lies off the screen when the call starts, moved during the
// call so that its bottom half does: each picture it shows is filmed in its place, the part off the
// screen black.
TEST_F(MeetingWindowApplicationProcess, AWindowOverTheScreensEdgeIsFilmedFromTheStartAndWhenMovedOverAnother) {
  const std::vector<fs::path> pictures = {picture("white", "1920x1080", "white"), picture("grey", "1920x1080", "0x808080"),
                                          picture("dark", "1920x1080", "0x404040")};
  startCall(showing("1920x1080+1600+0", pictures, 12));
  // A fragment of the first picture is on disk before the window moves.
  ASSERT_TRUE(support::eventually([&] { return lastPacketTime(*videoFile(), "v") >= 0; }, 30s)) << appLogText();
  ASSERT_FALSE(zoomSays("zoom: showing slide 2")) << "the call started too late to see the first picture";
  {
    const std::string log = fileText(zoomLog());
    const auto at = log.find("zoom: window 0x");
    ASSERT_NE(at, std::string::npos) << log;
    const Window window = std::strtoul(log.c_str() + at + 13, nullptr, 16);
    Display* d = XOpenDisplay(display_.name().c_str());
    ASSERT_NE(d, nullptr);
    XMoveWindow(d, window, 0, 900);
    XSync(d, False);
    XCloseDisplay(d);
  }
  ASSERT_TRUE(support::eventually([&] { return zoomSays("zoom: showing slide 3"); }, 60s)) << fileText(zoomLog());
  letTheCallGoOn(5);
  const Frames frames = framesOf(endTheCall());

  ASSERT_GE(frames.count(), 40u);
  // Filmed from the start: the window's left half on the screen, its right half black.
  EXPECT_GT(frames.at(0, 48, 54), 230);
  EXPECT_LT(frames.at(0, 144, 54), 20);
  // Moved: its top half on the screen, and the pictures that followed the move shown there.
  const auto shown = [&](int level) {
    for (std::size_t i = 0; i < frames.count(); ++i) {
      const bool top = std::abs(frames.at(i, 48, 27) - level) < 16 && std::abs(frames.at(i, 144, 27) - level) < 16;
      if (top && frames.at(i, 96, 81) < 20) return true;
    }
    return false;
  };
  EXPECT_TRUE(shown(128)) << "the second picture";
  EXPECT_TRUE(shown(64)) << "the third picture";
  EXPECT_TRUE(logged("The captured window reaches past the screen's edge")) << appLogText();
}

}  // namespace
