#pragma once
// The recording finalizer's transcription requests, handed to the processing queue: a saved
// recording is queued (kept across launches), and a request held while its video was muxed is let go.
#include <memory>

#include "App/Coordinator/RecordingFinalizer.h"
#include "App/Processing/ProcessingQueue.h"

namespace murmory::app {

class ProcessingQueueTranscriptions final : public TranscriptionQueueing {
 public:
  explicit ProcessingQueueTranscriptions(std::shared_ptr<ProcessingQueue> queue) : queue_(std::move(queue)) {}

  // An automatic job with the configured provider.
  asio::awaitable<void> queueTranscription(std::int64_t recordingId, std::filesystem::path audioURL) override;
  asio::awaitable<void> releaseDeferredTranscription(std::int64_t recordingId) override;

 private:
  std::shared_ptr<ProcessingQueue> queue_;
};

}  // namespace murmory::app
