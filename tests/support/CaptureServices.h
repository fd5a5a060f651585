#pragma once
// Real capture services for tests: a private PulseAudio daemon (null sink "spk" as speakers, a
// virtual microphone "mic" fed through "micsink") and a private Xvfb display, each started in a
// temporary folder and stopped by its destructor. Nothing touches the user's own session.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace murmory::testsupport {

inline pid_t spawnProcess(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                          const std::filesystem::path& logFile, int keepFd = -1, int keepFdAs = -1) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extraEnv) {
      if (entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1)) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, keepFdAs);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline void stopProcess(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

inline std::filesystem::path makeTempDir(const char* prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return {};
  chmod(pattern.c_str(), 0700);
  return pattern;
}

class PulseServer {
 public:
  PulseServer() {
    dir_ = makeTempDir("murmory-pulse-");
    pid_ = spawnProcess({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--log-target=stderr",
                         "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=spk",
                         "--load=module-null-sink sink_name=micsink",
                         "--load=module-remap-source master=micsink.monitor source_name=mic"},
                        {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string()}, dir_ / "daemon.log");
    for (int i = 0; i < 250 && pid_ > 0; ++i) {
      if (std::filesystem::exists(dir_ / "pulse" / "native") && run({"pactl", "info"}) == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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
    pid_t pid = spawnProcess(args, {"PULSE_SERVER=" + server()}, dir_ / "tools.log");
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
  pid_t playTone(const std::string& sink, double frequency, double seconds, double amplitude = 0.5) {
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
    pid_t pid = spawnProcess({"pacat", "--playback", "--device=" + sink, "--format=s16le", "--rate=48000",
                              "--channels=2", "--latency-msec=20", file.string()},
                             {"PULSE_SERVER=" + server()}, dir_ / "tools.log");
    players_.push_back(pid);
    return pid;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::vector<pid_t> players_;
};

class XvfbDisplay {
 public:
  XvfbDisplay() {
    dir_ = makeTempDir("murmory-xvfb-");
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = spawnProcess({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "+extension",
                         "Composite"},
                        {}, dir_ / "xvfb.log", fds[1], 3);
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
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
    if (!display_) return;
    int screen = DefaultScreen(display_);
    window_ = XCreateSimpleWindow(display_, RootWindow(display_, screen), 10, 10, width, height, 0, 0, colour);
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
    for (int i = 0; i < 100; ++i) {
      XWindowAttributes a;
      XGetWindowAttributes(display_, window_, &a);
      if (a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TestWindow() { close(); }
  void close() {
    if (!display_) return;
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    XCloseDisplay(display_);
    display_ = nullptr;
  }
  void unmap() {
    XUnmapWindow(display_, window_);
    XSync(display_, False);
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(window_); }
  bool ok() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

}  // namespace murmory::testsupport
