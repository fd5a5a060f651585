#pragma once
// Meeting-window recordings that tests draw with ffmpeg, encoded as the capture encodes (HEVC,
// ultrafast, a keyframe every 2 s, no B-frames): a Zoom-style grid and a Meet-style call.
#include <filesystem>
#include <string>
#include <vector>

#include "support/MadeVideos.h"

namespace murmory::testing {

inline std::string drawnText(const std::string& text, int x, int y, int size, const std::string& when = "") {
  std::string filter = "drawtext=fontfile=" + std::string(kDejaVuSans) + ":text='" + text +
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

}  // namespace murmory::testing
