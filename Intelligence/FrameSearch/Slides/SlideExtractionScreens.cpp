// Key screens from the states that did not become slides.
#include "Intelligence/FrameSearch/Slides/SlideExtraction.h"

namespace murmory::ai {

asio::awaitable<std::vector<db::ScreenCaptureRecord>> SlideExtractionJob::Extraction::screenCaptures(
    const std::vector<ReadState>&) {
  // Key screens need the key-screen builder and ranker; until they are here none are made.
  co_return std::vector<db::ScreenCaptureRecord>{};
}

}  // namespace murmory::ai
