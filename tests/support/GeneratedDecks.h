#pragma once
// Decks drawn from a fixed seed with known slide times, written as window recordings (5 frames a
// second, a keyframe every 2 s), and scored against what extraction stored: the share of slides
// found within 1 s (and within one sampling step) of their first showing, the appearances told as
// an earlier slide shown again that were another slide, and the share of words of 24 px or more
// that the stored slides and key screens hold at a time the word was on screen.
// Decks vary in window size, theme (light, tinted, dark), template (header, footer with the page,
// company line, logo, title band), text sizes, slide lengths (3 to 60 s), slides that differ by one
// title word or one number, slides built line by line, a playing video inside a slide, and revisits.
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Database/MediaRecords.h"
#include "Intelligence/FrameSearch/Slides/SlideWords.h"
#include "support/MadeVideos.h"

namespace murmory::testing {

struct DeckLine {
  std::string text;
  int px = 40;  // height of a capital letter and a descender, in frame pixels
  int x = 0;
  int y = 0;    // baseline
};

// One showing of a slide: its lines (every build step's lines so far) from startMs to endMs.
struct DeckShowing {
  int slide = 0;  // the truth slide shown: a revisit shows an earlier slide's number again
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::vector<DeckLine> lines;
  bool video = false;        // a playing picture in the slide's lower right
  bool buildStep = false;    // adds lines to the showing before, the same slide
  std::optional<cv::Point> pointer;  // the tip of a mouse pointer drawn over the slide
};

struct DeckTheme {
  cv::Scalar page, ink, accent;
  bool dark = false;
};

struct GeneratedDeck {
  std::string name;
  int width = 960, height = 540;
  DeckTheme theme;
  std::vector<DeckLine> template_;  // on every slide: header, footer, company line
  bool logo = false;
  bool titleBand = false;
  std::vector<DeckShowing> showings;
  std::int64_t durationMs() const { return showings.empty() ? 0 : showings.back().endMs; }
};

inline double hersheyScale(int px) { return px / 31.0; }

inline void drawLine(cv::Mat& picture, const DeckLine& line, const cv::Scalar& ink) {
  const double scale = hersheyScale(line.px);
  cv::putText(picture, line.text, {line.x, line.y}, cv::FONT_HERSHEY_DUPLEX, scale, ink,
              std::max(1, static_cast<int>(scale * 2.2 + 0.5)), cv::LINE_AA);
}

// The frame at `ms` (the showing on screen then; the video region changes every 200 ms).
inline cv::Mat deckFrame(const GeneratedDeck& deck, const DeckShowing& showing, std::int64_t ms) {
  cv::Mat picture(deck.height, deck.width, CV_8UC3, deck.theme.page);
  if (deck.titleBand)
    cv::rectangle(picture, cv::Rect(0, 0, deck.width, deck.height * 2 / 9), deck.theme.accent * 0.35 + deck.theme.page * 0.65,
                  cv::FILLED);
  if (deck.logo) {
    const int r = deck.height / 22;
    cv::circle(picture, {deck.width - 3 * r, 2 * r}, r, deck.theme.accent, cv::FILLED);
    cv::rectangle(picture, cv::Rect(deck.width - 5 * r, 3 * r + 4, 4 * r, r / 2), deck.theme.accent, cv::FILLED);
  }
  for (const auto& line : deck.template_) drawLine(picture, line, deck.theme.ink);
  for (const auto& line : showing.lines) drawLine(picture, line, deck.theme.ink);
  if (showing.pointer) {
    // An arrow of a desktop pointer's size (a 20 px one on a 1080 px high screen): dark with a light edge.
    const double u = deck.height / 1080.0 * 20.0 / 17.0;
    const cv::Point tip = *showing.pointer;
    std::vector<cv::Point> arrow;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {0, 17}, {4, 13}, {7, 19}, {9, 18}, {6, 12}, {12, 12}})
      arrow.emplace_back(tip.x + static_cast<int>(x * u), tip.y + static_cast<int>(y * u));
    cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{arrow}, cv::Scalar(20, 20, 20), cv::LINE_AA);
    cv::polylines(picture, std::vector<std::vector<cv::Point>>{arrow}, true, cv::Scalar(250, 250, 250), 1, cv::LINE_AA);
  }
  if (showing.video) {
    const cv::Rect region(deck.width / 2, deck.height / 2, deck.width * 8 / 24, deck.height * 8 / 24);
    const int frame = static_cast<int>(ms / 200);
    cv::Mat part = picture(region);
    for (int y = 0; y < part.rows; ++y)
      for (int x = 0; x < part.cols; ++x) {
        const int v = (x * 3 + y * 2 + frame * 37) % 255;
        part.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(v), static_cast<uchar>((v * 7 + y) % 255),
                                             static_cast<uchar>(255 - v));
      }
    cv::circle(part, {(frame * 23) % part.cols, part.rows / 2}, part.rows / 5, cv::Scalar(255, 255, 255), cv::FILLED);
  }
  return picture;
}

inline const std::vector<std::string>& deckWordList() {
  static const std::vector<std::string> words = {
      "revenue", "hiring", "roadmap", "feedback", "budget", "security", "partners", "marketing", "support", "pricing",
      "travel", "offices", "training", "quality", "research", "design", "legal", "finance", "sales", "product",
      "platform", "mobile", "cloud", "privacy", "billing", "growth", "churn", "events", "community", "hardware",
      "network", "storage", "search", "analytics", "payments", "identity", "compliance", "logistics", "summary",
      "integration", "migration", "warehouse", "copper", "juniper", "harbor", "orchard", "falcon", "granite",
      "meadow", "beacon", "lantern", "summit", "canyon", "prairie", "glacier", "timber", "velvet", "cobalt"};
  return words;
}

// Decks from `seed`: `decks` of them, about `slidesPerDeck` slides each.
inline std::vector<GeneratedDeck> generateDecks(std::uint32_t seed, int decks, int slidesPerDeck) {
  std::mt19937 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  const auto& words = deckWordList();
  auto word = [&] { return words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))]; };
  const std::pair<int, int> sizes[] = {{960, 540}, {2400, 1350}, {1280, 720}, {1920, 1080}};
  const DeckTheme themes[] = {
      {{255, 255, 255}, {20, 20, 20}, {200, 110, 40}, false},
      {{235, 245, 250}, {60, 40, 30}, {60, 130, 200}, false},
      {{28, 24, 22}, {235, 235, 235}, {80, 180, 240}, true},
      {{70, 50, 40}, {250, 245, 240}, {60, 200, 250}, true},
  };
  const int lengths[] = {3, 4, 5, 6, 6, 8, 10, 12, 12, 15, 20, 30, 45, 60};
  const char* const regions[] = {"north", "south", "east", "west", "central"};
  std::vector<GeneratedDeck> out;
  int slideNumber = 0;
  for (int d = 0; d < decks; ++d) {
    GeneratedDeck deck;
    const auto [w, h] = sizes[d % 4];
    deck.width = w;
    deck.height = h;
    deck.theme = themes[pick(4)];
    deck.logo = chance(0.5);
    deck.titleBand = chance(0.3);
    deck.name = "deck" + std::to_string(d) + "-" + std::to_string(w) + "x" + std::to_string(h) +
                (deck.theme.dark ? "-dark" : "-light");
    const double k = h / 1080.0;
    auto px = [&](int v) { return std::max(8, static_cast<int>(v * k)); };
    const bool header = chance(0.6), footer = chance(0.7);
    const std::string company = word() + " " + word() + " systems";
    if (header) deck.template_.push_back({company + " quarterly review", px(26), px(40), px(48)});
    if (footer) deck.template_.push_back({"confidential internal use only", px(24), px(40), h - px(30)});
    const int titlePx = px(std::vector<int>{84, 72, 60, 96}[static_cast<std::size_t>(pick(4))]);
    const int bodyPx = px(std::vector<int>{60, 52, 44, 36}[static_cast<std::size_t>(pick(4))]);
    const std::string shared = chance(0.5) ? " integration plan" : "";
    std::int64_t t = 0;
    std::vector<std::pair<int, std::vector<DeckLine>>> shown;  // truth slide and its lines, for revisits
    const int count = slidesPerDeck + pick(5) - 2;
    for (int s = 0; s < count; ++s) {
      DeckShowing showing;
      // Slides change at any time, not on the sampling grid.
      const std::int64_t length = 1000LL * lengths[pick(14)] + pick(1000);
      const int kind = pick(20);
      if (kind == 0 && shown.size() >= 2) {  // an earlier slide again
        const auto& earlier = shown[static_cast<std::size_t>(pick(static_cast<int>(shown.size()) - 1))];
        showing.slide = earlier.first;
        showing.lines = earlier.second;
      } else if ((kind == 1 || kind == 2) && !shown.empty()) {  // the title differs by one word, or a number
        showing.slide = ++slideNumber;
        showing.lines = shown.back().second;
        auto& title = showing.lines.front().text;
        bool swapped = false;
        for (const char* r : regions) {
          const auto at = title.find(r);
          if (at == std::string::npos) continue;
          title.replace(at, std::string(r).size(), regions[(std::find(std::begin(regions), std::end(regions), std::string(r)) -
                                                            std::begin(regions) + 1) % 5]);
          swapped = true;
          break;
        }
        if (!swapped) title = title + " " + std::to_string(4100 + pick(900));
      } else {
        showing.slide = ++slideNumber;
        const std::string region = chance(0.3) ? std::string(" ") + regions[pick(5)] : "";
        showing.lines.push_back({word() + shared + region, titlePx, px(90), px(210)});
        const int bullets = 1 + pick(3);
        for (int b = 0; b < bullets; ++b)
          showing.lines.push_back({word() + " " + word() + " " + std::to_string(10 + pick(90)), b == 0 ? bodyPx : px(44),
                                   px(130), px(380) + b * px(120)});
        showing.video = kind == 3 && !deck.showings.empty();
        if (showing.video) showing.lines.resize(2);
      }
      const bool builds = kind == 4 && showing.lines.size() >= 3 && !showing.video;
      if (footer) showing.lines.push_back({std::to_string(s + 1) + " / " + std::to_string(count), px(24), w - px(160), h - px(30)});
      if (builds) {
        // Shown line by line: the title with the first bullet, then each further bullet.
        auto all = showing.lines;
        for (std::size_t upto = 2; upto < all.size(); ++upto) {
          DeckShowing step = showing;
          step.lines.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(upto));
          if (footer && upto < all.size()) step.lines.push_back(all.back());
          step.buildStep = upto > 2;
          step.startMs = t;
          step.endMs = t + std::max<std::int64_t>(4000, length / 2);
          t = step.endMs;
          deck.showings.push_back(step);
        }
        showing.lines = all;
        showing.buildStep = true;
      }
      showing.startMs = t;
      showing.endMs = t + length;
      t = showing.endMs;
      if (kind != 0 || shown.size() < 2) shown.emplace_back(showing.slide, showing.lines);
      deck.showings.push_back(showing);
    }
    out.push_back(std::move(deck));
  }
  return out;
}

// Writes the deck as a window recording: every picture once, held for its time by ffmpeg's concat
// reader, then 5 frames a second with a keyframe every 2 s.
inline bool writeDeckVideo(const GeneratedDeck& deck, const std::filesystem::path& folder, const std::filesystem::path& out) {
  std::filesystem::create_directories(folder);
  std::ofstream list(folder / "list.txt");
  int n = 0;
  auto add = [&](const cv::Mat& picture, double seconds) {
    const auto file = folder / ("p" + std::to_string(n++) + ".png");
    cv::imwrite(file.string(), picture);
    list << "file '" << file.string() << "'\nduration " << seconds << "\n";
  };
  std::string last;
  for (const auto& showing : deck.showings) {
    if (!showing.video) {
      add(deckFrame(deck, showing, showing.startMs), static_cast<double>(showing.endMs - showing.startMs) / 1000.0);
      continue;
    }
    for (std::int64_t ms = showing.startMs; ms < showing.endMs; ms += 200)
      add(deckFrame(deck, showing, ms), static_cast<double>(std::min<std::int64_t>(200, showing.endMs - ms)) / 1000.0);
  }
  // The concat reader holds the last picture only with its name given once more.
  list << "file '" << (folder / ("p" + std::to_string(n - 1) + ".png")).string() << "'\n";
  list.close();
  return runFfmpeg({"-f", "concat", "-safe", "0", "-i", (folder / "list.txt").string(), "-vf", "fps=5,format=yuv420p",
                    "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-g", "10", "-t",
                    std::to_string(static_cast<double>(deck.durationMs()) / 1000.0), out.string()});
}

struct DeckScore {
  int slides = 0;            // truth slides of 3 s or more (first showings)
  int foundWithinSecond = 0;
  int foundWithinStep = 0;   // within one sampling step (2 s) and a half
  int falseShownAgain = 0;
  int words = 0;             // words of 24 px or more
  int wordsFound = 0;
  std::vector<std::string> misses;  // what was missed, for a reader
  DeckScore& operator+=(const DeckScore& o) {
    slides += o.slides;
    foundWithinSecond += o.foundWithinSecond;
    foundWithinStep += o.foundWithinStep;
    falseShownAgain += o.falseShownAgain;
    words += o.words;
    wordsFound += o.wordsFound;
    misses.insert(misses.end(), o.misses.begin(), o.misses.end());
    return *this;
  }
};

// The truth slide on screen at `ms` (-1 before the first or after the last).
inline int truthAt(const GeneratedDeck& deck, std::int64_t ms) {
  for (const auto& s : deck.showings)
    if (ms >= s.startMs && ms < s.endMs) return s.slide;
  return -1;
}

inline ai::SlideWords::WordSet wordsOf(const std::vector<DeckLine>& lines, int minimumPx = 0) {
  ai::SlideWords::WordSet out;
  for (const auto& l : lines)
    if (l.px >= minimumPx)
      for (const auto& w : ai::SlideWords::words(l.text, 2)) out.insert(w);
  return out;
}

// Scores what extraction stored for `deck`: a slide is found when a stored slide's appearance
// starts within the tolerance after the slide's first showing and holds most of its own words
// (those not on the showing before).
inline DeckScore scoreDeck(const GeneratedDeck& deck, const std::vector<db::StoredSlide>& slides,
                           const std::vector<db::StoredScreenCapture>& screens) {
  DeckScore score;
  const std::int64_t step = 2500;
  std::set<int> seen;
  for (std::size_t i = 0; i < deck.showings.size(); ++i) {
    const auto& showing = deck.showings[i];
    if (seen.contains(showing.slide) || showing.buildStep) {
      seen.insert(showing.slide);
      continue;
    }
    seen.insert(showing.slide);
    std::int64_t length = 0;
    for (std::size_t j = i; j < deck.showings.size() && deck.showings[j].slide == showing.slide; ++j)
      length += deck.showings[j].endMs - deck.showings[j].startMs;
    if (length < 3000) continue;
    ++score.slides;
    auto own = wordsOf(showing.lines);
    if (i > 0)
      for (const auto& w : wordsOf(deck.showings[i - 1].lines)) own.erase(w);
    for (const auto& t : deck.template_)
      for (const auto& w : ai::SlideWords::words(t.text, 2)) own.erase(w);
    // Up to 200 ms early: the recording's frame of a change may be the one just before it.
    std::optional<std::int64_t> best;
    for (const auto& slide : slides) {
      const auto read = ai::SlideWords::words(slide.ocrText(), 2);
      int held = 0;
      for (const auto& w : own) held += read.contains(w) ? 1 : 0;
      if (!own.empty() && held * 2 < static_cast<int>(own.size())) continue;
      for (const auto& a : slide.appearances()) {
        const auto late = a.startMs - showing.startMs;
        if (late >= -200 && late <= step && (!best || std::abs(late) < std::abs(*best))) best = late;
      }
    }
    if (best && *best <= 1000) ++score.foundWithinSecond;
    if (best) ++score.foundWithinStep;
    if (!best || *best > 1000)
      score.misses.push_back(deck.name + " slide " + std::to_string(showing.slide) + " at " +
                             std::to_string(showing.startMs) + " ms \"" + showing.lines.front().text + "\"" +
                             (!best ? " not found" : " found " + std::to_string(*best) + " ms late"));
  }
  // An appearance after the first tells "shown again": false when another slide was on screen.
  for (const auto& slide : slides) {
    if (slide.appearances().size() < 2) continue;
    const int first = truthAt(deck, slide.appearances().front().startMs + 300);
    for (std::size_t k = 1; k < slide.appearances().size(); ++k) {
      const int again = truthAt(deck, slide.appearances()[k].startMs + 300);
      if (again != first) {
        ++score.falseShownAgain;
        score.misses.push_back(deck.name + " slide at " + std::to_string(slide.appearances()[k].startMs) +
                               " ms told as the one of " + std::to_string(slide.appearances().front().startMs) +
                               " ms shown again");
      }
    }
  }
  // Words of 24 px or more: found when a stored slide or key screen on screen during the showing
  // holds them.
  for (const auto& showing : deck.showings) {
    std::vector<DeckLine> lines = showing.lines;
    lines.insert(lines.end(), deck.template_.begin(), deck.template_.end());
    for (const auto& w : wordsOf(lines, 24)) {
      ++score.words;
      bool found = false;
      auto during = [&](const std::vector<db::SlideAppearance>& appearances, std::int64_t first) {
        if (appearances.empty()) return first >= showing.startMs - 500 && first < showing.endMs;
        for (const auto& a : appearances)
          if (a.startMs < showing.endMs && a.endMs > showing.startMs) return true;
        return false;
      };
      for (const auto& slide : slides)
        if (!found && during(slide.appearances(), slide.firstTimeMs()) &&
            ai::SlideWords::words(slide.ocrText(), 2).contains(w))
          found = true;
      for (const auto& screen : screens)
        if (!found && during(screen.appearances(), screen.firstTimeMs()) &&
            ai::SlideWords::words(screen.ocrText(), 2).contains(w))
          found = true;
      if (found) ++score.wordsFound;
    }
  }
  return score;
}

}  // namespace murmory::testing
