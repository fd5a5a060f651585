#pragma once
// Threads of our own with a name the kernel shows (top, ps -L, perf) and a quality of service: the
// platform's service classes map to nice values, so background work yields the processors to the
// user's. A thread's nice value is inherited by the threads it starts, so a runtime's worker threads
// (ggml's, Tesseract's) run at the level of the thread that started them.
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace murmory::platform {

// The platform's quality-of-service classes with their raw values.
enum class QualityOfService : int {
  userInteractive = 33,
  userInitiated = 25,
  utility = 17,
  background = 9,
  standard = -1,  // "default"
};

// The class of a raw value; an unknown value is utility, as the system reads it.
QualityOfService qualityOfService(int rawValue);
// The nice value a class runs at: utility +10, background +19, the others 0.
int niceValue(QualityOfService quality);

// Names the calling thread (the kernel keeps at most 15 bytes; the rest is cut) and sets its nice
// value for `quality`. A thread only ever lowers its own priority here: a value the process may not
// take (raising it back needs a privilege) leaves it as it was. Never fails.
void configureCurrentThread(std::string_view name, QualityOfService quality);

// Starts a thread with `stackBytes` of stack (0: the system default) running `body` after
// configureCurrentThread(name, quality). Throws std::system_error when no thread can be made. The
// thread runs detached: `body` must own what it uses.
void startDetachedThread(std::string name, QualityOfService quality, std::size_t stackBytes, std::function<void()> body);

// Makes OpenCV run every picture operation on its calling thread, for the whole process. Its own
// pool, one thread per core started by the first large operation (a frame's colour conversion or
// scaling) and kept for the process's life, would otherwise run beside the pools that already
// spread picture work (frame indexing's, capture's) and beside the thread budget's computations,
// oversubscribing the cores whenever they meet. Call once, before any picture work.
void runPictureOperationsOnCallingThreads();

// A pool of `threads` threads, each configured as above before it takes any work. Destroying it
// waits for the work queued on it.
std::unique_ptr<asio::thread_pool> makeConfiguredPool(std::string name, std::size_t threads, QualityOfService quality);

}  // namespace murmory::platform
