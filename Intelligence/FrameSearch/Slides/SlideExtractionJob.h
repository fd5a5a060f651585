#pragma once
// Slides and key screens from a recording's window video: samples the video, finds where shared
// content sits, cuts it into stable states, reads their text, keeps one picture per distinct slide,
// makes key screens of the rest and stores it all, pictures and rows, in one commit. The job is an
// immutable value; each run works on its own local values and awaits one thing at a time.
#include <asio/awaitable.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Database/SlideStore.h"
#include "Intelligence/FrameSearch/FrameTextRecognizer.h"
#include "Intelligence/FrameSearch/KeyframeSampler.h"
#include "Intelligence/FrameSearch/RecognizedTextLine.h"
#include "Intelligence/FrameSearch/Screens/ScreenCaptureConfiguration.h"
#include "Intelligence/FrameSearch/Slides/SharedContentLocator.h"
#include "Intelligence/FrameSearch/Slides/SlideClassifier.h"
#include "Intelligence/FrameSearch/Slides/SlideImageStore.h"
#include "Intelligence/FrameSearch/Slides/SlideRectangleDetector.h"
#include "Intelligence/FrameSearch/Slides/SlideSegmenter.h"
#include "Intelligence/FrameSearch/Slides/SlidesConfiguration.h"
#include "Intelligence/FrameSearch/Slides/VideoFileInspector.h"
#include "Platform/Logger.h"

namespace murmory::ai {

struct SlideExtractionOutcome {
  enum class Case { extracted, noSlides, upToDate, videoNotAvailable, recordingGone };
  Case which = Case::videoNotAvailable;
  std::int64_t slideCount = 0;                           // extracted, upToDate
  SharedContentKind kind = SharedContentKind::none;      // noSlides
  double confidence = 0;                                 // noSlides

  static SlideExtractionOutcome extracted(std::int64_t slideCount) { return {Case::extracted, slideCount}; }
  static SlideExtractionOutcome noSlides(SharedContentKind kind, double confidence) {
    return {Case::noSlides, 0, kind, confidence};
  }
  static SlideExtractionOutcome upToDate(std::int64_t slideCount) { return {Case::upToDate, slideCount}; }
  static SlideExtractionOutcome videoNotAvailable() { return {Case::videoNotAvailable}; }
  static SlideExtractionOutcome recordingGone() { return {Case::recordingGone}; }
  // The case name with its labelled payload, "extracted(slideCount: 12)".
  std::string description() const;
  bool operator==(const SlideExtractionOutcome&) const = default;
};

// The one error of slide extraction: a short code and the message the user sees for it.
class SlideExtractionError : public std::runtime_error {
 public:
  explicit SlideExtractionError(std::string code);
  const std::string& code() const noexcept { return code_; }
  static SlideExtractionError unreadableVideo() { return SlideExtractionError("unreadableVideo"); }
  static SlideExtractionError unreadableText() { return SlideExtractionError("unreadableText"); }
  static SlideExtractionError imageWriteFailed() { return SlideExtractionError("imageWriteFailed"); }
  bool operator==(const SlideExtractionError& other) const { return code_ == other.code_; }

 private:
  std::string code_;
};

struct SlidesLog {
  static platform::Logger& logger();
};

struct SlideExtractionJob {
  // One state of a run after reading (and, for deck runs, measuring).
  struct ReadState {
    std::int64_t run = 0;
    std::int64_t stateIndex = 0;
    SlideState state;
    std::int64_t sampleMs = 0;
    cv::Rect2d area;  // frame units
    cv::Rect2d crop;  // frame units: the page, else the area
    std::vector<RecognizedTextLine> lines;      // page units (area units without a page)
    std::vector<RecognizedTextLine> areaLines;  // area-picture units
    std::vector<cv::Rect2d> pageCandidates;     // area-picture units
    bool isPage = false;
    bool looksLikeSlide = false;
    bool wasRead = false;  // long enough to be read (its lines may still be none)
    SlideWords::WordSet words;
    std::vector<SlideBlock> blocks;
    InkMap ink;  // of the representative sample, cut to the area
    BlockSet ignoredBlocks;
    std::uint64_t mapHash = 0;
    bool scrolling = false;  // read for key screens only
    std::optional<cv::Rect2d> stage;
    std::optional<std::string> fileName;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint64_t hash = 0;
    double confidence = 0;
  };

  SlidesConfiguration configuration;
  ScreenCaptureConfiguration screenConfiguration;
  std::shared_ptr<db::DatabaseManager> database;
  SlideImageStore imageStore;
  SlideImageStore screenImageStore;
  std::shared_ptr<FrameSampling> sampler;
  std::shared_ptr<FrameTextLineRecognizing> recognizer;
  std::shared_ptr<const VideoFileInspecting> inspector;
  std::shared_ptr<const SlideRectangleDetecting> rectangleDetector;
  SlidesTrace trace;

  // Without a screens store, the one rooted at "Screens" beside the slides root, same quality.
  SlideExtractionJob(SlidesConfiguration configuration, ScreenCaptureConfiguration screenConfiguration,
                     std::shared_ptr<db::DatabaseManager> database, SlideImageStore imageStore,
                     std::optional<SlideImageStore> screenImageStore, std::shared_ptr<FrameSampling> sampler,
                     std::shared_ptr<FrameTextLineRecognizing> recognizer,
                     std::shared_ptr<const VideoFileInspecting> inspector,
                     std::shared_ptr<const SlideRectangleDetecting> rectangleDetector, SlidesTrace trace = {});

  // The production job: the default picture roots, the keyframe sampler, the Tesseract
  // recognizer, the file inspector and the contour rectangle detector.
  static SlideExtractionJob live(std::shared_ptr<db::DatabaseManager> database,
                                 const SlidesConfiguration& configuration = SlidesConfiguration::standard);

  // One extraction: skips a video that is not a finished local file or whose stored result is
  // current (unless forced), records a failure, keeps the earlier result on cancellation.
  asio::awaitable<SlideExtractionOutcome> run(std::int64_t recordingId, std::filesystem::path videoURL,
                                              bool force) const;

  // The code of a SlideExtractionError; of any other error its type's name, a space and its
  // numeric code (0 when it has none).
  static std::string code(std::exception_ptr error);
  // "(%.3f,%.3f %.3fx%.3f)"
  static std::string describe(const cv::Rect2d& rect) { return SharedContentLocator::describe(rect); }
  // "%02d:%02d" of a video time, minutes not wrapped.
  static std::string clock(std::int64_t ms);

  // The lines whose box centre lies in `rect` (right and bottom edges excluded), in its units.
  static std::vector<RecognizedTextLine> lines(const std::vector<RecognizedTextLine>& lines, const cv::Rect2d& rect);
  // The samples and segmentation of a run cut down to its states first...last.
  static std::pair<std::vector<SlideSample>, SlideStateSegmentation> episode(
      const std::vector<SlideSample>& samples, const SlideStateSegmentation& segmentation, std::int64_t first,
      std::int64_t last);
  // Different slides among the states, by words alone.
  static std::int64_t distinctSlides(const std::vector<ReadState>& reads, const SlidesConfiguration& configuration);
  // Folds each slide whose words and rectangles lie inside another's into it; sorted by first start.
  static std::vector<SegmentedSlide> mergingParts(std::vector<SegmentedSlide> slides,
                                                  const std::vector<ReadState>& reads,
                                                  const SlidesConfiguration& configuration,
                                                  const SlidesTrace& trace = {});
  // The read whose picture stands for the slide: its final state unless that picture has less than
  // `minimumShare` of the pixels of its largest, then the longest-shown large one.
  static std::int64_t picture(const SegmentedSlide& slide, const std::vector<ReadState>& reads, double minimumShare);

  // Page rectangles among the detector's finds on an area picture.
  std::vector<cv::Rect2d> pageCandidates(const cv::Mat& picture) const;
  std::optional<cv::Rect2d> page(const std::vector<cv::Rect2d>& candidates,
                                 const std::vector<RecognizedTextLine>& areaLines,
                                 const SlideClassifier& classifier) const;

 private:
  struct Extraction;
  asio::awaitable<SlideExtractionOutcome> extract(std::int64_t recordingId, std::filesystem::path videoURL,
                                                  db::SlideExtractionState state) const;
  asio::awaitable<SlideExtractionOutcome> saveNoSlides(std::int64_t recordingId, db::SlideExtractionState state,
                                                       SharedContentKind kind, double confidence) const;
};

}  // namespace murmory::ai
