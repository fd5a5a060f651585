#pragma once
// One extraction of one recording: the values it builds up, from the first frame to the stored
// result, and its steps. Internal to the job's files.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"

namespace murmory::ai {

struct SlideExtractionJob::Extraction {
  using ReadState = SlideExtractionJob::ReadState;

  // The slide-like part of one episode classified as a deck.
  struct Stretch {
    std::int64_t run = 0;
    std::vector<ReadState> reads;
    bool opensRun = false;
    bool closesRun = false;
    double confidence = 0;
    bool picturesOnly = false;  // a run of pictures without words: kept only as part of a deck
    double shape(cv::Size2d frameSize) const;
  };

  Extraction(const SlideExtractionJob& job, std::int64_t recordingId, db::SlideExtractionState state)
      : job(job),
        recordingId(recordingId),
        state(std::move(state)),
        segmenter(job.configuration),
        classifier(job.configuration) {}

  const SlideExtractionJob& job;
  std::int64_t recordingId;
  db::SlideExtractionState state;
  std::shared_ptr<FrameSamplingSession> session;
  std::int64_t durationMs = 0;
  std::vector<GreyMap> maps;
  std::vector<InkMap> inks;  // each sample's InkMap, beside its grey map, until its run takes it
  std::vector<std::vector<cv::Rect2d>> rectangles;
  std::vector<std::pair<std::int64_t, std::int64_t>> times;  // sampleMs, timeMs
  cv::Size2d frameSize{0, 0};
  std::vector<SharedContentLocator::Run> runs;
  std::filesystem::path slideStaging;
  std::filesystem::path screenStaging;
  SlideSegmenter segmenter;
  SlideClassifier classifier;
  std::vector<ReadState> allReads;
  SharedContentKind runningKind = SharedContentKind::none;
  double runningConfidence = 0;
  std::vector<Stretch> stretches;

  asio::awaitable<SlideExtractionOutcome> perform(std::filesystem::path videoURL);

  // The picture of `area` (frame units) at `atMs`, cropped and copied out of the frame.
  asio::awaitable<cv::Mat> picture(std::int64_t atMs, cv::Rect2d area);
  asio::awaitable<std::vector<RecognizedTextLine>> readLines(cv::Mat picture);
  asio::awaitable<std::string> writePicture(const SlideImageStore& store, cv::Mat picture, std::string baseName,
                                            std::filesystem::path folder);

 private:
  asio::awaitable<void> sample();
  asio::awaitable<std::vector<ReadState>> readStates(std::int64_t runIndex, const SharedContentLocator::Run& run,
                                                     const std::vector<SlideSample>& samples,
                                                     const SlideStateSegmentation& segmentation, bool screensOnly);
  // Dates each state of a run at the first picture that already shows it, read between the samples
  // either side of its cut.
  asio::awaitable<void> dateCuts(std::int64_t runIndex, const SharedContentLocator::Run& run,
                                 const std::vector<SlideSample>& samples, SlideStateSegmentation& segmentation);
  // Cuts the states of a deck's run where a few ink cells moved between two samples and the words
  // read either side show a word replaced there, each dated at the first picture that shows it.
  asio::awaitable<void> cutQuietChanges(std::int64_t runIndex, const SharedContentLocator::Run& run,
                                        const std::vector<SlideSample>& samples, SlideStateSegmentation& segmentation);
  void measure(std::vector<ReadState>& reads) const;
  void deckStep(std::int64_t runIndex, std::vector<ReadState>& reads, const std::vector<SlideSample>& samples,
                const SlideStateSegmentation& segmentation);
  void takeOver(const SlideClassification& classification);
  asio::awaitable<std::vector<ReadState>> keptReads(std::set<std::pair<std::int64_t, std::int64_t>>& keptKeys);
  asio::awaitable<std::vector<db::ScreenCaptureRecord>> screenCaptures(const std::vector<ReadState>& screenReads);
  asio::awaitable<SlideExtractionOutcome> store(std::vector<ReadState> kept, std::vector<db::ScreenCaptureRecord> screens);
  void say(const std::string& line) const {
    if (job.trace) job.trace(line);
  }
};

}  // namespace murmory::ai
