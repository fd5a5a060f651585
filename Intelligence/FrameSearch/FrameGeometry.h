#pragma once
// Rectangle operations on video frames, shared by speaker naming, roster reading and slide
// extraction. Rectangles are in unit coordinates of the frame (origin top-left, y down); a
// negative width or height means the same area with its edges swapped.
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace murmory::ai::FrameGeometry {

// The whole-pixel region of `picture` that contains `unitRect`, clipped to the picture; none when
// the clipped region is under 8 pixels wide or high (or not a number). The result shares the
// picture's pixels.
std::optional<cv::Mat> crop(const cv::Mat& picture, const cv::Rect2d& unitRect);

// Intersection over union, 0 when the rectangles do not meet or the union is not positive.
double intersectionOverUnion(const cv::Rect2d& a, const cv::Rect2d& b);

// The same area with a non-negative width and height.
cv::Rect2d standardized(const cv::Rect2d& rect);

// The one way every grey thumbnail, grey map and hash of a frame is made, so that maps made by
// different stages compare: the picture stretched to width x height by area averaging, then BT.601
// luma, 8 bits a cell, row-major, top row first. Accepts 8-bit grey, BGR or BGRA pictures; an
// empty picture or a size below 1 gives all-zero cells.
std::vector<std::uint8_t> greyThumbnail(const cv::Mat& picture, int width, int height);

}  // namespace murmory::ai::FrameGeometry
