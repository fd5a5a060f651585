// A stand-in for a conferencing app in live tests. Built under the file name "zoom", so the
// platform identifies it as Zoom (us.zoom.xos). It records from the default microphone as a call
// does (--device NAME picks the source), lets the microphone go on SIGUSR1, corks its stream on
// SIGHUP (paused, as a muted call does: the stream stays on the source), takes the microphone
// again on SIGUSR2 (uncorking a corked stream), and with --window TITLE shows an X window of that
// title while DISPLAY is set: 640x360 at the screen's top-left in one dark colour, or as
// --geometry WxH+X+Y says (X geometry, so -X counts from the right), showing the pictures named by
// --slide FILE (raw 32-bit BGRX of the window's size, in the order given) for --slide-seconds each
// (8 by default), the last one to the end. The window's id and each picture it shows go to stderr.
// With --play HZ it plays a sine of that frequency to the default output for the whole call, as the
// call's other side is heard (a desktop's policy may move the stream elsewhere).
// Ends on SIGTERM or SIGINT.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

enum class Wanted { released, holding, corked };
std::atomic<Wanted> wanted{Wanted::released};
std::string device;

// One connection to the sound server and at most one recording stream, kept in step with
// `wanted` by the recorder thread.
class Microphone {
 public:
  Microphone() : loop_(pa_threaded_mainloop_new()) { pa_threaded_mainloop_start(loop_); }
  ~Microphone() {
    pa_threaded_mainloop_lock(loop_);
    closeStream();
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Brings the stream to `want`; false when the server cannot be reached or refused (try again).
  bool apply(Wanted want) {
    pa_threaded_mainloop_lock(loop_);
    bool ok = connected() || connect();
    if (ok && stream_ != nullptr && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) closeStream();
    if (ok && want == Wanted::released && stream_ != nullptr) {
      closeStream();
      std::fprintf(stderr, "zoom: released the microphone\n");
    }
    if (ok && want != Wanted::released && stream_ == nullptr) {
      ok = openStream();
      if (ok) std::fprintf(stderr, "zoom: holding the microphone\n");
    }
    const bool cork = want == Wanted::corked;
    if (ok && stream_ != nullptr && cork != corked_) {
      wait(pa_stream_cork(stream_, cork ? 1 : 0, &Microphone::done, this));
      corked_ = cork;
      std::fprintf(stderr, cork ? "zoom: corked the microphone\n" : "zoom: uncorked the microphone\n");
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
  }

 private:
  bool connected() const { return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY; }

  bool connect() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "zoom");
    pa_context_set_state_callback(context_, &Microphone::signal, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOFLAGS, nullptr) < 0) return false;
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) return true;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        std::fprintf(stderr, "zoom: cannot reach the sound server: %s\n", pa_strerror(pa_context_errno(context_)));
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  bool openStream() {
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
    stream_ = pa_stream_new(context_, "Meeting audio", &spec, nullptr);
    pa_stream_set_state_callback(stream_, &Microphone::signal, this);
    pa_stream_set_read_callback(stream_, &Microphone::readable, this);
    pa_buffer_attr attr{};
    attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = 640;  // 20 ms
    corked_ = false;
    if (pa_stream_connect_record(stream_, device.empty() ? nullptr : device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      closeStream();
      return false;
    }
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) return true;
      if (!PA_STREAM_IS_GOOD(state)) {
        std::fprintf(stderr, "zoom: cannot record: %s\n", pa_strerror(pa_context_errno(context_)));
        closeStream();
        return false;
      }
      pa_threaded_mainloop_wait(loop_);
    }
  }

  void closeStream() {
    if (stream_ == nullptr) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    corked_ = false;
  }

  void wait(pa_operation* operation) {
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(operation);
  }

  // What is recorded is read and thrown away, as the call would send it on.
  static void readable(pa_stream* stream, size_t, void*) {
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
      pa_stream_drop(stream);
    }
  }
  static void signal(pa_context*, void* self) { pa_threaded_mainloop_signal(static_cast<Microphone*>(self)->loop_, 0); }
  static void signal(pa_stream*, void* self) { pa_threaded_mainloop_signal(static_cast<Microphone*>(self)->loop_, 0); }
  static void done(pa_stream*, int, void* self) { pa_threaded_mainloop_signal(static_cast<Microphone*>(self)->loop_, 0); }

  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool corked_ = false;
};

double playFrequency = 0;

// The call's other side: a sine played to the default output while the app runs, connected again
// when the server goes away and comes back.
void playLoop(std::atomic<bool>& quit) {
  pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
  pa_threaded_mainloop_start(loop);
  struct Player {
    pa_threaded_mainloop* loop;
    std::int64_t frame = 0;
  } player{loop};
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  auto signal = [](pa_context*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); };
  auto streamSignal = [](pa_stream*, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); };
  auto write = [](pa_stream* s, size_t bytes, void* userdata) {
    auto* p = static_cast<Player*>(userdata);
    std::vector<std::int16_t> samples(bytes / 2);
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2, ++p->frame) {
      const auto v = static_cast<std::int16_t>(0.5 * 32767 * std::sin(2 * M_PI * playFrequency * static_cast<double>(p->frame) / 48000));
      samples[i] = samples[i + 1] = v;
    }
    pa_stream_write(s, samples.data(), samples.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
  };
  while (!quit) {
    pa_threaded_mainloop_lock(loop);
    const bool up = context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY && stream != nullptr &&
                    PA_STREAM_IS_GOOD(pa_stream_get_state(stream));
    if (!up) {
      if (stream != nullptr) {
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
      }
      if (context != nullptr && pa_context_get_state(context) != PA_CONTEXT_READY) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
      }
      if (context == nullptr) {
        context = pa_context_new(pa_threaded_mainloop_get_api(loop), "zoom");
        pa_context_set_state_callback(context, signal, loop);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOFLAGS, nullptr) >= 0) {
          while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && pa_context_get_state(context) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop);
        }
      }
      if (pa_context_get_state(context) == PA_CONTEXT_READY) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
        stream = pa_stream_new(context, "Meeting playback", &spec, nullptr);
        pa_stream_set_state_callback(stream, streamSignal, loop);
        pa_stream_set_write_callback(stream, write, &player);
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.minreq = attr.fragsize = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(40'000, &spec));
        if (pa_stream_connect_playback(stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) >= 0) {
          while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream)) && pa_stream_get_state(stream) != PA_STREAM_READY)
            pa_threaded_mainloop_wait(loop);
          if (pa_stream_get_state(stream) == PA_STREAM_READY) std::fprintf(stderr, "zoom: playing the call\n");
        }
      }
    }
    pa_threaded_mainloop_unlock(loop);
    std::this_thread::sleep_for(std::chrono::milliseconds(up ? 20 : 100));
  }
  pa_threaded_mainloop_lock(loop);
  if (stream != nullptr) {
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
  }
  if (context != nullptr) {
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_disconnect(context);
    pa_context_unref(context);
  }
  pa_threaded_mainloop_unlock(loop);
  pa_threaded_mainloop_stop(loop);
  pa_threaded_mainloop_free(loop);
}

void recordLoop(std::atomic<bool>& quit) {
  Microphone microphone;
  while (!quit) {
    if (!microphone.apply(wanted)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

struct WindowLook {
  std::string title;
  std::string geometry;
  std::vector<std::string> slides;
  double slideSeconds = 8;
};

// The meeting window, from its mapping until `quit`; every X call of the app is on this thread.
// A picture is the window's background, so the server itself paints whatever comes into view.
// `mapped` is set once the window is on the screen, or the display could not be opened.
void showWindow(const WindowLook& look, const std::atomic<bool>& quit, std::promise<void>& mapped) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    mapped.set_value();
    return;
  }
  int x = 0, y = 0;
  unsigned int width = 640, height = 360;
  const int screen = DefaultScreen(display);
  if (!look.geometry.empty()) {
    const int given = XParseGeometry(look.geometry.c_str(), &x, &y, &width, &height);
    if (given & XNegative) x += DisplayWidth(display, screen) - static_cast<int>(width);
    if (given & YNegative) y += DisplayHeight(display, screen) - static_cast<int>(height);
  }
  Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), x, y, width, height, 0, 0, 0x202020);
  XStoreName(display, w, look.title.c_str());
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(look.title.data()), static_cast<int>(look.title.size()));
  long pid = getpid();
  XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  std::vector<Pixmap> pictures;
  GC gc = XCreateGC(display, w, 0, nullptr);
  for (const auto& file : look.slides) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() != static_cast<std::size_t>(width) * height * 4) {
      std::fprintf(stderr, "zoom: %s is not a %ux%u picture\n", file.c_str(), width, height);
      continue;
    }
    const auto depth = static_cast<unsigned>(DefaultDepth(display, screen));
    XImage* image = XCreateImage(display, DefaultVisual(display, screen), depth, ZPixmap, 0, bytes.data(), width, height, 32, 0);
    Pixmap picture = XCreatePixmap(display, w, width, height, depth);
    XPutImage(display, picture, gc, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;  // the vector's
    XDestroyImage(image);
    pictures.push_back(picture);
  }
  const auto show = [&](std::size_t i) {
    XSetWindowBackgroundPixmap(display, w, pictures[i]);
    XClearWindow(display, w);
    XSync(display, False);
    std::fprintf(stderr, "zoom: showing slide %zu\n", i + 1);
  };
  if (!pictures.empty()) show(0);
  XMapWindow(display, w);
  XSync(display, False);
  std::fprintf(stderr, "zoom: window 0x%lx\n", w);
  mapped.set_value();
  const auto began = std::chrono::steady_clock::now();
  std::size_t shown = 0;
  while (!quit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto due = static_cast<std::size_t>(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
                                              look.slideSeconds);
    if (shown + 1 < pictures.size() && due > shown) show(++shown);
  }
  XDestroyWindow(display, w);
  for (Pixmap p : pictures) XFreePixmap(display, p);
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

int main(int argc, char** argv) {
  WindowLook look;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) look.title = argv[++i];
    if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) device = argv[++i];
    if (std::strcmp(argv[i], "--geometry") == 0 && i + 1 < argc) look.geometry = argv[++i];
    if (std::strcmp(argv[i], "--slide") == 0 && i + 1 < argc) look.slides.emplace_back(argv[++i]);
    if (std::strcmp(argv[i], "--slide-seconds") == 0 && i + 1 < argc) look.slideSeconds = std::atof(argv[++i]);
    if (std::strcmp(argv[i], "--play") == 0 && i + 1 < argc) playFrequency = std::atof(argv[++i]);
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::atomic<bool> quit{false};
  std::thread window;
  std::promise<void> mapped;  // outlives the window's thread, which sets it
  if (!look.title.empty() && std::getenv("DISPLAY") != nullptr) {
    // The window is up before the call takes the microphone, as a meeting's is.
    auto up = mapped.get_future();
    window = std::thread([&] { showWindow(look, quit, mapped); });
    up.wait();
  }
  wanted = Wanted::holding;
  std::thread recorder([&] { recordLoop(quit); });
  std::thread speaker;
  if (playFrequency > 0) speaker = std::thread([&] { playLoop(quit); });
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1) wanted = Wanted::released;
    if (received == SIGUSR2) wanted = Wanted::holding;
    if (received == SIGHUP) wanted = Wanted::corked;
    if (received == SIGTERM || received == SIGINT) break;
  }
  quit = true;
  recorder.join();
  if (speaker.joinable()) speaker.join();
  if (window.joinable()) window.join();
  return 0;
}
