#pragma once
// The frame-search contract the query service's video provider reads: search one recording's frame
// index by on-screen text (and looks, when the visual model is installed), and the thumbnail loader
// that decodes frames; with the plain values every frame-search component exchanges (snippets with
// their match markers, results, responses). The live service implements the contract; until it has
// started, FrameSearchEnvironment hands out a stand-in that says it is still starting.
//
// Every value here is immutable once made and may cross threads freely.
#include <asio.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"
#include "Intelligence/FrameSearch/FrameSearchModelState.h"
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

// Posted by whatever part of the user interface asks for the visual model to be downloaded.
inline constexpr std::string_view frameSearchModelDownloadRequested = "Murmory.frameSearchModelDownloadRequested";

enum class FrameSearchErrorCode { starting, libraryUnavailable, notIndexed, queryTooShort, storageFailed };

class FrameSearchError : public platform::TypedError<FrameSearchErrorCode> {
 public:
  using TypedError::TypedError;
};

// Video search as the rest of the application reaches it: per-recording index status, search and
// the moments beside chat answers, indexing on request, the automatic switch, and the visual
// model's download, cancellation and removal. Every operation is a coroutine that may be awaited
// from any executor, by any number of callers at once.
class FrameSearchServing {
 public:
  virtual ~FrameSearchServing() = default;
  virtual asio::awaitable<FrameIndexStatus> indexStatus(std::int64_t recordingId) = 0;
  // Throws FrameSearchError.
  virtual asio::awaitable<FrameSearchResponse> search(std::string query, std::int64_t recordingId, int limit) = 0;
  // The moments shown beside a chat answer: matched by on-screen text only; never throws.
  virtual asio::awaitable<std::vector<FrameSearchResult>> moments(std::string query, std::int64_t recordingId) = 0;
  virtual asio::awaitable<void> indexNow(std::int64_t recordingId, bool allowICloudDownload) = 0;
  virtual asio::awaitable<void> cancelIndexing(std::int64_t recordingId) = 0;
  virtual asio::awaitable<void> reindex(std::int64_t recordingId) = 0;
  virtual asio::awaitable<void> indexAllLocalRecordings() = 0;
  virtual asio::awaitable<void> reindexAll() = 0;
  virtual asio::awaitable<FrameSearchModelState> modelState() = 0;
  // A failure shows only as the model state that follows it.
  virtual asio::awaitable<void> downloadModel(bool allowsExpensiveNetwork) = 0;
  virtual asio::awaitable<void> cancelModelDownload() = 0;
  // Throws what the removal failed with.
  virtual asio::awaitable<void> removeModel() = 0;
  virtual asio::awaitable<void> setAutoIndexing(bool enabled) = 0;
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
