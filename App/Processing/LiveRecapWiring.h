#pragma once
// The application's live recap: a session on the production components over the capture engine's
// live audio, which other AI work holds back while the generation queue has anything to do.
// Names its types only, so that it goes with the AI service's headers in one file.
#include <memory>

namespace murmory::ai {
class LiveRecapSession;
}
namespace murmory::sonvelt {
class AudioCaptureEngine;
}

namespace murmory::app {

class ProcessingQueue;

std::shared_ptr<ai::LiveRecapSession> makeLiveRecapSession(std::shared_ptr<sonvelt::AudioCaptureEngine> engine,
                                                           std::shared_ptr<ProcessingQueue> queue);

}  // namespace murmory::app
