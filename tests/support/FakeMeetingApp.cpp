// A stand-in for a conferencing app in live tests. Built under the file name "zoom", so the
// platform identifies it as Zoom (us.zoom.xos). It records from the default microphone as a call
// does, lets the microphone go on SIGUSR1 and takes it again on SIGUSR2, and with --window TITLE
// shows an X window of that title while DISPLAY is set. Ends on SIGTERM or SIGINT.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> holding{false};

// Reads the microphone while `holding`; the stream exists only then.
void recordLoop(std::atomic<bool>& quit) {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.fragsize = 640;  // 20 ms
  pa_simple* stream = nullptr;
  char buffer[640];
  while (!quit) {
    if (holding && stream == nullptr) {
      int error = 0;
      stream = pa_simple_new(nullptr, "zoom", PA_STREAM_RECORD, nullptr, "Meeting audio", &spec, nullptr, &attr, &error);
      if (stream == nullptr) {
        std::fprintf(stderr, "zoom: cannot record: %s\n", pa_strerror(error));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::fprintf(stderr, "zoom: holding the microphone\n");
    }
    if (!holding && stream != nullptr) {
      pa_simple_free(stream);
      stream = nullptr;
      std::fprintf(stderr, "zoom: released the microphone\n");
    }
    if (stream != nullptr) {
      int error = 0;
      if (pa_simple_read(stream, buffer, sizeof buffer, &error) < 0) {
        pa_simple_free(stream);
        stream = nullptr;
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  if (stream != nullptr) pa_simple_free(stream);
}

}  // namespace

int main(int argc, char** argv) {
  std::string title;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--window") == 0 && i + 1 < argc) title = argv[++i];
  }
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGTERM, SIGINT}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Display* display = nullptr;
  if (!title.empty() && std::getenv("DISPLAY") != nullptr && (display = XOpenDisplay(nullptr)) != nullptr) {
    Window w = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 640, 360, 0, 0, 0x202020);
    XStoreName(display, w, title.c_str());
    Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    long pid = getpid();
    XChangeProperty(display, w, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(display, w);
    XFlush(display);
  }

  std::atomic<bool> quit{false};
  holding = true;
  std::thread recorder([&] { recordLoop(quit); });
  for (;;) {
    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1) holding = false;
    if (received == SIGUSR2) holding = true;
    if (received == SIGTERM || received == SIGINT) break;
  }
  quit = true;
  recorder.join();
  if (display != nullptr) XCloseDisplay(display);
  return 0;
}
