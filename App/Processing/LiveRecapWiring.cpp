#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12's false report on asio's coroutine frames
#endif
#include "App/Processing/LiveRecapWiring.h"

#include "App/Processing/LiveRecapEngineSource.h"
#include "App/Processing/ProcessingQueue.h"
#include "Intelligence/LiveRecap/LiveRecapSession.h"

namespace murmory::app {

std::shared_ptr<ai::LiveRecapSession> makeLiveRecapSession(std::shared_ptr<sonvelt::AudioCaptureEngine> engine,
                                                           std::shared_ptr<ProcessingQueue> queue) {
  auto isOtherWorkRunning = [queue = std::move(queue)]() -> asio::awaitable<bool> {
    const auto status = co_await queue->getStatus();
    co_return status.currentAIGeneration.has_value() || status.aiGenerationQueueLength > 0;
  };
  auto source = std::make_shared<LiveRecapEngineSource>(std::move(engine));
  return ai::LiveRecapSession::create(ai::LiveRecapSession::Dependencies::live(std::move(source), std::move(isOtherWorkRunning)));
}

}  // namespace murmory::app
