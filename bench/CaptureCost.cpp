// CPU cost of capturing one recording, reported as CPU seconds per recorded minute.
//
// With the fake back ends: the microphone and system-audio tracks, and the meeting window's 1080p
// video at 30 frames per second handed over as synthetic buffers, every frame, into the real
// engine, recorder and writers (as fast as they take them).
//
// On a real display (a private 1920x1080 Xvfb): the screen recorder capturing a meeting window of
// this process through X11 in real time, at the recorder's settings (1080p, 30 frames a second,
// 5 Mbit/s, HEVC), for three kinds of window: a still slide, a slide with a cursor-sized block that
// moves every frame, and a deck whose slide changes every 30 s. Beside each, ffmpeg's x11grab
// recording the same window for as long with the writer's encoder settings (see below), which
// encodes every frame. The display server's own CPU over each run is reported too (grabbing costs it a copy).
// A fourth window is a still page of small text; for both still windows each movie's SSIM and PSNR
// against the picture shown are reported.
// Figures are taken with --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true.
// Last measured (a busy machine, medians of 3, ours beside x11grab in the same run; CPU-s per
// recorded minute, the display server's in brackets, MB per minute): still slide 0.47 (0.06),
// 0.42 MB against 106.5 (2.13), 0.61 MB; block moving every frame 92.4 (2.57), 0.74 MB against
// 119.9 (2.89), 0.63 MB; slide changing every 30 s 1.18 (0.08), 0.50 MB against 108.8 (2.17),
// 0.65 MB. Before shared-memory reads, zero-latency encoding and repeats copied from the coded
// held picture (an earlier run the same afternoon): still slide 7.15 (0.04), 0.37 MB; moving block
// 100.5 (5.92), 0.63 MB. With 8x8 to 64x64 blocks at quality 27 (both sides so configured; ours,
// then x11grab, each pair in one run): still slide 0.74 (0.05), 0.10 MB, SSIM 0.99987, 60.4 dB
// against 96.8 (2.00), 0.29 MB, 0.99975, 60.9 dB; block moving every frame 74.6 (2.21), 0.24 MB
// against 94.2 (2.17), 0.29 MB; still text page 1.10 (0.04), 10.1 MB, 0.9994, 43.2 dB against
// 122.4 (2.28), 11.3 MB, 0.9995, 44.8 dB. Ours as before (ultrafast's 16x16 smallest blocks at 28)
// the same hour: moving block 76.8 (2.00), 0.72 MB; still text page 0.60, 18.8 MB, 0.968, 37.7 dB.
// Quiet cores (24-31), medians of 2 interleaved, block moving every frame: with reads kept to the
// period's grid 81.0 (2.34), 0.25 MB, all 1,800 frames, against x11grab's 93.2 (2.13), 0.29 MB
// (server 1.10x); before, reads paced from each late read's own moment, 80.6 (2.24), 1,754 frames,
// against 92.9 (2.05). The server's extra tenth is the window's damage, kept and reported for every
// change: what lets a still window cost it 0.06 CPU-s a minute against x11grab's 2.1.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "PictureQuality.h"
#include "Platform/FakeAudioCapture.h"
#include "Platform/FakeWindowCapture.h"
#include "Platform/TimeUtil.h"
#include "Sonvelt/AudioCaptureEngine.h"
#include "Sonvelt/ScreenRecorder.h"
#include "support/CaptureServices.h"

using namespace murmory;
using namespace murmory::sonvelt;

namespace {

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

std::filesystem::path scratch() {
  auto dir = std::filesystem::temp_directory_path() / ("murmory-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

struct AudioRig {
  std::shared_ptr<platform::FakeAudioCaptureService> audio = std::make_shared<platform::FakeAudioCaptureService>();
  std::shared_ptr<AudioCaptureEngine> engine;
  AudioRig() {
    audio->setDevices({{"mic", "Microphone", false, true, 48000, 1}, {"spk.monitor", "Speakers", true, false, 48000, 2}},
                      "mic", "spk.monitor");
    CapturePermissions p;
    p.microphoneStatus = [] { return 3; };
    p.screenCaptureGranted = [] { return true; };
    engine = AudioCaptureEngine::create(SystemAudioWatchdogConfiguration::standard, p, audio);
    engine->waitForPendingEvents();
  }
  // One 10 ms buffer per track with speech-like content, stamped `t` ns on the host clock.
  void feed(std::int64_t t, std::int64_t index) {
    platform::AudioPcmBuffer mic{48000, 1, t, std::vector<float>(480)};
    platform::AudioPcmBuffer system{48000, 2, t, std::vector<float>(960)};
    for (int i = 0; i < 480; ++i) {
      double x = static_cast<double>(index * 480 + i) / 48000;
      mic.samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * x) * std::sin(2 * M_PI * 3 * x));
      system.samples[2 * i] = system.samples[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * M_PI * 440 * x));
    }
    audio->emit("mic", std::move(mic));
    audio->emit("spk.monitor", std::move(system));
  }
};

platform::WindowFrame syntheticFrame(int index, std::int64_t t) {
  const int w = 1920, h = 1080;
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(w) * h * 3 / 2);
  // A slide with a moving cursor-sized block: mostly still, as a shared screen is.
  std::fill(pixels->begin(), pixels->begin() + static_cast<std::size_t>(w) * h, 200);
  std::fill(pixels->begin() + static_cast<std::size_t>(w) * h, pixels->end(), 128);
  for (int y = 100; y < 140; ++y) {
    for (int x = 0; x < 40; ++x) (*pixels)[static_cast<std::size_t>(y) * w + (index * 8 + x) % w] = 30;
  }
  for (int y = 300; y < 700; y += 40) {
    for (int x = 200; x < 1700; ++x) (*pixels)[static_cast<std::size_t>(y) * w + x] = 20;
  }
  platform::WindowFrame f;
  f.status = platform::WindowFrameStatus::complete;
  f.width = w;
  f.height = h;
  f.hostTimeNanoseconds = t;
  f.nv12 = std::move(pixels);
  return f;
}

void run(benchmark::State& state, bool withVideo) {
  const double minutes = static_cast<double>(state.range(0));
  for (auto _ : state) {
    auto dir = scratch();
    AudioRig rig;
    auto display = std::make_shared<platform::FakeWindowCaptureService>();
    platform::WindowInfo window;
    window.id = 7;
    window.title = "Zoom Meeting";
    window.frame = {0, 0, 1920, 1080};
    window.onScreen = true;
    window.owner = platform::WindowOwner{1, std::string("us.zoom.xos"), std::string("zoom.us")};
    display->setWindows({window});
    auto recorder = ScreenRecorder::create({1920, 1080, 30.0, 5'000'000, true}, display);

    double cpuBefore = processCpuSeconds();
    rig.engine->startRecording(std::nullopt, "Bench", dir);
    if (withVideo) recorder->startRecording("us.zoom.xos", dir, std::string("Bench"));
    const std::int64_t start = platform::hostTimeNanoseconds();
    const auto buffers = static_cast<std::int64_t>(minutes * 60 * 100);  // 10 ms each
    int frame = 0;
    for (std::int64_t i = 0; i < buffers; ++i) {
      std::int64_t t = start + i * 10'000'000;
      rig.feed(t, i);
      // 30 frames per second: one frame every 3 or 4 audio buffers.
      while (withVideo && static_cast<std::int64_t>(frame) * 1'000'000'000 / 30 <= i * 10'000'000) {
        display->deliver(syntheticFrame(frame, start + static_cast<std::int64_t>(frame) * 1'000'000'000 / 30));
        ++frame;
      }
    }
    rig.engine->stopRecording();
    if (withVideo) recorder->stopRecording();
    double cpu = processCpuSeconds() - cpuBefore;
    state.counters["cpu_s_per_recorded_min"] = cpu / minutes;
    state.counters["media_minutes"] = minutes;
    std::filesystem::remove_all(dir);
  }
}

void BM_CaptureAudioOnly(benchmark::State& state) { run(state, false); }
void BM_CaptureAudioAndVideo1080p30(benchmark::State& state) { run(state, true); }

}  // namespace

// --- On a real display ---

enum class WindowKind { still = 0, everyFrame = 1, deck = 2, text = 3 };
const char* const kKindNames[] = {"still slide", "block moving every frame", "slide changing every 30 s",
                                  "still text page"};
constexpr int kWidth = 1920, kHeight = 1080;

// CPU seconds the process `pid` has used (its own threads), from /proc.
double processCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A meeting window of this process filling the display, drawn as the kind asks while it runs.
class MeetingWindow {
 public:
  MeetingWindow(const std::string& display, WindowKind kind) : kind_(kind) {
    XInitThreads();
    d_ = XOpenDisplay(display.c_str());
    if (!d_) throw std::runtime_error("no display");
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, kWidth, kHeight, 0, 0, 0xffffff);
    const std::string title = "Zoom Meeting";
    XChangeProperty(d_, w_, XInternAtom(d_, "_NET_WM_NAME", False), XInternAtom(d_, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    std::string name = "zoom", cls = "zoom";
    XClassHint hint{name.data(), cls.data()};
    XSetClassHint(d_, w_, &hint);
    gc_ = XCreateGC(d_, w_, 0, nullptr);
    for (int i = 0; i < 2; ++i) slides_[i] = drawSlide(i);
    XMapWindow(d_, w_);
    XSync(d_, False);
    for (int i = 0; i < 400; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(d_, w_, &a) && a.map_state == IsViewable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    show(0);
  }
  ~MeetingWindow() {
    stop();
    for (Pixmap p : slides_) XFreePixmap(d_, p);
    XFreeGC(d_, gc_);
    XDestroyWindow(d_, w_);
    XCloseDisplay(d_);
  }
  Window id() const { return w_; }

  // The still picture the window shows, as raw "bgr0" (a 24-bit display's 32-bit pixels).
  void writePicture(const std::filesystem::path& file) {
    XImage* image = XGetImage(d_, slides_[0], 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    if (image == nullptr || image->bits_per_pixel != 32) throw std::runtime_error("cannot read the slide");
    std::ofstream out(file, std::ios::binary);
    for (int y = 0; y < kHeight; ++y) out.write(image->data + static_cast<std::ptrdiff_t>(y) * image->bytes_per_line, kWidth * 4);
    XDestroyImage(image);
  }

  // Draws in the background until stop(): every 1/30 s for the moving block, every 30 s for the deck.
  void start() {
    drawing_ = std::jthread([this](std::stop_token stop) {
      const auto began = std::chrono::steady_clock::now();
      for (std::int64_t tick = 1; !stop.stop_requested(); ++tick) {
        std::this_thread::sleep_until(began + std::chrono::microseconds(tick * 1'000'000 / 30));
        if (kind_ == WindowKind::everyFrame) {
          moveBlock(static_cast<int>(tick));
        } else if (kind_ == WindowKind::deck && tick % (30 * 30) == 0) {
          show(static_cast<int>(tick / (30 * 30)));
        }
      }
    });
  }
  void stop() {
    if (drawing_.joinable()) {
      drawing_.request_stop();
      drawing_.join();
    }
  }

 private:
  // A slide: a title bar, lines of dark word-like blocks on white, a coloured chart.
  Pixmap drawSlide(int i) {
    const int depth = DefaultDepth(d_, DefaultScreen(d_));
    Pixmap p = XCreatePixmap(d_, w_, kWidth, kHeight, static_cast<unsigned>(depth));
    XSetForeground(d_, gc_, 0xffffff);
    XFillRectangle(d_, p, gc_, 0, 0, kWidth, kHeight);
    XSetForeground(d_, gc_, 0x303030);
    XFillRectangle(d_, p, gc_, 0, 0, kWidth, 70);
    XSetForeground(d_, gc_, 0x202020);
    unsigned seed = 7 + static_cast<unsigned>(i);
    if (kind_ == WindowKind::text) {
      // Lines of small text across the page in the server's own fixed font.
      static const char* const kWords[] = {"the", "of", "meeting", "budget", "review", "quarterly", "revenue",
                                           "forecast", "2026", "item", "action", "owner", "deadline", "status"};
      for (int line = 100; line < kHeight - 20; line += 16) {
        std::string words;
        for (std::size_t length = 150 + (line * 7) % 90; words.size() < length;) {
          seed = seed * 1103515245 + 12345;
          words += kWords[(seed >> 16) % std::size(kWords)];
          words += ' ';
        }
        XDrawString(d_, p, gc_, 40, line, words.data(), static_cast<int>(words.size()));
      }
      return p;
    }
    for (int line = 160; line < 620; line += 56) {
      for (int x = 160; x < 1500;) {
        seed = seed * 1103515245 + 12345;
        const int word = 40 + static_cast<int>((seed >> 16) % 140);
        XFillRectangle(d_, p, gc_, x, line, static_cast<unsigned>(word), 24);
        x += word + 24;
      }
    }
    XSetForeground(d_, gc_, i % 2 ? 0x2b84e0 : 0xdb6f2a);
    XFillRectangle(d_, p, gc_, 200 + (i * 173) % 1100, 700, 520, 300);
    return p;
  }
  void show(int i) {
    slide_ = i % 2;
    XCopyArea(d_, slides_[slide_], w_, gc_, 0, 0, kWidth, kHeight, 0, 0);
    XFlush(d_);
  }
  // The block moves 8 pixels a frame along a line of the slide; where it was, the slide shows again.
  void moveBlock(int frame) {
    const int y = 100;
    const int x = (frame * 8) % (kWidth - 40);
    const int last = ((frame - 1) * 8) % (kWidth - 40);
    XCopyArea(d_, slides_[slide_], w_, gc_, last, y, 40, 40, last, y);
    XSetForeground(d_, gc_, 0x1e1e1e);
    XFillRectangle(d_, w_, gc_, x, y, 40, 40);
    XFlush(d_);
  }

  WindowKind kind_;
  Display* d_ = nullptr;
  Window w_ = 0;
  GC gc_{};
  Pixmap slides_[2]{};
  int slide_ = 0;
  std::jthread drawing_;
};

void reportX11(benchmark::State& state, double seconds, double cpu, double serverCpu) {
  const double minutes = seconds / 60;
  state.counters["cpu_s_per_recorded_min"] = cpu / minutes;
  state.counters["display_server_cpu_s_per_min"] = serverCpu / minutes;
  state.SetLabel(kKindNames[state.range(0)]);
}

// A private display with the meeting window on it, and a scratch folder for the movie.
struct Stage {
  testsupport::XvfbDisplay display{"1920x1080x24"};
  std::filesystem::path dir = scratch();
  MeetingWindow window;
  explicit Stage(WindowKind kind) : window(ready(display).name(), kind) {}
  ~Stage() { std::filesystem::remove_all(dir); }
  static const testsupport::XvfbDisplay& ready(const testsupport::XvfbDisplay& display) {
    if (!display.ready()) throw std::runtime_error("Xvfb did not start");
    return display;
  }
};

// A still window's movie against the picture it shows (a moving one has no single picture to compare).
void reportQuality(benchmark::State& state, Stage& stage, const std::filesystem::path& movie) {
  const auto kind = static_cast<WindowKind>(state.range(0));
  if (kind != WindowKind::still && kind != WindowKind::text) return;
  const auto picture = stage.dir / "picture.bgr0";
  stage.window.writePicture(picture);
  const auto quality = bench::qualityAgainstPicture(movie, picture, kWidth, kHeight, "bgr0");
  state.counters["SSIM"] = quality.ssim;
  state.counters["PSNR_dB"] = quality.psnr;
}

// Waits for the ffmpeg of `pid` and returns the CPU seconds it used; throws when it failed.
double ffmpegCpuSeconds(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (pid <= 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("ffmpeg failed");
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The screen recorder on the real display.
void BM_X11WindowCapture(benchmark::State& state) {
  const auto kind = static_cast<WindowKind>(state.range(0));
  const auto seconds = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Stage stage(kind);
    auto& [display, dir, window] = stage;
    auto recorder = ScreenRecorder::create({1920, 1080, 30.0, 5'000'000, true}, platform::makeX11WindowCaptureService(display.name()));
    window.start();
    const double cpuBefore = processCpuSeconds();
    const double serverBefore = processCpuSeconds(display.pid());
    recorder->startRecording("us.zoom.xos", dir, std::string("Bench"));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto metadata = recorder->stopRecording();
    const double cpu = processCpuSeconds() - cpuBefore;
    const double serverCpu = processCpuSeconds(display.pid()) - serverBefore;
    window.stop();
    reportX11(state, seconds, cpu, serverCpu);
    state.counters["frames"] = static_cast<double>(metadata.frameCount);
    state.counters["MB_per_min"] = static_cast<double>(metadata.fileSize) / 1e6 / (seconds / 60);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().extension() == ".mov") reportQuality(state, stage, entry.path());
    }
  }
}

// ffmpeg's x11grab of the same window with the writer's encoder settings (libx265 ultrafast with
// 8x8 to 64x64 blocks, constant quality 27 under a 5 Mbit/s ceiling, no B-frames, a key frame
// every 2 s, fragmented), but x265's own look-ahead and rate control: the anchor the capture was
// first measured against.
void BM_FfmpegX11grab(benchmark::State& state) {
  const auto kind = static_cast<WindowKind>(state.range(0));
  const auto seconds = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Stage stage(kind);
    auto& [display, dir, window] = stage;
    window.start();
    const double serverBefore = processCpuSeconds(display.pid());
    const std::string out = (dir / "anchor.mov").string();
    const pid_t pid = murmory::testing::spawnProcess(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
         "-window_id", std::to_string(window.id()), "-i", display.name(), "-t", std::to_string(seconds), "-c:v",
         "libx265", "-preset", "ultrafast", "-crf", "27", "-maxrate", "5000k", "-bufsize", "10000k", "-x265-params",
         "log-level=error:bframes=0:keyint=60:ctu=64:min-cu-size=8", "-pix_fmt", "yuv420p", "-movflags",
         "+empty_moov+default_base_moof+frag_keyframe", "-min_frag_duration", "5000000", "-f", "mov", out});
    const double cpu = ffmpegCpuSeconds(pid);
    const double serverCpu = processCpuSeconds(display.pid()) - serverBefore;
    window.stop();
    reportX11(state, seconds, cpu, serverCpu);
    state.counters["MB_per_min"] = static_cast<double>(std::filesystem::file_size(out)) / 1e6 / (seconds / 60);
    reportQuality(state, stage, out);
  }
}

// --- On busy cores ---
// The same window with a block moving every frame, recorded while two loops that never sleep share
// the cores this process may use. Run it on two cores, as users' busy machines leave the
// recorder: `taskset -c 22,23 bench_CaptureCost --benchmark_filter=BusyCores`. Reports the frames
// kept a second (of the window's 30), ours beside x11grab's, which codes with the writer's settings
// on the same cores (x265 without its thread pool, whose threads would leave them; every frame it
// grabbed is counted, none it duplicated).
// Last measured (taskset -c 22,23 on a shared machine, one run): ours 27.5 frames kept a second
// (36.8 CPU-s a minute, 130 of 1,780 frames missed as reads came late, none dropped by the writer)
// against x11grab's 29.0 (44.0). Before, x265's pool threads set themselves to nice 10 and to every
// core of the machine: on idle cores elsewhere they kept all 30, beside a loaded machine's other
// work a fifth of them.

// Two child processes spinning on this process's cores until the rig goes.
class BusyLoops {
 public:
  BusyLoops() {
    for (pid_t& pid : pids_) {
      pid = fork();
      if (pid == 0) {
        volatile std::uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      if (pid <= 0) continue;
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  pid_t pids_[2]{};
};

int allowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// The video packets of the first video stream of `movie`, as ffprobe counts them.
double videoPackets(const std::filesystem::path& movie) {
  const std::string command = "ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets "
                              "-of csv=p=0 '" + movie.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  char line[64] = {};
  const bool read = fgets(line, sizeof line, pipe) != nullptr;
  pclose(pipe);
  return read ? std::atof(line) : 0;
}

void BM_X11WindowCaptureOnBusyCores(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Stage stage(WindowKind::everyFrame);
    auto& [display, dir, window] = stage;
    auto recorder = ScreenRecorder::create({1920, 1080, 30.0, 5'000'000, true}, platform::makeX11WindowCaptureService(display.name()));
    BusyLoops busy;
    window.start();
    const double cpuBefore = processCpuSeconds();
    recorder->startRecording("us.zoom.xos", dir, std::string("Bench"));
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto metadata = recorder->stopRecording();
    const double cpu = processCpuSeconds() - cpuBefore;
    window.stop();
    state.counters["frames_kept_per_s"] = static_cast<double>(metadata.frameCount) / seconds;
    state.counters["cpu_s_per_recorded_min"] = cpu / (seconds / 60);
    state.counters["cores"] = allowedCores();
    state.SetLabel("ours, block moving every frame, 2 busy loops");
  }
}

void BM_FfmpegX11grabOnBusyCores(benchmark::State& state) {
  const auto seconds = static_cast<double>(state.range(1));
  for (auto _ : state) {
    Stage stage(WindowKind::everyFrame);
    auto& [display, dir, window] = stage;
    BusyLoops busy;
    window.start();
    const std::string out = (dir / "anchor.mov").string();
    const pid_t pid = murmory::testing::spawnProcess(
        {"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
         "-window_id", std::to_string(window.id()), "-i", display.name(), "-t", std::to_string(seconds), "-fps_mode",
         "passthrough", "-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-crf", "27", "-maxrate",
         "5000k", "-bufsize", "10000k", "-x265-params", "log-level=error:bframes=0:keyint=60:ctu=64:min-cu-size=8:pools=none",
         "-pix_fmt", "yuv420p", "-movflags", "+empty_moov+default_base_moof+frag_keyframe", "-min_frag_duration",
         "5000000", "-f", "mov", out});
    const double cpu = ffmpegCpuSeconds(pid);
    window.stop();
    state.counters["frames_kept_per_s"] = videoPackets(out) / seconds;
    state.counters["cpu_s_per_recorded_min"] = cpu / (seconds / 60);
    state.counters["cores"] = allowedCores();
    state.SetLabel("x11grab, block moving every frame, 2 busy loops");
  }
}

BENCHMARK(BM_CaptureAudioOnly)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_CaptureAudioAndVideo1080p30)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->MeasureProcessCPUTime()->UseRealTime();
// Window kind, recorded seconds.
BENCHMARK(BM_X11WindowCapture)->Args({0, 60})->Args({1, 60})->Args({2, 60})->Args({3, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegX11grab)->Args({0, 60})->Args({1, 60})->Args({2, 60})->Args({3, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_X11WindowCaptureOnBusyCores)->Args({1, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegX11grabOnBusyCores)->Args({1, 60})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
