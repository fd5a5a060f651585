#pragma once
// The slides extraction service behind the application's slides port: runs one extraction at a
// time, never two for one recording (a repeated request merges into the queued one, a forced one
// wins), finds a recording's video beside its audio inside the recordings folder, and after a
// stored result has the recording's key screens captioned and its key details refreshed. At start
// it first settles and sweeps the picture folders, once, before any extraction runs.
//
// The port's calls block (run them off the main loop) and never throw.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Database/DatabaseManager.h"
#include "Intelligence/FrameSearch/Screens/KeyDetailExtractor.h"
#include "Intelligence/FrameSearch/Slides/SlideExtractionJob.h"
#include "Platform/Concurrency.h"
#include "UI/AIGenerationService.h"

namespace murmory::ui {

class LiveSlidesExtractionService final : public SlidesExtractionService,
                                          public std::enable_shared_from_this<LiveSlidesExtractionService> {
 public:
  // Captions the recording's key screens; gives how many were labelled.
  using Labelling = std::function<asio::awaitable<std::int64_t>(std::int64_t recordingId)>;

  struct Dependencies {
    asio::any_io_executor executor;  // extractions run on a strand of it
    std::shared_ptr<db::DatabaseManager> database;
    std::shared_ptr<const ai::SlideExtractionJob> job;
    std::filesystem::path recordingsFolder;  // a video outside it is not read
    Labelling labelScreenCaptures;           // none: no captions are made
    std::function<bool()> aiEnabled;         // false: no captions
    std::function<void(std::int64_t)> extractionStored;  // the key-details refresher's entry
  };

  static std::shared_ptr<LiveSlidesExtractionService> make(Dependencies dependencies);
  // The text model for captions, or none (the AI service's once it can give one).
  using ModelProvider = std::function<asio::awaitable<std::optional<ai::KeyDetailModel>>()>;
  // The production service: the live job on the standard configuration, captions by the key-screen
  // labeler with the provider's model. `extractionStored` is called on the service's strand; hand
  // it to the key-details refresher's executor.
  static std::shared_ptr<LiveSlidesExtractionService> live(asio::any_io_executor executor,
                                                          std::shared_ptr<db::DatabaseManager> database,
                                                          std::filesystem::path recordingsFolder,
                                                          std::function<void(std::int64_t)> extractionStored,
                                                          ModelProvider captionModel = {},
                                                          std::function<bool()> aiEnabled = {});

  void start() override;
  void extract(std::int64_t recordingId, bool force) override;
  void forget(std::int64_t recordingId) override;
  void waitForSlideExtraction(std::int64_t recordingId, std::stop_token stop) override;
  // Whether an extraction reads the recording's video now.
  bool isReading(std::int64_t recordingId) const;

  // After a transcription: scores the recording's stored key screens again, then queues their
  // captions. Blocks for the scoring.
  void rerankAndLabel(std::int64_t recordingId);
  // At launch, once the AI service runs: queues captions for the `count` newest recordings whose
  // featured key screens lack one. Blocks for the reading.
  void labelNewest(std::int64_t count);

  // The recording's window video when its audio file lies inside the recordings folder.
  static std::optional<std::filesystem::path> videoFile(const std::filesystem::path& audioFile,
                                                        const std::filesystem::path& recordingsFolder);

 private:
  explicit LiveSlidesExtractionService(Dependencies dependencies);
  struct Request {
    std::int64_t recordingId;
    bool force;
  };
  void startNext();  // REQUIRES: mutex_ not held
  asio::awaitable<void> perform(Request request);
  bool busyLocked(std::int64_t recordingId) const;
  void queueLabelling(const std::vector<std::int64_t>& recordingIds);

  Dependencies d_;
  asio::any_io_executor strand_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  bool started_ = false;
  bool swept_ = false;
  std::deque<Request> queue_;
  std::optional<std::int64_t> running_;
  bool cancelRunning_ = false;  // forget() asked for the running extraction to stop
  std::uint64_t startedRuns_ = 0;
  platform::Task task_;
  std::deque<std::int64_t> labelQueue_;  // captions run one recording at a time, apart from extractions
  bool labelling_ = false;
};

}  // namespace murmory::ui
