#pragma once
// The picture buffers frames are drawn into before the model reads them: a pair of BGRA buffers of
// the current frame size, used in turn and replaced only when the size changes, so an indexing pass
// over frames of one size allocates once. One owner, one thread at a time.
#include <opencv2/core/mat.hpp>

#include <cstdint>
#include <vector>

namespace murmory::ai {

class FrameRing {
 public:
  // The next buffer of the pair, holding `image` (BGR or BGRA, 8 bits) at its full size. The buffer
  // is shared with the caller, who may keep it after the ring has replaced it. Throws
  // FrameEmbedderError::internalError.
  cv::Mat nextBuffer(const cv::Mat& image);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::int64_t allocations() const { return allocations_; }

 private:
  void allocate(std::int64_t width, std::int64_t height);

  std::vector<cv::Mat> buffers_;
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  std::size_t next_ = 0;
  std::int64_t allocations_ = 0;
};

}  // namespace murmory::ai
