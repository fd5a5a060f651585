#include "App/Processing/ProcessingQueueTranscriptions.h"

// g++ 12 falsely reports asio's coroutine frames as freed by a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace murmory::app {

asio::awaitable<void> ProcessingQueueTranscriptions::queueTranscription(std::int64_t recordingId,
                                                                        std::filesystem::path audioURL) {
  co_await queue_->queueTranscription(recordingId, std::move(audioURL), false, std::nullopt);
}

asio::awaitable<void> ProcessingQueueTranscriptions::releaseDeferredTranscription(std::int64_t recordingId) {
  co_await queue_->releaseDeferredTranscription(recordingId);
}

}  // namespace murmory::app
