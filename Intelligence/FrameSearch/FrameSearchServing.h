#pragma once
// The frame-search contract the query service's video provider reads: search one recording's frame
// index by on-screen text (and looks, when the visual model is installed), and the thumbnail loader
// that decodes frames; with the plain values every frame-search component exchanges (snippets with
// their match markers, results, responses, the visual model's state). The live services implement
// these; until they exist nothing does, and the video tools say they are still starting.
//
// Every value here is immutable once made and may cross threads freely.
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Error.h"

namespace murmory::ai {

// A snippet of matched text as parts, each marked whether it matched the query. The stores wrap every
// matched term between matchStart and matchEnd (private-use characters); parse turns such text into
// parts.
struct FrameTextSnippet {
  struct Part {
    std::string text;
    bool isMatch = false;
    bool operator==(const Part&) const = default;
  };
  static constexpr std::string_view matchStart = "\xEE\x80\x80";  // U+E000
  static constexpr std::string_view matchEnd = "\xEE\x80\x81";    // U+E001

  std::vector<Part> parts;
  // The parts' texts in order, match markers dropped.
  std::string text() const;
  std::string plainText() const { return text(); }
  // Parts of marked text. Markers count only when they alternate start, end, start... and end
  // closed; otherwise nothing is a match and the text comes back as one plain part without its
  // markers. Empty matches are skipped; plain runs either side of one merge. Invalid UTF-8 reads as
  // U+FFFD.
  static FrameTextSnippet parse(std::string_view marked);
  bool operator==(const FrameTextSnippet&) const = default;
};

struct FrameMatchReason {
  enum class Kind { onScreenText, onScreenTextAndVisual, visual };
  Kind kind = Kind::visual;
  std::optional<FrameTextSnippet> snippet;  // for the two text kinds
  bool operator==(const FrameMatchReason&) const = default;
};

// One moment of a recording's video. Results of one response are unique by time, so `id()` is the
// time; `score` compares only within one response, higher is better.
struct FrameSearchResult {
  std::int64_t recordingId = 0;
  std::filesystem::path videoURL;
  std::int64_t timeMs = 0;  // milliseconds of the video file
  std::int64_t endTimeMs = 0;  // until when the matched frame stays on screen; timeMs when unknown
  FrameMatchReason reason;
  double score = 0;

  std::int64_t id() const { return timeMs; }
  double time() const { return static_cast<double>(timeMs) / 1000.0; }
  // The whole seconds in words, zero units left out: "1 hour, 2 minutes, 3 seconds"; a negative
  // time reads as 0 seconds.
  std::string spokenTime() const;
  bool operator==(const FrameSearchResult&) const = default;
};

enum class FrameSearchMode { textOnly, textAndVisual };

struct FrameSearchResponse {
  std::string query;  // as the caller passed it
  std::vector<FrameSearchResult> results;  // best first
  bool hasMore = false;  // more distinct moments matched than were returned
  FrameSearchMode mode = FrameSearchMode::textOnly;
  bool operator==(const FrameSearchResponse&) const = default;
};

// Why a visual model download stopped before it was done.
enum class FrameModelDownloadPause { cancelled, meteredNetwork, offline, interrupted };
std::string_view rawValue(FrameModelDownloadPause reason);

// The state of the downloadable visual search model.
struct FrameSearchModelState {
  enum class Kind { notInstalled, downloading, paused, failed, installed, unavailable };
  Kind kind = Kind::unavailable;
  std::int64_t receivedBytes = 0;  // downloading, paused, failed
  std::int64_t totalBytes = 0;     // all but unavailable
  FrameModelDownloadPause pause = FrameModelDownloadPause::interrupted;  // paused
  std::string message;  // failed: the user-facing text of the failure

  static FrameSearchModelState notInstalled(std::int64_t totalBytes) { return make(Kind::notInstalled, 0, totalBytes); }
  static FrameSearchModelState downloading(std::int64_t receivedBytes, std::int64_t totalBytes) {
    return make(Kind::downloading, receivedBytes, totalBytes);
  }
  static FrameSearchModelState paused(std::int64_t receivedBytes, std::int64_t totalBytes,
                                      FrameModelDownloadPause reason) {
    auto state = make(Kind::paused, receivedBytes, totalBytes);
    state.pause = reason;
    return state;
  }
  static FrameSearchModelState failed(std::string message, std::int64_t receivedBytes, std::int64_t totalBytes) {
    auto state = make(Kind::failed, receivedBytes, totalBytes);
    state.message = std::move(message);
    return state;
  }
  static FrameSearchModelState installed(std::int64_t totalBytes) { return make(Kind::installed, 0, totalBytes); }
  static FrameSearchModelState unavailable() { return {}; }

  // received / total in [0, 1] for downloading, paused and failed with a total of at least 1 byte.
  std::optional<double> fraction() const;
  // One token without blanks: "not-installed", "downloading-42%", "paused-offline-42%", "failed",
  // "installed", "unavailable".
  std::string word() const;
  bool operator==(const FrameSearchModelState& other) const;

 private:
  static FrameSearchModelState make(Kind kind, std::int64_t receivedBytes, std::int64_t totalBytes) {
    FrameSearchModelState state;
    state.kind = kind;
    state.receivedBytes = receivedBytes;
    state.totalBytes = totalBytes;
    return state;
  }
};

// Posted by whatever part of the user interface asks for the visual model to be downloaded.
inline constexpr std::string_view frameSearchModelDownloadRequested = "Murmory.frameSearchModelDownloadRequested";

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
  // The visual search model's state; a service that cannot tell has none to offer.
  virtual FrameSearchModelState modelState() { return FrameSearchModelState::unavailable(); }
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
