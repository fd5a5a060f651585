// X11 behind WindowCaptureService. Every query opens its own short-lived display connection so a
// display that goes away costs one failed call, never the process: Xlib's fatal I/O handler is
// replaced per connection, and protocol errors are collected instead of printed.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/AppIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/TimeUtil.h"
#include "Platform/WindowCapture.h"
#include "Platform/X11Display.h"

namespace murmory::platform {
namespace {

using namespace x11;

WindowCaptureError noDisplay() {
  return WindowCaptureError(WindowCaptureErrorCode::permissionDenied, "No display is available for screen capture.");
}

int windowLayer(Display* d, Window w, const XWindowAttributes& attributes) {
  if (attributes.override_redirect) return 101;  // menus, tooltips, popups
  auto types = cardinalList(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  for (unsigned long t : types) {
    char* name = XGetAtomName(d, static_cast<Atom>(t));
    if (!name) continue;
    std::string type(name);
    XFree(name);
    if (type == "_NET_WM_WINDOW_TYPE_NORMAL" || type == "_NET_WM_WINDOW_TYPE_DIALOG") return 0;
    if (type == "_NET_WM_WINDOW_TYPE_DESKTOP") return -1;
    if (type == "_NET_WM_WINDOW_TYPE_DOCK") return 20;
    return 101;
  }
  return 0;
}

std::vector<Window> topLevelWindows(Display* d) {
  Window root = DefaultRootWindow(d);
  // With a window manager its client list names the application windows, not their frames.
  auto clients = cardinalList(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
  if (clients.empty()) clients = cardinalList(d, root, "_NET_CLIENT_LIST", XA_WINDOW);
  std::vector<Window> result(clients.begin(), clients.end());
  if (!result.empty()) return result;
  Window rootReturn = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(d, root, &rootReturn, &parent, &children, &count) && children) {
    result.assign(children, children + count);
    XFree(children);
  }
  return result;
}

// A window's pixels as an XImage: the composite pixmap when the server keeps one (contents even
// when covered), else the window itself. The caller destroys the image.
XImage* grab(Display* d, Window w, int& width, int& height) {
  XWindowAttributes attributes{};
  lastError() = 0;
  if (!XGetWindowAttributes(d, w, &attributes) || lastError()) return nullptr;
  if (attributes.map_state != IsViewable) return nullptr;
  width = attributes.width;
  height = attributes.height;
  int eventBase = 0, errorBase = 0;
  XImage* image = nullptr;
  if (XCompositeQueryExtension(d, &eventBase, &errorBase)) {
    // Only a window a compositing manager redirected has a pixmap of its own; for the others the
    // request fails and the window is read directly (covered parts then show what covers them).
    lastError() = 0;
    Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
    XSync(d, False);
    if (!lastError()) {
      image = XGetImage(d, pixmap, 0, 0, width, height, AllPlanes, ZPixmap);
      XSync(d, False);
      if (lastError() && image) {
        XDestroyImage(image);
        image = nullptr;
      }
      XFreePixmap(d, pixmap);
      XSync(d, False);
    }
    lastError() = 0;
  }
  if (!image) {
    image = XGetImage(d, w, 0, 0, width, height, AllPlanes, ZPixmap);
    XSync(d, False);
    if (lastError() && image) {
      XDestroyImage(image);
      image = nullptr;
    }
  }
  return image;
}

inline void pixelAt(XImage* image, int x, int y, int& r, int& g, int& b) {
  if (image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
      image->blue_mask == 0xff && image->byte_order == LSBFirst) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line + x * 4;
    b = p[0];
    g = p[1];
    r = p[2];
    return;
  }
  unsigned long pixel = XGetPixel(image, x, y);
  auto channel = [pixel](unsigned long mask) {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    unsigned long value = (pixel & mask) >> shift, max = mask >> shift;
    return static_cast<int>(value * 255 / max);
  };
  r = channel(image->red_mask);
  g = channel(image->green_mask);
  b = channel(image->blue_mask);
}

// Places the image at the top-left of a width x height NV12 frame (video range), black elsewhere.
std::shared_ptr<std::vector<std::uint8_t>> toNV12(XImage* image, int imageWidth, int imageHeight, int width, int height) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 3 / 2);
  std::uint8_t* luma = out->data();
  std::uint8_t* chroma = luma + static_cast<std::size_t>(width) * height;
  std::memset(luma, 16, static_cast<std::size_t>(width) * height);
  std::memset(chroma, 128, static_cast<std::size_t>(width) * height / 2);
  int w = std::min(imageWidth, width) & ~1;
  int h = std::min(imageHeight, height) & ~1;
  // The common 32-bit BGRX layout is read straight from memory; anything else pixel by pixel.
  const bool bgrx = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                    image->blue_mask == 0xff && image->byte_order == LSBFirst;
  auto rgb = [&](int x, int y, int& r, int& g, int& b) {
    if (bgrx) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line + x * 4;
      b = p[0];
      g = p[1];
      r = p[2];
    } else {
      pixelAt(image, x, y, r, g, b);
    }
  };
  for (int y = 0; y < h; y += 2) {
    std::uint8_t* lumaRow0 = luma + static_cast<std::size_t>(y) * width;
    std::uint8_t* lumaRow1 = lumaRow0 + width;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * width;
    for (int x = 0; x < w; x += 2) {
      int sr = 0, sg = 0, sb = 0;
      for (int dy = 0; dy < 2; ++dy) {
        std::uint8_t* row = dy ? lumaRow1 : lumaRow0;
        for (int dx = 0; dx < 2; ++dx) {
          int r, g, b;
          rgb(x + dx, y + dy, r, g, b);
          row[x + dx] = static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
          sr += r;
          sg += g;
          sb += b;
        }
      }
      sr /= 4;
      sg /= 4;
      sb /= 4;
      chromaRow[x] = static_cast<std::uint8_t>(((-38 * sr - 74 * sg + 112 * sb + 128) >> 8) + 128);
      chromaRow[x + 1] = static_cast<std::uint8_t>(((112 * sr - 94 * sg - 18 * sb + 128) >> 8) + 128);
    }
  }
  return out;
}

class X11WindowStream final : public WindowStream {
 public:
  X11WindowStream(std::optional<std::string> displayName, std::uint32_t windowId, WindowStreamConfiguration configuration,
                  WindowCaptureService::StopHandler onStop)
      : displayName_(std::move(displayName)), window_(windowId), configuration_(configuration), onStop_(std::move(onStop)) {}

  ~X11WindowStream() override { stopCapture(); }

  void addOutput(FrameHandler handler) override {
    std::lock_guard lock(outputMutex_);
    if (output_) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream already has an output.");
    output_ = std::move(handler);
  }

  void removeOutput() override {
    std::lock_guard lock(outputMutex_);  // waits for a delivery in progress
    if (!output_) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream has no output.");
    output_ = nullptr;
  }

  void startCapture() override {
    std::lock_guard lock(controlMutex_);
    if (thread_.joinable() || stopped_) {
      throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream cannot start again.");
    }
    auto connection = std::make_unique<DisplayConnection>(displayName_);
    if (!connection->alive()) throw noDisplay();
    XWindowAttributes attributes{};
    lastError() = 0;
    if (!XGetWindowAttributes(connection->get(), window_.load(), &attributes) || lastError()) {
      throw WindowCaptureError(WindowCaptureErrorCode::windowNotFound, "The window does not exist.");
    }
    thread_ = std::jthread([this, c = std::move(connection)](std::stop_token stop) mutable { run(stop, std::move(c)); });
  }

  void stopCapture() override {
    std::jthread thread;
    {
      std::lock_guard lock(controlMutex_);
      stopped_ = true;
      thread = std::move(thread_);
    }
    if (!thread.joinable()) return;
    thread.request_stop();
    wake_.notify_all();
    if (thread.get_id() == std::this_thread::get_id()) {
      // Called from a frame handler on the capture thread: the loop ends by itself after this
      // frame; the thread stays ours and is joined by the destructor.
      std::lock_guard lock(controlMutex_);
      thread_ = std::move(thread);
      return;
    }
    thread.join();
  }

  void updateWindow(std::uint32_t windowId) override {
    DisplayConnection connection(displayName_);
    if (!connection.alive()) throw noDisplay();
    XWindowAttributes attributes{};
    lastError() = 0;
    if (!XGetWindowAttributes(connection.get(), windowId, &attributes) || lastError()) {
      throw WindowCaptureError(WindowCaptureErrorCode::windowNotFound, "The window does not exist.");
    }
    window_.store(windowId);
  }

 private:
  void run(std::stop_token stop, std::unique_ptr<DisplayConnection> connection) {
    Display* d = connection->get();
    Window current = window_.load();
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 / std::max(1.0, std::min(240.0, configuration_.frameRate))));
    auto next = std::chrono::steady_clock::now();
    std::mutex sleepMutex;
    while (!stop.stop_requested()) {
      if (!connection->alive()) {
        reportStop("The display closed.");
        return;
      }
      Window target = window_.load();
      if (target != current) current = target;
      XWindowAttributes attributes{};
      lastError() = 0;
      if (!XGetWindowAttributes(d, current, &attributes) || lastError()) {
        if (!connection->alive()) {
          reportStop("The display closed.");
        } else {
          reportStop("The captured window was closed.");
        }
        return;
      }
      int width = 0, height = 0;
      if (XImage* image = grab(d, current, width, height)) {
        WindowFrame frame;
        frame.status = WindowFrameStatus::complete;
        frame.width = configuration_.width;
        frame.height = configuration_.height;
        frame.hostTimeNanoseconds = hostTimeNanoseconds();
        frame.nv12 = toNV12(image, width, height, configuration_.width, configuration_.height);
        XDestroyImage(image);
        std::lock_guard lock(outputMutex_);
        if (output_ && !stop.stop_requested()) output_(frame);
      }
      next += period;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      std::unique_lock lock(sleepMutex);
      wake_.wait_until(lock, stop, next, [] { return false; });
    }
  }

  // Reported off the capture thread, so the owner may stop and release this stream from its
  // handler; the loop ends right after.
  void reportStop(const std::string& reason) {
    if (onStop_) asio::post(workerPool(), [onStop = onStop_, reason] { onStop(reason); });
  }

  std::optional<std::string> displayName_;
  std::atomic<std::uint32_t> window_;
  WindowStreamConfiguration configuration_;
  WindowCaptureService::StopHandler onStop_;
  std::mutex outputMutex_;
  FrameHandler output_;
  std::mutex controlMutex_;
  bool stopped_ = false;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

class X11WindowCaptureService final : public WindowCaptureService {
 public:
  explicit X11WindowCaptureService(std::optional<std::string> display) : display_(std::move(display)) {}

  std::vector<WindowInfo> windows(bool onScreenOnly) override {
    DisplayConnection connection(display_);
    if (!connection.alive()) throw noDisplay();
    Display* d = connection.get();
    Window root = DefaultRootWindow(d);
    std::map<std::int32_t, std::optional<AppIdentity>> identities;
    std::vector<WindowInfo> result;
    for (Window w : topLevelWindows(d)) {
      XWindowAttributes attributes{};
      lastError() = 0;
      if (!XGetWindowAttributes(d, w, &attributes) || lastError()) continue;
      if (attributes.c_class == InputOnly) continue;
      WindowInfo info;
      info.id = static_cast<std::uint32_t>(w);
      info.onScreen = attributes.map_state == IsViewable;
      info.title = windowTitle(d, w);
      if (!info.onScreen) {
        if (onScreenOnly) continue;
        XClassHint hint{};
        bool hasClass = XGetClassHint(d, w, &hint);
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        if (!info.title && !hasClass) continue;  // unnamed helper windows are no application's
      }
      int x = 0, y = 0;
      Window child = 0;
      XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
      info.frame = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
                    static_cast<double>(attributes.height)};
      info.layer = windowLayer(d, w, attributes);
      info.owner = windowOwner(d, w, identities);
      lastError() = 0;
      result.push_back(std::move(info));
    }
    if (!connection.alive()) throw noDisplay();
    return result;
  }

  std::optional<WindowImage> thumbnail(std::uint32_t windowId, int width, int height) override {
    if (width < 1 || height < 1) return std::nullopt;
    DisplayConnection connection(display_);
    if (!connection.alive()) return std::nullopt;
    int sourceWidth = 0, sourceHeight = 0;
    XImage* image = grab(connection.get(), windowId, sourceWidth, sourceHeight);
    if (!image) return std::nullopt;
    double scale = std::min(static_cast<double>(width) / sourceWidth, static_cast<double>(height) / sourceHeight);
    WindowImage out;
    out.width = std::max(1, static_cast<int>(sourceWidth * scale));
    out.height = std::max(1, static_cast<int>(sourceHeight * scale));
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
      int sy = std::min(sourceHeight - 1, static_cast<int>(y / scale));
      for (int x = 0; x < out.width; ++x) {
        int sx = std::min(sourceWidth - 1, static_cast<int>(x / scale));
        int r, g, b;
        pixelAt(image, sx, sy, r, g, b);
        auto* p = &out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4];
        p[0] = static_cast<std::uint8_t>(r);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(b);
        p[3] = 255;
      }
    }
    XDestroyImage(image);
    return out;
  }

  std::unique_ptr<WindowStream> makeStream(std::uint32_t windowId, const WindowStreamConfiguration& configuration,
                                           StopHandler onStop) override {
    if (configuration.width < 2 || configuration.height < 2 || configuration.width % 2 || configuration.height % 2) {
      throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The frame size must be even and positive.");
    }
    DisplayConnection connection(display_);
    if (!connection.alive()) throw noDisplay();
    XWindowAttributes attributes{};
    lastError() = 0;
    if (!XGetWindowAttributes(connection.get(), windowId, &attributes) || lastError()) {
      throw WindowCaptureError(WindowCaptureErrorCode::windowNotFound, "The window does not exist.");
    }
    return std::make_unique<X11WindowStream>(display_, windowId, configuration, std::move(onStop));
  }

 private:
  std::optional<std::string> display_;
};

}  // namespace

std::shared_ptr<WindowCaptureService> makeX11WindowCaptureService(std::optional<std::string> display) {
  return std::make_shared<X11WindowCaptureService>(std::move(display));
}

}  // namespace murmory::platform
