#pragma once
// The display as capture sees it: the list of windows with their owning application, titles and
// frames, small pictures of a window, and a stream of one window's frames in NV12.
//
// A service object is safe for concurrent use from any thread. Frame callbacks arrive on the
// stream's own thread; a frame callback may stop its stream but must not destroy it. Stop
// callbacks arrive on a worker thread, never the stream's, and may stop and release it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Error.h"

namespace murmory::platform {

enum class WindowCaptureErrorCode {
  permissionDenied,  // no display may be read: no display server answers, or it refuses us
  windowNotFound,    // the window does not exist (any more)
  streamFailed,      // a stream could not be built, changed or started
};

class WindowCaptureError : public TypedError<WindowCaptureErrorCode> {
 public:
  using TypedError::TypedError;
};

struct WindowFrameRect {
  double x = 0, y = 0, width = 0, height = 0;  // points (pixels on X11)
};

struct WindowOwner {
  std::int32_t pid = 0;            // 0 when unknown
  std::optional<std::string> bundleId;  // see AppIdentity
  std::optional<std::string> name;      // the application's display name
};

struct WindowInfo {
  std::uint32_t id = 0;
  std::optional<std::string> title;  // absent when the window has none
  WindowFrameRect frame;
  int layer = 0;          // 0 for ordinary application windows; menus, docks and overlays are above
  bool onScreen = false;  // mapped and viewable (not minimised or withdrawn)
  std::optional<WindowOwner> owner;  // absent when no application could be found
};

// An RGBA picture, row-major, 4 bytes per pixel.
struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The state of a delivered frame, as the capture service reports it.
enum class WindowFrameStatus { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct WindowFrame {
  std::optional<WindowFrameStatus> status;  // absent when the service attached none
  int width = 0;
  int height = 0;
  std::int64_t hostTimeNanoseconds = 0;  // CLOCK_MONOTONIC
  std::shared_ptr<const std::vector<std::uint8_t>> nv12;  // absent for frames without a picture
};

struct WindowStreamConfiguration {
  // Frame size. The window is scaled to fit it, down or up, its aspect kept and centred between
  // black bars (WindowFramePlacement.h); of a window that reaches past the screen's edge, what the
  // platform cannot read is black, the rest in its place.
  int width = 0;
  int height = 0;
  double frameRate = 30;  // at most this many frames per second
};

// A stream of one window's frames. Built idle; an output must be added before frames flow. While
// the window holds still (it was read and has not changed since), a running stream may deliver
// frames with status idle and no picture, about twice a second; a window it cannot read gets none.
class WindowStream {
 public:
  // Answers whether the output kept the frame: one it could not keep (its writer was behind) is
  // missed as much as one the stream came too late to read, and counted with those.
  using FrameHandler = std::function<bool(const WindowFrame&)>;
  virtual ~WindowStream() = default;
  // Throws WindowCaptureError(streamFailed) when an output is already attached.
  virtual void addOutput(FrameHandler handler) = 0;
  // After it returns the handler is not called any more. Removing an absent output throws.
  virtual void removeOutput() = 0;
  // Throws WindowCaptureError when capture cannot start.
  virtual void startCapture() = 0;
  // Idempotent; after it returns no callback of this stream runs any more.
  virtual void stopCapture() = 0;
  // Moves the running stream to another window; throws windowNotFound or streamFailed.
  virtual void updateWindow(std::uint32_t windowId) = 0;
};

class WindowCaptureService {
 public:
  virtual ~WindowCaptureService() = default;
  // The application windows in stacking order, bottom first. With onScreenOnly, windows that are
  // not viewable are left out. Throws permissionDenied when no display can be read.
  virtual std::vector<WindowInfo> windows(bool onScreenOnly) = 0;
  // A picture of the window scaled to fit width x height; absent on any failure.
  virtual std::optional<WindowImage> thumbnail(std::uint32_t windowId, int width, int height) = 0;
  // Called once, on a worker thread, when the service stops a stream by itself (the window went
  // away; the display closed or its server died, which never ends the process); not after
  // stopCapture().
  using StopHandler = std::function<void(const std::string& reason)>;
  // Builds an idle stream of the window. Throws permissionDenied or windowNotFound.
  virtual std::unique_ptr<WindowStream> makeStream(std::uint32_t windowId, const WindowStreamConfiguration& configuration,
                                                   StopHandler onStop) = 0;
};

// The X11 display named by `display` (default: $DISPLAY), opened for each use and never kept
// from being closed by the server. Window contents come through XComposite where it is present.
// `onRead` (tests) is called on a stream's thread before each read of its window's pixels.
std::shared_ptr<WindowCaptureService> makeX11WindowCaptureService(std::optional<std::string> display = std::nullopt,
                                                                  std::function<void()> onRead = {});

}  // namespace murmory::platform
