#pragma once
// Joins a recording's window video with its two-track audio into one playable QuickTime movie:
// video samples are copied unchanged, the audio tracks are mixed to one 48 kHz stereo AAC track
// and shifted so they line up with the video's first frame. The result is written to a hidden
// temporary sibling, validated, fsynced (file and folder) and only then renamed over its target,
// so a reader of the target sees the old file or the complete new one.
//
// Thread-safe; blocking calls. Renders run one at a time, first come first served; a caller
// waiting for its turn blocks. The alignment-record operations and inspectPlaybackAsset never wait
// for a render. From a coroutine, take the stop token from the abandonable offload:
//   auto mux = [muxer, video, audio, lead](std::stop_token stop) {
//     return muxer->muxInPlace(video, audio, lead, stop); };
//   co_await platform::offload(std::move(mux));
// (the muxer held by a shared_ptr, the paths by value; the function named before the co_await,
// see Platform/Concurrency.h). Cancelling the coroutine, or a
// platform::withTimeout around it, resumes the caller at once; the request reaches FFmpeg's I/O and
// the abandoned mux ends soon after with its temporary removed and the video untouched.
//
// An input whose end is damaged (the last fragment does not decode cleanly: a torn write, a full
// disk) is refused with exportFailed before anything is written, never muxed into a movie that
// validates.
//
// Every render runs under the budget: an overall deadline that grows with the video's length and a
// no-progress limit on the sample transfer, both on the steady clock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/Error.h"
#include "Platform/RecordingFiles.h"
#include "Sonvelt/Deadline.h"

namespace murmory::sonvelt {

// The extended attribute that marks a video still awaiting its mux (Platform/RecordingFiles.h).
using platform::kMediaAlignmentAttributeName;

enum class MuxValidationDepth { metadata, full };

struct MuxResult {
  std::filesystem::path outputURL;
  double duration = 0;        // seconds, as measured by validation
  std::int64_t fileSize = 0;  // bytes
  MuxValidationDepth validatedDepth = MuxValidationDepth::metadata;
};

enum class MuxerErrorCode {
  invalidVideoTrackLayout,
  videoInputContainsAudio,
  alignmentMetadataFailed,
  exportFailed,
  timedOut,
  noProgress,
  videoFileNotFound,
  audioFileNotFound,
  noVideoTrack,
  noAudioTrack,
  invalidAudioLeadTime,
  outputConflictsWithInput,
};

// The muxer's one error type; what() is the user-facing description.
class MuxerError : public platform::TypedError<MuxerErrorCode> {
 public:
  static MuxerError invalidVideoTrackLayout(int videoTrackCount);
  static MuxerError videoInputContainsAudio(int audioTrackCount);
  static MuxerError alignmentMetadataFailed(const std::string& message);
  static MuxerError exportFailed(const std::string& message);
  static MuxerError timedOut(const std::string& stage);
  static MuxerError noProgress(const std::string& stage);
  static MuxerError videoFileNotFound();
  static MuxerError audioFileNotFound();
  static MuxerError noVideoTrack();
  static MuxerError noAudioTrack();
  static MuxerError invalidAudioLeadTime();
  static MuxerError outputConflictsWithInput();

  // The payload: a track count, a message or a stage name (empty for cases without one).
  int count() const { return count_; }
  const std::string& detail() const { return detail_; }

 private:
  MuxerError(MuxerErrorCode code, const std::string& description, int count, std::string detail)
      : TypedError(code, description), count_(count), detail_(std::move(detail)) {}
  int count_ = 0;
  std::string detail_;
};

// What an existing movie is, by its track counts.
struct PlaybackAssetInspection {
  enum class Kind { invalidTrackLayout, validMuxed, missingAudio };
  Kind kind = Kind::invalidTrackLayout;
  int videoTrackCount = 0;  // invalidTrackLayout only
  int audioTrackCount = 0;  // invalidTrackLayout only

  static PlaybackAssetInspection invalidTrackLayout(int video, int audio) {
    return {Kind::invalidTrackLayout, video, audio};
  }
  static PlaybackAssetInspection validMuxed() { return {Kind::validMuxed, 0, 0}; }
  static PlaybackAssetInspection missingAudio() { return {Kind::missingAudio, 0, 0}; }
  bool operator==(const PlaybackAssetInspection&) const = default;
};

class MediaMuxer {
 public:
  MediaMuxer();
  explicit MediaMuxer(MuxBudget budget);
  // For tests: also compare every output video sample's timing with what was written.
  MediaMuxer(MuxValidationDepth validationDepth, MuxBudget budget);
  ~MediaMuxer();
  MediaMuxer(const MediaMuxer&) = delete;
  MediaMuxer& operator=(const MediaMuxer&) = delete;

  // Muxes into `outputURL` (replacing it atomically); the inputs are left untouched.
  // `audioLeadTime`: seconds by which the audio's time zero precedes the video's (finite, >= 0).
  MuxResult mux(const std::filesystem::path& videoURL, const std::filesystem::path& audioURL,
                const std::filesystem::path& outputURL, double audioLeadTime, std::stop_token stop = {});

  // Stores the alignment record on the video, then replaces the video itself with the muxed movie
  // (which carries no record). On any failure the video and its record stay as they were.
  MuxResult muxInPlace(const std::filesystem::path& videoURL, const std::filesystem::path& audioURL,
                       double audioLeadTime, std::stop_token stop = {});

  // The alignment record. Store throws invalidAudioLeadTime, videoFileNotFound or
  // alignmentMetadataFailed; read returns none when the file has no record and throws for one that
  // is unusable; remove succeeds when there is none.
  void storeAlignmentMetadata(double audioLeadTime, const std::filesystem::path& videoURL);
  std::optional<double> readAlignmentMetadata(const std::filesystem::path& videoURL);
  void removeAlignmentMetadata(const std::filesystem::path& videoURL);

  // Classifies an existing movie by its track counts; videoFileNotFound when absent, exportFailed
  // when it cannot be opened.
  PlaybackAssetInspection inspectPlaybackAsset(const std::filesystem::path& url);

  // Removes the temporary movies a crashed mux left in `folder`; returns how many. Renders also
  // clear their own target's leftovers before they start.
  static std::size_t removeStaleTemporaries(const std::filesystem::path& folder);

  // The temporary sibling's name for `target` and `purpose` ("output", "in-place").
  static std::filesystem::path temporarySibling(const std::filesystem::path& target, std::string_view purpose);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace murmory::sonvelt
