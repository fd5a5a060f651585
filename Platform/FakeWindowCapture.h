#pragma once
// An in-memory display for tests and benchmarks: the window list is set by hand, and frames and
// stream stops are driven by the caller.
#include <map>
#include <mutex>
#include <set>

#include "Platform/WindowCapture.h"

namespace murmory::platform {

class FakeWindowCaptureService : public WindowCaptureService {
 public:
  struct StreamState;

  // --- set-up (thread-safe) ---
  void setWindows(std::vector<WindowInfo> windows);
  // windows() throws permissionDenied while set.
  void setDenied(bool denied);
  // windows() throws once per count (a failed query).
  void failNextQueries(int count, bool onScreenOnly);
  void failThumbnail(std::uint32_t windowId);
  void failNextUpdate();
  void failNextStart();

  // --- driving ---
  // Delivers to every running stream with an output; returns how many took it.
  int deliver(const WindowFrame& frame);
  // Ends every running stream as the platform would (stop handlers run).
  void stopStreams(const std::string& reason);

  // --- inspection ---
  int streamsMade() const;
  int streamsRunning() const;
  int outputsAttached() const;  // running streams with an output
  std::vector<std::uint32_t> runningWindowIds() const;
  int queries() const;

  // --- WindowCaptureService ---
  std::vector<WindowInfo> windows(bool onScreenOnly) override;
  std::optional<WindowImage> thumbnail(std::uint32_t windowId, int width, int height) override;
  std::unique_ptr<WindowStream> makeStream(std::uint32_t windowId, const WindowStreamConfiguration& configuration,
                                           StopHandler onStop) override;

 private:
  std::vector<std::shared_ptr<StreamState>> live() const;

  mutable std::mutex mutex_;
  std::vector<WindowInfo> windows_;
  bool denied_ = false;
  int failOnScreen_ = 0, failAll_ = 0;
  std::set<std::uint32_t> failThumbnails_;
  bool failUpdate_ = false, failStart_ = false;
  int made_ = 0;
  int queries_ = 0;
  std::vector<std::weak_ptr<StreamState>> streams_;
};

}  // namespace murmory::platform
