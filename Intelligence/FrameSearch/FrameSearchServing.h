#pragma once
// The frame-search contract the query service's video provider reads: search one recording's frame
// index by on-screen text (and looks, when the visual model is installed), and the thumbnail loader
// that decodes frames. The live services implement these; until they exist nothing does, and the
// video tools say they are still starting.
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

struct FrameTextSnippet {
  struct Part {
    std::string text;
    bool isMatch = false;
    bool operator==(const Part&) const = default;
  };
  std::vector<Part> parts;
  // The parts' texts in order, match markers dropped.
  std::string text() const;
  bool operator==(const FrameTextSnippet&) const = default;
};

struct FrameMatchReason {
  enum class Kind { onScreenText, onScreenTextAndVisual, visual };
  Kind kind = Kind::visual;
  std::optional<FrameTextSnippet> snippet;  // for the two text kinds
  bool operator==(const FrameMatchReason&) const = default;
};

struct FrameSearchResult {
  std::int64_t recordingId = 0;
  std::filesystem::path videoURL;
  std::int64_t timeMs = 0;  // milliseconds of the video file
  std::int64_t endTimeMs = 0;
  FrameMatchReason reason;
  double score = 0;
};

struct FrameSearchResponse {
  std::string query;
  std::vector<FrameSearchResult> results;  // best first
  bool hasMore = false;
};

enum class FrameSearchErrorCode { starting, libraryUnavailable, notIndexed, queryTooShort, storageFailed };

class FrameSearchError : public platform::TypedError<FrameSearchErrorCode> {
 public:
  using TypedError::TypedError;
};

// Safe to call from any thread.
class FrameSearchServing {
 public:
  virtual ~FrameSearchServing() = default;
  // Throws FrameSearchError.
  virtual FrameSearchResponse search(const std::string& query, std::int64_t recordingId, int limit) = 0;
};

// Decodes (and caches) frames of finished local videos. Safe to call from any thread; never throws.
class FrameThumbnailLoading {
 public:
  virtual ~FrameThumbnailLoading() = default;
  // The frame at `timeMs`, at most the loader's own size on its longest side; none when the video
  // isn't a finished local file or the frame can't be decoded.
  virtual std::optional<cv::Mat> thumbnail(const std::filesystem::path& video, std::int64_t timeMs) = 0;
};

}  // namespace murmory::ai
