#pragma once
// Small helpers the extraction's steps share: cancellation checks and the cancellation test.
#include <asio/awaitable.hpp>

#include <exception>

namespace murmory::ai::slides {

// Throws the cancellation error when the awaiting coroutine has been cancelled.
asio::awaitable<void> throwIfCancelled();
// A cancellation, as the concurrency layer or asio reports one.
bool isCancellation(std::exception_ptr error);

}  // namespace murmory::ai::slides
