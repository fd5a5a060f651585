#include "Intelligence/FrameSearch/FrameRing.h"

#include <opencv2/imgproc.hpp>

#include "Intelligence/FrameSearch/FrameEmbedder.h"

namespace murmory::ai {

cv::Mat FrameRing::nextBuffer(const cv::Mat& image) {
  if (buffers_.empty() || image.cols != width_ || image.rows != height_) allocate(image.cols, image.rows);
  cv::Mat buffer = buffers_[next_];
  next_ = (next_ + 1) % buffers_.size();
  if (image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 4))
    throw FrameEmbedderError::internalError("could not draw into a frame's pixel buffer");
  // Cleared to transparent black, then drawn to the full size: nothing of the frame drawn before stays.
  buffer.setTo(cv::Scalar::all(0));
  if (image.channels() == 4) {
    image.copyTo(buffer);
  } else {
    cv::cvtColor(image, buffer, cv::COLOR_BGR2BGRA);
  }
  return buffer;
}

void FrameRing::allocate(std::int64_t width, std::int64_t height) {
  if (width < 1 || height < 1)
    throw FrameEmbedderError::internalError("the frame is " + std::to_string(width) + "x" + std::to_string(height) + " pixels");
  std::vector<cv::Mat> pair;
  try {
    for (int i = 0; i < 2; ++i) pair.emplace_back(static_cast<int>(height), static_cast<int>(width), CV_8UC4);
  } catch (const cv::Exception& e) {
    throw FrameEmbedderError::internalError("could not create a " + std::to_string(width) + "x" + std::to_string(height) +
                                            " pixel buffer for a frame (" + std::to_string(e.code) + ")");
  }
  buffers_ = std::move(pair);
  width_ = width;
  height_ = height;
  next_ = 0;
  ++allocations_;
}

}  // namespace murmory::ai
