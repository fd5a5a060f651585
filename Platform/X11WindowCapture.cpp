// X11 behind WindowCaptureService. Every query opens its own short-lived display connection so a
// display that goes away costs one failed call, never the process: Xlib's fatal I/O handler is
// replaced per connection, and protocol errors are collected instead of printed.
//
// A stream reads its window only when the window's content changed: the X DAMAGE extension reports
// drawing into the window (its children included), and where the server lacks it the window is
// read every frame period and compared with the last picture delivered. A picture equal to the
// last one is not delivered either, so an app that repaints what it already showed costs nothing
// downstream; the video writer's stall timer fills the time between. While the window holds still
// the stream says so with an idle frame about twice a second, so a still window is not taken for a
// capture that failed. Only a changed picture is scaled into the frame, so a still window costs no
// more for being larger or smaller than the frame.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "Platform/AppIdentity.h"
#include "Platform/Concurrency.h"
#include "Platform/Logger.h"
#include "Platform/TimeUtil.h"
#include "Platform/WindowCapture.h"
#include "Platform/WindowFramePacing.h"
#include "Platform/WindowFramePlacement.h"
#include "Platform/X11Display.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace murmory::platform {
namespace {

using namespace x11;

const Logger& log() {
  static const Logger logger("ScreenRecorder");
  return logger;
}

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

// The part of `w` that the screen shows, in the window's coordinates: the server gives a window's
// own pixels only where they lie on the screen and refuses a read that reaches past its edge.
PixelRect shownPart(Display* d, Window w, const XWindowAttributes& attributes) {
  int x = 0, y = 0, rootX = 0, rootY = 0;
  Window child = 0, root = 0;
  unsigned int screenWidth = 0, screenHeight = 0, border = 0, depth = 0;
  // The root's own size, not the one this connection learned when it opened: the screen may have
  // been resized since.
  if (!XTranslateCoordinates(d, w, attributes.root, 0, 0, &x, &y, &child) ||
      !XGetGeometry(d, attributes.root, &root, &rootX, &rootY, &screenWidth, &screenHeight, &border, &depth)) {
    return {};
  }
  return partOnScreen(x, y, attributes.width, attributes.height, static_cast<int>(screenWidth), static_cast<int>(screenHeight));
}

// How long reads must go on being refused before the refusal is told.
constexpr auto kLastingRefusal = std::chrono::seconds(2);

// What a read of a window found.
struct WindowRead {
  enum class Outcome { read, hidden, offScreen, refused };
  Outcome outcome = Outcome::hidden;
  XWindowAttributes attributes{};
  PixelRect part;  // of the window, in its coordinates: what was read, or asked for
  int error = 0;   // the X error that refused the read
  bool whole() const { return part == PixelRect{0, 0, attributes.width, attributes.height}; }
};

// Reads a window's pixels with `read`: from the composite pixmap when a compositing manager
// redirected the window (all its contents, even where covered or off the screen), else, or when
// that read fails, from the window itself, its part on the screen (covered parts then show what
// covers them).
using WindowReader = std::function<bool(Drawable, const PixelRect& part, const XWindowAttributes&)>;
WindowRead readWindowOnce(Display* d, Window w, const WindowReader& read) {
  WindowRead result;
  lastError() = 0;
  if (!XGetWindowAttributes(d, w, &result.attributes) || lastError()) return result;
  if (result.attributes.map_state != IsViewable) return result;
  int eventBase = 0, errorBase = 0;
  if (XCompositeQueryExtension(d, &eventBase, &errorBase)) {
    // Only a redirected window has a pixmap of its own; for the others naming it fails.
    lastError() = 0;
    Pixmap pixmap = XCompositeNameWindowPixmap(d, w);
    XSync(d, False);
    if (!lastError()) {
      result.part = {0, 0, result.attributes.width, result.attributes.height};
      const bool done = read(pixmap, result.part, result.attributes);
      XFreePixmap(d, pixmap);
      XSync(d, False);
      lastError() = 0;
      if (done) {
        result.outcome = WindowRead::Outcome::read;
        return result;
      }
    }
    lastError() = 0;
  }
  result.part = shownPart(d, w, result.attributes);
  if (result.part.empty()) {
    result.outcome = WindowRead::Outcome::offScreen;
    return result;
  }
  lastError() = 0;
  if (read(w, result.part, result.attributes)) {
    result.outcome = WindowRead::Outcome::read;
  } else {
    result.outcome = WindowRead::Outcome::refused;
    result.error = lastError();
  }
  return result;
}

// Whether the window's size, place or state differs from `attributes`.
bool changedSince(Display* d, Window w, const XWindowAttributes& attributes) {
  XWindowAttributes now{};
  lastError() = 0;
  if (!XGetWindowAttributes(d, w, &now) || lastError()) return true;
  return now.width != attributes.width || now.height != attributes.height || now.x != attributes.x ||
         now.y != attributes.y || now.map_state != attributes.map_state;
}

// A read refused because the window was resized or moved between learning its size and reading it
// (the server answers BadMatch) is made again at the new size, a few times at most.
WindowRead readWindow(Display* d, Window w, const WindowReader& read) {
  WindowRead result;
  for (int attempt = 0; attempt < 3; ++attempt) {
    result = readWindowOnce(d, w, read);
    if (result.outcome != WindowRead::Outcome::refused || !changedSince(d, w, result.attributes)) break;
  }
  return result;
}

// The drawable's `part` through the socket; null on failure. The caller destroys the image.
XImage* readCopy(Display* d, Drawable drawable, const PixelRect& part) {
  lastError() = 0;
  XImage* image = XGetImage(d, drawable, part.x, part.y, static_cast<unsigned>(part.width), static_cast<unsigned>(part.height),
                            AllPlanes, ZPixmap);
  XSync(d, False);
  if (lastError() && image) {
    XDestroyImage(image);
    image = nullptr;
  }
  return image;
}

// A window's pixels as an XImage (its part on the screen, unless composited), for a one-off
// picture; the caller destroys the image.
XImage* grab(Display* d, Window w) {
  XImage* image = nullptr;
  readWindow(d, w, [&](Drawable drawable, const PixelRect& part, const XWindowAttributes&) {
    image = readCopy(d, drawable, part);
    return image != nullptr;
  });
  return image;
}

// The common 32-bit layout, blue first in memory, the fourth byte unused.
bool isBgrx(const XImage* image) {
  return image->bits_per_pixel == 32 && image->red_mask == 0xff0000 && image->green_mask == 0xff00 && image->blue_mask == 0xff &&
         image->byte_order == LSBFirst;
}

inline void pixelAt(const XImage* image, int x, int y, int& r, int& g, int& b) {
  if (isBgrx(image)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(image->data) + y * image->bytes_per_line + x * 4;
    b = p[0];
    g = p[1];
    r = p[2];
    return;
  }
  unsigned long pixel = XGetPixel(const_cast<XImage*>(image), x, y);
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

// Draws `image`, the `part` of a windowWidth x windowHeight window, into a width x height NV12
// frame (video range, BT.601) where WindowFramePlacement puts it, black elsewhere. The common
// 32-bit BGRX layout goes straight into swscale's vectorised converter (made again in `converter`
// when a size changes); anything else is turned into that layout first, pixel by pixel.
std::shared_ptr<std::vector<std::uint8_t>> toNV12(const XImage* image, int windowWidth, int windowHeight, const PixelRect& part,
                                                  int width, int height, SwsContext*& converter) {
  auto out = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(width) * height * 3 / 2);
  std::uint8_t* luma = out->data();
  std::uint8_t* chroma = luma + static_cast<std::size_t>(width) * height;
  const PixelRect at = placeInFrame(windowWidth, windowHeight, part, width, height);
  const auto paintBlack = [&](int y, int from, int to) {
    const auto bytes = static_cast<std::size_t>(to - from);
    std::memset(luma + static_cast<std::size_t>(y) * width + from, 16, bytes);
    if (y % 2 == 0) std::memset(chroma + static_cast<std::size_t>(y / 2) * width + from, 128, bytes);
  };
  // Only what the picture leaves uncovered is painted black.
  for (int y = 0; y < height; ++y) {
    if (at.empty() || y < at.y || y >= at.y + at.height) {
      paintBlack(y, 0, width);
    } else {
      paintBlack(y, 0, at.x);
      paintBlack(y, at.x + at.width, width);
    }
  }
  if (at.empty()) return out;
  const std::uint8_t* pixels = reinterpret_cast<const std::uint8_t*>(image->data);
  int stride = image->bytes_per_line;
  std::vector<std::uint8_t> bgrx;
  if (!isBgrx(image)) {
    bgrx.resize(static_cast<std::size_t>(part.width) * part.height * 4);
    for (int y = 0; y < part.height; ++y) {
      for (int x = 0; x < part.width; ++x) {
        int r, g, b;
        pixelAt(image, x, y, r, g, b);
        std::uint8_t* p = &bgrx[(static_cast<std::size_t>(y) * part.width + x) * 4];
        p[0] = static_cast<std::uint8_t>(b);
        p[1] = static_cast<std::uint8_t>(g);
        p[2] = static_cast<std::uint8_t>(r);
        p[3] = 255;
      }
    }
    pixels = bgrx.data();
    stride = part.width * 4;
  }
  // A picture shown at its own size keeps point sampling, the converter's fastest path (it still
  // averages each pair of columns for the chroma).
  const bool scaled = at.width != part.width || at.height != part.height;
  converter = sws_getCachedContext(converter, part.width, part.height, AV_PIX_FMT_BGRA, at.width, at.height, AV_PIX_FMT_NV12,
                                   scaled ? SWS_BILINEAR : SWS_POINT, nullptr, nullptr, nullptr);
  if (converter != nullptr) {
    const std::uint8_t* source[4] = {pixels, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {stride, 0, 0, 0};
    std::uint8_t* planes[4] = {luma + static_cast<std::size_t>(at.y) * width + at.x,
                               chroma + static_cast<std::size_t>(at.y / 2) * width + at.x, nullptr, nullptr};
    const int strides[4] = {width, width, 0, 0};
    if (sws_scale(converter, source, sourceStrides, 0, part.height, planes, strides) == at.height) return out;
  }
  for (int y = at.y; y < at.y + at.height; ++y) paintBlack(y, at.x, at.x + at.width);
  return out;
}

// Two grabs of the same size whose pixels are the same.
bool samePicture(const XImage* a, const XImage* b) {
  if (a == nullptr || b == nullptr) return false;
  if (a->width != b->width || a->height != b->height || a->bytes_per_line != b->bytes_per_line ||
      a->bits_per_pixel != b->bits_per_pixel || a->format != b->format || a->byte_order != b->byte_order) {
    return false;
  }
  return std::memcmp(a->data, b->data, static_cast<std::size_t>(a->bytes_per_line) * static_cast<std::size_t>(a->height)) == 0;
}

struct ImageDeleter {
  void operator()(XImage* image) const {
    if (image) XDestroyImage(image);
  }
};
using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;

// A stream's reads of its window, into shared memory where the server offers it (MIT-SHM), so a
// picture does not cross the socket (8 MB a 1080p frame) or get copied out of Xlib's buffer; else,
// or once attaching a segment fails (a remote display), through the socket as the thumbnails are.
// Holds two pictures: the last one delivered, to compare the next read with, and the spare that
// each read fills. Used by the stream's thread only.
class WindowPictures {
 public:
  explicit WindowPictures(const DisplayConnection& connection) : connection_(connection) {
    int major = 0, minor = 0;
    Bool pixmaps = False;
    shared_ = XShmQueryVersion(connection.get(), &major, &minor, &pixmaps) == True;
  }
  ~WindowPictures() {
    for (auto& segment : segments_) release(segment);
  }
  WindowPictures(const WindowPictures&) = delete;
  WindowPictures& operator=(const WindowPictures&) = delete;

  // A read of `w` into the spare picture, whose image is null when the window could not be read.
  struct Picture {
    const XImage* image = nullptr;  // valid until the next read
    WindowRead read;
  };
  Picture read(Window w) {
    Display* d = connection_.get();
    Picture result;
    result.read = readWindow(d, w, [&](Drawable drawable, const PixelRect& part, const XWindowAttributes& attributes) {
      if (shared_) {
        Segment& segment = segments_[spare_];
        if (fits(segment, part, attributes) || attach(segment, part, attributes)) {
          lastError() = 0;
          const Bool read = XShmGetImage(d, drawable, segment.image, part.x, part.y, AllPlanes);
          XSync(d, False);
          if (!read || lastError()) return false;
          result.image = segment.image;
          return true;
        }
        shared_ = false;
        for (auto& s : segments_) release(s);
      }
      copies_[spare_].reset(readCopy(d, drawable, part));
      result.image = copies_[spare_].get();
      return result.image != nullptr;
    });
    if (result.read.outcome != WindowRead::Outcome::read) result.image = nullptr;
    if (result.image) shapes_[spare_] = shapeOf(result.read);
    return result;
  }
  // Whether `picture`, just read, shows what the last delivered picture showed: the same pixels of
  // the same part of a window of the same size.
  bool isDelivered(const Picture& picture) const {
    if (!hasDelivered_ || !picture.image || shapes_[spare_] != shapes_[1 - spare_]) return false;
    return samePicture(picture.image, shared_ ? segments_[1 - spare_].image : copies_[1 - spare_].get());
  }
  // The picture just read is delivered; the other one becomes the spare.
  void deliver() {
    hasDelivered_ = true;
    spare_ = 1 - spare_;
  }
  void forget() { hasDelivered_ = false; }

 private:
  struct Segment {
    XImage* image = nullptr;
    XShmSegmentInfo info{0, -1, nullptr, False};
    bool attached = false;
  };

  // A window's size and the part of it a picture holds.
  struct Shape {
    int windowWidth = 0, windowHeight = 0;
    PixelRect part;
    bool operator==(const Shape&) const = default;
  };
  static Shape shapeOf(const WindowRead& read) { return {read.attributes.width, read.attributes.height, read.part}; }

  static bool fits(const Segment& segment, const PixelRect& part, const XWindowAttributes& a) {
    return segment.image && segment.image->width == part.width && segment.image->height == part.height &&
           segment.image->depth == a.depth;
  }

  bool attach(Segment& segment, const PixelRect& part, const XWindowAttributes& a) {
    release(segment);
    Display* d = connection_.get();
    segment.image = XShmCreateImage(d, a.visual, static_cast<unsigned>(a.depth), ZPixmap, nullptr, &segment.info,
                                    static_cast<unsigned>(part.width), static_cast<unsigned>(part.height));
    if (segment.image == nullptr) return false;
    const auto bytes = static_cast<std::size_t>(segment.image->bytes_per_line) * static_cast<std::size_t>(part.height);
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    void* memory = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
      if (id >= 0) shmctl(id, IPC_RMID, nullptr);
      release(segment);
      return false;
    }
    segment.info.shmid = id;
    segment.info.shmaddr = segment.image->data = static_cast<char*>(memory);
    segment.info.readOnly = False;
    lastError() = 0;
    const bool attached = XShmAttach(d, &segment.info) == True;
    XSync(d, False);
    segment.attached = attached && !lastError();
    lastError() = 0;
    // Marked for removal once both sides hold it: the kernel frees it when they let go, even after
    // a crash.
    shmctl(id, IPC_RMID, nullptr);
    if (!segment.attached) {
      release(segment);
      return false;
    }
    return true;
  }

  void release(Segment& segment) {
    if (segment.attached && connection_.alive()) {
      XShmDetach(connection_.get(), &segment.info);
      XSync(connection_.get(), False);
      lastError() = 0;
    }
    if (segment.info.shmaddr != nullptr) shmdt(segment.info.shmaddr);
    if (segment.image != nullptr) {
      segment.image->data = nullptr;  // the segment's memory, not Xlib's to free
      XDestroyImage(segment.image);
    }
    segment = Segment{};
  }

  const DisplayConnection& connection_;
  bool shared_ = false;
  Segment segments_[2];
  ImagePtr copies_[2];
  Shape shapes_[2];
  int spare_ = 0;
  bool hasDelivered_ = false;
};

class X11WindowStream final : public WindowStream {
 public:
  X11WindowStream(std::optional<std::string> displayName, std::uint32_t windowId, WindowStreamConfiguration configuration,
                  WindowCaptureService::StopHandler onStop, std::function<void()> onRead)
      : displayName_(std::move(displayName)), window_(windowId), configuration_(configuration), onStop_(std::move(onStop)),
        onRead_(std::move(onRead)), wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~X11WindowStream() override {
    stopCapture();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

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
    if (wakeFd_ < 0) throw WindowCaptureError(WindowCaptureErrorCode::streamFailed, "The stream cannot wait for the display.");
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
    wake();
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
    wake();
  }

 private:
  void wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
  }

  // Follows `w`'s changes: its damage (when the server has the extension) and its own structure
  // events (size, mapping), which also tell when it is gone.
  void watch(Display* d, Window w, int damageBase, Damage& damage) {
    lastError() = 0;
    if (damage != 0) XDamageDestroy(d, damage);
    damage = damageBase >= 0 ? XDamageCreate(d, w, XDamageReportNonEmpty) : 0;
    XSelectInput(d, w, StructureNotifyMask);
    XSync(d, False);
    lastError() = 0;
  }

  void run(std::stop_token stop, std::unique_ptr<DisplayConnection> connection) {
    using Clock = WindowFramePacing::Clock;
    Display* d = connection->get();
    const auto period = std::chrono::nanoseconds(
        static_cast<std::int64_t>(1e9 / std::max(1.0, std::min(240.0, configuration_.frameRate))));
    // With no way to hear of changes the window is read every period and compared instead.
    int damageBase = -1, damageErrorBase = 0;
    if (!XDamageQueryExtension(d, &damageBase, &damageErrorBase)) damageBase = -1;
    const bool hearsChanges = damageBase >= 0;
    // Even with damage the window's existence is checked now and then: a destroyed window's
    // notice may never reach a connection that selected its events late. The idle frames that say
    // the window holds still come at the same pace.
    constexpr auto kExistenceCheck = std::chrono::milliseconds(500);

    Window current = window_.load();
    Damage damage = 0;
    watch(d, current, damageBase, damage);
    WindowFramePacing pacing(period);
    // Pictures of a changing window that no read saw because the stream's thread came late, and
    // pictures delivered that the output could not keep: told once the stream ends, of all the
    // window's pictures.
    struct MissedFrames {
      std::int64_t missed = 0;
      std::int64_t delivered = 0;
      std::int64_t notKept = 0;
      ~MissedFrames() {
        if (notKept > 0)
          log().notice("The window stream missed {} of {} frames: {} came too late to be read and {} were not kept by a "
                       "writer behind (the processor was busy)",
                       pub(missed + notKept), pub(missed + delivered), pub(missed), pub(notKept));
        else if (missed > 0)
          log().notice("The window stream missed {} of {} frames: its reads came late (the processor was busy)",
                       pub(missed), pub(missed + delivered));
      }
    } missedFrames;
    WindowPictures pictures(*connection);
    struct Converter {
      SwsContext* context = nullptr;
      ~Converter() { sws_freeContext(context); }
    } converter;
    auto lastCheck = Clock::now();
    bool checkNow = false;
    // The window was read and, as far as the stream can tell, has not changed since: with damage,
    // until damage comes; without, while each read shows the picture already delivered.
    bool holdingStill = false;
    auto lastIdle = Clock::now();
    while (!stop.stop_requested()) {
      if (!connection->alive()) {
        reportStop("The display closed.");
        return;
      }
      if (const Window target = window_.load(); target != current) {
        current = target;
        watch(d, current, damageBase, damage);
        pacing.changed();
        pictures.forget();
        holdingStill = false;
      }
      while (XPending(d) > 0) {
        XEvent event;
        XNextEvent(d, &event);
        if (hearsChanges && event.type == damageBase + XDamageNotify) {
          pacing.changed(changedAt(reinterpret_cast<const XDamageNotifyEvent&>(event).timestamp));
        } else if (event.type == ConfigureNotify || event.type == MapNotify) {
          pacing.changed();
        } else if (event.type == DestroyNotify || event.type == UnmapNotify) {
          checkNow = true;
        }
      }
      if (!connection->alive()) continue;
      auto now = Clock::now();
      if (checkNow || now - lastCheck >= kExistenceCheck) {
        checkNow = false;
        lastCheck = now;
        XWindowAttributes attributes{};
        lastError() = 0;
        if (!XGetWindowAttributes(d, current, &attributes) || lastError()) {
          reportStop(connection->alive() ? "The captured window was closed." : "The display closed.");
          return;
        }
        // A hidden window cannot be read: it is not holding still.
        if (attributes.map_state != IsViewable) holdingStill = false;
      }
      const auto due = pacing.nextRead();
      if (holdingStill && !(hearsChanges && due) && now - lastIdle >= kExistenceCheck) {
        lastIdle = now;
        WindowFrame idle;
        idle.status = WindowFrameStatus::idle;
        idle.width = configuration_.width;
        idle.height = configuration_.height;
        idle.hostTimeNanoseconds = hostTimeNanoseconds();
        std::lock_guard lock(outputMutex_);
        if (output_ && !stop.stop_requested()) output_(idle);
      }
      if (!due || *due > now) {
        // Sleeps until the read is due, a change is heard, the stream is told something, or the
        // next existence check.
        auto until = now + kExistenceCheck;
        if (due) until = std::min(until, *due);
        waitFor(d, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
        continue;
      }
      // Changes after this point damage the window again and are read next time.
      if (damage != 0) XDamageSubtract(d, damage, None, None);
      missedFrames.missed += pacing.read(now);
      // Read every period to be compared: a read later than its period missed the window's pictures.
      if (!hearsChanges) pacing.changed(now);
      if (onRead_) onRead_();
      const auto picture = pictures.read(current);
      const XImage* image = picture.image;
      tellOnce(picture.read);
      const bool same = pictures.isDelivered(picture);
      holdingStill = image && (hearsChanges || same);
      if (!image || same) continue;
      WindowFrame frame;
      frame.status = WindowFrameStatus::complete;
      frame.width = configuration_.width;
      frame.height = configuration_.height;
      frame.hostTimeNanoseconds = hostTimeNanoseconds();
      frame.nv12 = toNV12(image, picture.read.attributes.width, picture.read.attributes.height, picture.read.part,
                          configuration_.width, configuration_.height, converter.context);
      pictures.deliver();
      std::lock_guard lock(outputMutex_);
      if (output_ && !stop.stop_requested()) {
        ++missedFrames.delivered;
        if (!output_(frame)) ++missedFrames.notKept;
      }
    }
  }

  // When a change the server stamped `serverTime` (its milliseconds) happened on this machine's
  // clock: a local X server stamps events from the same monotonic clock. A stamp more than two
  // seconds off (another machine's server) is taken as now.
  static WindowFramePacing::Clock::time_point changedAt(Time serverTime) {
    const auto now = WindowFramePacing::Clock::now();
    const auto nowMs = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
    const std::uint32_t ago = nowMs - static_cast<std::uint32_t>(serverTime);
    return ago <= 2000 ? now - std::chrono::milliseconds(ago) : now;
  }

  // A window the server will not give, or gives only in part, is told once a stream: where it
  // lasts it would fill the log at the frame rate. A refusal is told only when it lasts: a read
  // that a resize overtakes is refused once and the next read takes the window at its new size.
  void tellOnce(const WindowRead& read) {
    using Outcome = WindowRead::Outcome;
    if (read.outcome == Outcome::refused) {
      const auto now = WindowFramePacing::Clock::now();
      if (!refusedSince_) refusedSince_ = now;
      if (!toldRefusal_ && now - *refusedSince_ >= kLastingRefusal) {
        toldRefusal_ = true;
        log().error("The display refused a read of the captured window (X error {}): its frames are missed while it does",
                    read.error);
      }
      return;
    }
    refusedSince_.reset();
    if ((read.outcome == Outcome::offScreen || (read.outcome == Outcome::read && !read.whole())) && !toldOffScreen_) {
      toldOffScreen_ = true;
      log().info("The captured window reaches past the screen's edge: only its part on the screen is filmed");
    }
  }

  // Waits on the display's connection and the stream's wake-up, at most `timeout`.
  void waitFor(Display* d, std::chrono::milliseconds timeout) {
    XFlush(d);
    // Events read while waiting for a reply sit in Xlib's queue, where the socket no longer shows them.
    if (XEventsQueued(d, QueuedAlready) > 0) return;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int ms = static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 1000));
    if (::poll(fds, 2, ms) > 0 && (fds[1].revents & POLLIN)) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read = ::read(wakeFd_, &count, sizeof count);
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
  std::function<void()> onRead_;
  std::mutex outputMutex_;
  FrameHandler output_;
  std::mutex controlMutex_;
  bool stopped_ = false;
  int wakeFd_ = -1;  // written to wake the capture thread (stop, another window)
  bool toldRefusal_ = false;    // capture thread only
  std::optional<WindowFramePacing::Clock::time_point> refusedSince_;  // capture thread only: refusals going on since
  bool toldOffScreen_ = false;  // capture thread only
  std::jthread thread_;
};

class X11WindowCaptureService final : public WindowCaptureService {
 public:
  X11WindowCaptureService(std::optional<std::string> display, std::function<void()> onRead)
      : display_(std::move(display)), onRead_(std::move(onRead)) {}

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
    XImage* image = grab(connection.get(), windowId);
    if (!image) return std::nullopt;
    const int sourceWidth = image->width, sourceHeight = image->height;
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
    return std::make_unique<X11WindowStream>(display_, windowId, configuration, std::move(onStop), onRead_);
  }

 private:
  std::optional<std::string> display_;
  std::function<void()> onRead_;
};

}  // namespace

std::shared_ptr<WindowCaptureService> makeX11WindowCaptureService(std::optional<std::string> display,
                                                                  std::function<void()> onRead) {
  return std::make_shared<X11WindowCaptureService>(std::move(display), std::move(onRead));
}

}  // namespace murmory::platform
