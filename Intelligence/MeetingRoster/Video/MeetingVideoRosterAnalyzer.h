#pragma once
// Reads who took part in a meeting and who spoke when from the finished recording of the meeting
// window: samples the video at a fixed step, reads the text of a frame in full when the picture
// changed or a while has passed, turns each read into a frame view by the meeting app's layout,
// finds the speaker of every frame (the highlighted tile and its name strip, the panel's speaking
// badges, the user's microphone meter) and folds one roster snapshot per frame into a timeline
// whose source is video.
//
// `analyze` is one blocking call on the caller's thread, one frame at a time (run it through an
// abandonable offload); the analyzer keeps nothing between calls. `analyzeEach` reads the video for
// several layouts in the same pass: each frame is decoded once, its full text read once and shared,
// and every layout's analysis goes on from there exactly as it would alone. A stop is seen before every
// decode and ends a running recognition; either way the call throws the cancellation error of
// Platform/Concurrency and logs nothing. Names never reach the log.
#include <opencv2/core/mat.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/FrameSearch/NearDuplicateFilter.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Intelligence/MeetingRoster/Video/ActiveSpeakerBorderDetector.h"
#include "Intelligence/MeetingRoster/Video/MeetingVideoFrameView.h"
#include "Intelligence/MeetingRoster/Video/PanelSpeakingIconDetector.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterRun.h"
#include "Intelligence/MeetingRoster/Video/VideoRosterTuning.h"

namespace murmory::ai {

class MeetingVideoRosterAnalyzer {
 public:
  using Tuning = VideoRosterTuning;
  using Counts = VideoRosterCounts;

  // What one sampled frame showed and how its speaker was found.
  struct FrameDiagnostics {
    double videoTime = 0;
    bool didFullRead = false;
    std::vector<std::string> tileLabels;
    std::vector<std::string> panelNames;
    std::optional<cv::Rect2d> outline;
    std::optional<std::string> speaker;
    std::optional<std::string> speakerSource;
    bool outOfCall = false;
    std::optional<std::string> stage;
    std::optional<std::vector<RecognizedTextLine>> rawLines;
  };

  struct Services {
    std::shared_ptr<FrameSampling> sampler;
    std::shared_ptr<FrameTextLineRecognizing> recognizer;
    std::shared_ptr<const VideoFileInspecting> inspector;
  };

  // The live sampler (keyframe tolerance the smaller of 0.4 sample steps and 0.2 s, pictures at
  // most 1920 pixels), Tesseract without its word lists and a 30-second limit, the live inspector.
  explicit MeetingVideoRosterAnalyzer(MeetingRosterConfiguration configuration);
  MeetingVideoRosterAnalyzer(MeetingRosterConfiguration configuration, Services services);

  // The timeline, or none when the video is not a finished local file, has no duration or shows
  // no roster under `platform`'s layout. Throws the sampler's error when the video cannot be
  // opened, the cancellation error on a stop; undecodable frames and failed reads are counted.
  std::optional<MeetingRosterTimeline> analyze(
      const std::filesystem::path& video, MeetingPlatform platform, double audioLeadTime,
      const std::optional<std::string>& selfName, std::stop_token stop,
      const std::function<void(const RosterSnapshot&)>& onSnapshot = {},
      const std::function<void(const FrameDiagnostics&)>& onDiagnostics = {}) const;

  // One timeline (or none) for each of `platforms`, in their order, each the one `analyze` gives
  // for that platform alone, from one pass over the video. Throws as `analyze` does.
  std::vector<std::optional<MeetingRosterTimeline>> analyzeEach(const std::filesystem::path& video,
                                                                const std::vector<MeetingPlatform>& platforms,
                                                                double audioLeadTime,
                                                                const std::optional<std::string>& selfName,
                                                                std::stop_token stop) const;

  // The name of the highlighted `tile`: a tile label in its name strip, the same tile's recent
  // answer, or a read of the strip (with the roster as fallback). Updates the run's speaker
  // memory and counters; throws only the cancellation error.
  std::optional<std::string> speakerName(const cv::Rect2d& tile, const cv::Mat& picture,
                                         const MeetingVideoFrameView& view, double videoTime, VideoRosterRun& run,
                                         std::stop_token stop) const;
  // The one other person of the roster, or the one whose initials the strip shows.
  static std::optional<std::string> rosterName(const std::vector<RecognizedTextLine>& stripLines,
                                               const std::vector<RosterSnapshot::Entry>& entries,
                                               const VideoLayoutProfile& profile);
  // Whether at least `minimumShare` of the meter box's pixels are meter green.
  static bool meterIsGreen(const cv::Mat& picture, const cv::Rect2d& box, double minimumShare);

  const MeetingRosterConfiguration& configuration() const { return configuration_; }
  const Tuning& tuning() const { return tuning_; }

 private:
  // The full read of the frame in hand, made by the first layout that wants it and shared by the
  // others: the same picture always reads the same.
  struct FrameRead {
    bool made = false;
    std::optional<std::vector<RecognizedTextLine>> lines;  // none after a failed read
  };
  std::vector<std::optional<MeetingRosterTimeline>> analyzeRuns(
      const std::filesystem::path& video, const std::vector<MeetingPlatform>& platforms, double audioLeadTime,
      const std::optional<std::string>& selfName, std::stop_token stop,
      const std::function<void(const RosterSnapshot&)>& onSnapshot,
      const std::function<void(const FrameDiagnostics&)>& onDiagnostics) const;
  // `keep`: whether the picture differs from the last one kept (the same for every layout).
  RosterSnapshot process(const SampledFrame& frame, VideoRosterRun& run, bool keep, FrameRead& fullRead,
                         std::stop_token stop) const;
  // One text read, counted under `reads`; none after a failure other than a stop (counted).
  std::optional<std::vector<RecognizedTextLine>> read(const cv::Mat& picture, VideoRosterRun& run,
                                                      std::int64_t VideoRosterCounts::*reads, std::stop_token stop) const;
  // The frame's full read, counted in `run` as a read of its own.
  std::optional<std::vector<RecognizedTextLine>> readLines(const cv::Mat& picture, VideoRosterRun& run,
                                                           FrameRead& fullRead, std::stop_token stop) const;
  // One read of a name strip; none after a failure other than a stop (counted).
  std::optional<std::vector<RecognizedTextLine>> readStrip(const cv::Mat& strip, VideoRosterRun& run,
                                                           std::stop_token stop) const;

  MeetingRosterConfiguration configuration_;
  Tuning tuning_;
  Services services_;
  ActiveSpeakerBorderDetector borderDetector_;
  PanelSpeakingIconDetector panelIconDetector_;
};

}  // namespace murmory::ai
