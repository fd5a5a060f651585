#pragma once
// Meeting-window recordings that tests draw with ffmpeg, encoded as the capture encodes (HEVC,
// ultrafast, a keyframe every 2 s, no B-frames): a Zoom-style grid and a Meet-style call.
#include <filesystem>
#include <string>
#include <vector>

#include "support/MadeVideos.h"

namespace murmory::testing {

inline std::string drawnText(const std::string& text, int x, int y, int size, const std::string& when = "") {
  std::string escaped;  // drawtext parses its options again, so a colon in the text is escaped
  for (char c : text) escaped += c == ':' ? std::string("\\:") : std::string(1, c);
  std::string filter = "drawtext=fontfile=" + std::string(kDejaVuSans) + ":text='" + escaped +
                       "':fontsize=" + std::to_string(size) + ":fontcolor=white:x=" + std::to_string(x) +
                       ":y=" + std::to_string(y);
  if (!when.empty()) filter += ":enable='" + when + "'";
  return filter;
}

inline std::string drawnBox(int x, int y, int w, int h, const std::string& colour, const std::string& thickness,
                            const std::string& when = "") {
  std::string filter = "drawbox=x=" + std::to_string(x) + ":y=" + std::to_string(y) + ":w=" + std::to_string(w) +
                       ":h=" + std::to_string(h) + ":color=" + colour + ":t=" + thickness;
  if (!when.empty()) filter += ":enable='" + when + "'";
  return filter;
}

inline bool encodeDrawnCall(const std::filesystem::path& out, int width, int height, double seconds,
                            const std::vector<std::string>& filters) {
  std::string graph = "color=c=0x1a1a1a:s=" + std::to_string(width) + "x" + std::to_string(height) +
                      ":r=30:d=" + std::to_string(seconds);
  for (const auto& f : filters) graph += "," + f;
  graph += ",format=yuv420p";
  return runFfmpeg({"-f", "lavfi", "-i", graph, "-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                    "log-level=error:keyint=60:min-keyint=60:bframes=0", "-tag:v", "hvc1", out.string()});
}

// 1280 x 720, `seconds` long: two tiles named "Ann Lee" and "Bob Ray" (white on a black label at
// the tile's bottom left), a "Participants (2)" panel
// listing both, a toolbar "Audio" label under a microphone meter that is green from 10 to 15 s, and
// a green speaking border on Ann's tile for the first 5 s of every 10 and on Bob's for the rest.
inline bool makeZoomStyleCall(const std::filesystem::path& out, double seconds = 20) {
  const std::string green = "0x28C828";
  return encodeDrawnCall(out, 1280, 720, seconds,
                         {drawnBox(30, 150, 350, 197, "0x3a3a3a", "fill"), drawnBox(400, 150, 350, 197, "0x3a3a3a", "fill"),
                          drawnBox(60, 298, 130, 40, "0x0a0a0a", "fill"), drawnBox(430, 298, 130, 40, "0x0a0a0a", "fill"),
                          drawnText("Ann Lee", 68, 306, 26), drawnText("Bob Ray", 438, 306, 26),
                          drawnText("Participants (2)", 920, 120, 24), drawnText("Ann Lee", 920, 165, 22),
                          drawnText("Bob Ray", 920, 200, 22), drawnText("Audio", 300, 684, 18),
                          drawnBox(310, 652, 30, 24, green, "fill", "between(t,10,15)"),
                          drawnBox(30, 150, 350, 197, green, "5", "lt(mod(t,10),5)"),
                          drawnBox(400, 150, 350, 197, green, "5", "gte(mod(t,10),5)")});
}

// 1280 x 720, `seconds` long: a Meet-style call with its meeting code and clock, a "People" panel
// whose in-call section lists Eli Moss and Fay Orr, and from 8 s on Dana Cole too, announced by a
// "Dana Cole joined" notice from 8 to 12 s. Each row has a blue speaking badge right of it whose
// glyph is tall while that person speaks: Eli to 6 s, Fay to 12 s, then Dana.
inline bool makeMeetStyleCall(const std::filesystem::path& out, double seconds = 24) {
  const std::string blue = "0x4285F4", dark = "0x202020";
  // A badge of 24 pixels at row top `y`: a tall glyph while `speaking`, a dot otherwise.
  auto badge = [&](int y, const std::string& shown, const std::string& speaking) {
    return std::vector<std::string>{
        drawnBox(1150, y, 24, 24, blue, "fill", shown),
        drawnBox(1160, y + 5, 4, 14, dark, "fill", "(" + shown + ")*(" + speaking + ")"),
        drawnBox(1160, y + 11, 4, 3, dark, "fill", "(" + shown + ")*not(" + speaking + ")")};
  };
  std::vector<std::string> filters{drawnText("abc-defg-hij", 20, 684, 20), drawnText("10:32 AM", 200, 684, 20),
                                   drawnText("Dana Cole joined", 40, 600, 24, "between(t,8,12)"),
                                   drawnText("People", 920, 80, 24),
                                   drawnText("Contributors 2", 920, 120, 22, "lt(t,8)"),
                                   drawnText("Contributors 3", 920, 120, 22, "gte(t,8)"),
                                   drawnText("Eli Moss", 920, 160, 22), drawnText("Fay Orr", 920, 200, 22),
                                   drawnText("Dana Cole", 920, 240, 22, "gte(t,8)")};
  for (const auto& group : {badge(158, "1", "lt(t,6)"), badge(198, "1", "between(t,6,12)*lt(t,12)"),
                            badge(238, "gte(t,8)", "gte(t,12)")})
    filters.insert(filters.end(), group.begin(), group.end());
  return encodeDrawnCall(out, 1280, 720, seconds, filters);
}

}  // namespace murmory::testing
