#pragma once
// Real capture services for tests: a private PulseAudio daemon (null sink "spk" as speakers, a
// virtual microphone "mic" fed through "micsink") and a private Xvfb display, each started in a
// temporary folder and stopped by its destructor. Nothing touches the user's own session.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Eventually.h"
#include "support/Process.h"
#include "support/TempFolder.h"

namespace murmory::testsupport {

using murmory::testing::makeTempDir;
using murmory::testing::ProcessOptions;
using murmory::testing::spawnProcess;
using murmory::testing::stopProcess;

class PulseServer {
 public:
  PulseServer() {
    dir_ = makeTempDir("murmory-pulse-");
    launch();
  }

  // Ends the daemon, as a crash of the sound server would: every client's streams end.
  void stop() {
    for (pid_t p : players_) stopProcess(p);
    players_.clear();
    stopProcess(pid_);
    pid_ = -1;
    ready_ = false;
  }
  // Ends the daemon and starts it again with the same folder and devices; true once it answers.
  bool restart() {
    stop();
    launch();
    return ready_;
  }
  ~PulseServer() {
    for (pid_t p : players_) stopProcess(p);
    stopProcess(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + (dir_ / "pulse" / "native").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs a client tool against this server and waits; returns its exit status.
  int run(const std::vector<std::string>& args) const {
    return murmory::testing::runProcess(args, {.environment = {"PULSE_SERVER=" + server()}, .output = dir_ / "tools.log"});
  }

  // Runs a pactl command and returns its standard output.
  std::string output(const std::string& arguments) const {
    std::string command = "PULSE_SERVER='" + server() + "' pactl " + arguments + " 2>/dev/null";
    std::string result;
    if (FILE* pipe = popen(command.c_str(), "r")) {
      char buffer[256];
      while (fgets(buffer, sizeof buffer, pipe)) result += buffer;
      pclose(pipe);
    }
    while (!result.empty() && (result.back() == '\n' || result.back() == ' ')) result.pop_back();
    return result;
  }

  // Plays a sine of `frequency` Hz into a sink for `seconds` (s16le stereo 48 kHz), in the
  // background; the player is stopped by the destructor if it still runs.
  // `latencyMilliseconds` none: the player's own (pacat's is two seconds, as a media player's).
  pid_t playTone(const std::string& sink, double frequency, double seconds, double amplitude = 0.5,
                 std::optional<int> latencyMilliseconds = 20) {
    auto file = dir_ / ("tone-" + std::to_string(players_.size()) + ".raw");
    {
      std::ofstream out(file, std::ios::binary);
      const int rate = 48000;
      auto frames = static_cast<std::int64_t>(seconds * rate);
      for (std::int64_t i = 0; i < frames; ++i) {
        auto v = static_cast<std::int16_t>(amplitude * 32767 * std::sin(2 * M_PI * frequency * i / rate));
        out.write(reinterpret_cast<const char*>(&v), 2);
        out.write(reinterpret_cast<const char*>(&v), 2);
      }
    }
    std::vector<std::string> arguments{"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000",
                                       "--channels=2", file.string()};
    if (latencyMilliseconds) arguments.push_back("--latency-msec=" + std::to_string(*latencyMilliseconds));
    pid_t pid = spawnProcess(arguments, {.environment = {"PULSE_SERVER=" + server()}, .output = dir_ / "tools.log"});
    players_.push_back(pid);
    return pid;
  }

 private:
  void launch() {
    pid_ = spawnProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                         "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=spk",
                         "--load=module-null-sink sink_name=micsink",
                         "--load=module-remap-source master=micsink.monitor source_name=mic"},
                        {.environment = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string()},
                         .output = dir_ / "daemon.log"});
    ready_ = pid_ > 0 && murmory::testing::eventually([&] {
               return std::filesystem::exists(dir_ / "pulse" / "native") && run({"pactl", "info"}) == 0;
             });
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::vector<pid_t> players_;
};

class XvfbDisplay {
 public:
  // `screen` as Xvfb takes it: width x height x depth; `options` are further Xvfb arguments (such
  // as "-extension", "DAMAGE" for a server without it).
  explicit XvfbDisplay(const std::string& screen = "1280x800x24", const std::vector<std::string>& options = {}) {
    dir_ = makeTempDir("murmory-xvfb-");
    int fds[2];
    if (pipe(fds) != 0) return;
    // -noreset: by default the server resets when its last client leaves, and a connection made
    // while it resets is closed unanswered (XOpenDisplay fails); tests open and close connections
    // one after another, and on a busy machine the next one often comes during the reset.
    std::vector<std::string> arguments{"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen, "-nolisten", "tcp",
                                       "+extension", "Composite"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    pid_ = spawnProcess(arguments,
                        {.output = dir_ / "xvfb.log", .descriptors = {{fds[1], 3}}});
    close(fds[1]);
    // The server writes its number once it accepts connections; a read cut by a signal goes on.
    std::string number;
    char c;
    while (true) {
      const auto n = read(fds[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n != 1 || c == '\n') break;
      number.push_back(c);
    }
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~XvfbDisplay() {
    stopProcess(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ready() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string name_;
};

// A plain window of this process on a display, filled with one colour.
class TestWindow {
 public:
  TestWindow(const std::string& display, const std::string& title, int width, int height, const std::string& wmClass,
             unsigned long colour = 0x3366cc) {
    XInitThreads();
    display_ = XOpenDisplay(display.c_str());
    // Every other step uses the connection: a window that cannot be made fails its test here, and
    // the test's services are stopped as the exception leaves it.
    if (!display_) throw std::runtime_error("TestWindow: the display " + display + " could not be opened");
    int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 10, 10, width, height, 0, 0, colour);
    width_ = width;
    height_ = height;
    colour_ = colour;
    Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
    XChangeProperty(display_, window_, netName, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XClassHint hint;
    std::string name = wmClass, cls = wmClass;
    hint.res_name = name.data();
    hint.res_class = cls.data();
    XSetClassHint(display_, window_, &hint);
    XMapWindow(display_, window_);
    XSync(display_, False);
    // Wait until the server shows it.
    const bool shown = murmory::testing::eventually([&] {
      XWindowAttributes a;
      return XGetWindowAttributes(display_, window_, &a) != 0 && a.map_state == IsViewable;
    });
    if (!shown) {
      close();
      throw std::runtime_error("TestWindow: the window \"" + title + "\" was not shown on " + display);
    }
  }
  ~TestWindow() { close(); }
  void close() {
    if (!display_) return;
    if (picture_) XFreePixmap(display_, picture_);
    picture_ = 0;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  void unmap() {
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }
  // Repaints the whole window in `colour`; on the screen when this returns.
  void fill(unsigned long colour) {
    if (picture_) XFreePixmap(display_, picture_);
    picture_ = 0;
    colour_ = colour;
    XSetWindowBackground(display_, window_, colour);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }
  // Paints a rectangle of the window (its own coordinates) in `colour`; on the screen when this
  // returns. What is painted is the window's background, so the server shows it again wherever
  // the window comes into view.
  void paint(int x, int y, int width, int height, unsigned long colour) {
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    if (!picture_) {
      const int screen = DefaultScreen(display_);
      picture_ = XCreatePixmap(display_, window_, static_cast<unsigned>(width_), static_cast<unsigned>(height_),
                               static_cast<unsigned>(DefaultDepth(display_, screen)));
      XSetForeground(display_, gc, colour_);
      XFillRectangle(display_, picture_, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
    }
    XSetForeground(display_, gc, colour);
    XFillRectangle(display_, picture_, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSetWindowBackgroundPixmap(display_, window_, picture_);
    XClearWindow(display_, window_);
    XSync(display_, False);
  }
  // Moves the window's top-left to (x, y) on the screen, off its edges too; done when this returns.
  void moveTo(int x, int y) {
    XMoveWindow(display_, window_, x, y);
    XSync(display_, False);
  }
  // Gives the window another size (its painted parts are let go); done when this returns.
  void resizeTo(int width, int height) {
    if (picture_) XFreePixmap(display_, picture_);
    picture_ = 0;
    XSetWindowBackground(display_, window_, colour_);
    width_ = width;
    height_ = height;
    XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(display_, False);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  int width_ = 0, height_ = 0;
  unsigned long colour_ = 0;
  Pixmap picture_ = 0;  // the window's background once painted in parts
};

}  // namespace murmory::testsupport
