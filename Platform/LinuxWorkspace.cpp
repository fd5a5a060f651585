// The desktop's workspace on Linux: /proc for the running apps, the X11 root's _NET_ACTIVE_WINDOW
// for activations, pidfds for process ends. One watcher thread of the workspace's own waits on the
// display, the pidfds and a wake-up descriptor; it is joined when the workspace goes away.
#include <X11/Xatom.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <thread>

#include "Platform/Logger.h"
#include "Platform/Workspace.h"
#include "Platform/X11Display.h"

namespace murmory::platform {

namespace {

const Logger& log() {
  static const Logger logger("Workspace");
  return logger;
}

int pidfdOpen(std::int32_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

RunningApplication describe(std::int32_t pid) {
  RunningApplication app;
  app.pid = pid;
  if (auto identity = appIdentityForProcess(pid)) {
    app.bundleID = identity->bundleId;
    app.name = identity->name;
  }
  if (!app.name) app.name = processName(pid);
  app.isRegular = true;
  return app;
}

class LinuxWorkspace : public Workspace {
 public:
  LinuxWorkspace() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }
  ~LinuxWorkspace() override {
    stopping_ = true;
    poke();
    if (thread_.joinable()) thread_.join();
    for (auto& [id, watch] : terminations_) ::close(watch.fd);
    ::close(wake_);
  }

  std::vector<RunningApplication> runningApplications() override {
    std::vector<RunningApplication> apps;
    for (auto& app : platform::runningApplications()) {
      if (app.isRegular) apps.push_back(std::move(app));
    }
    return apps;
  }

  ObserverToken observeActivations(asio::any_io_executor executor, AppHandler handler) override {
    std::lock_guard lock(mutex_);
    int id = ++nextId_;
    activations_[id] = {std::move(executor), std::move(handler)};
    return ObserverToken([this, id] {
      std::lock_guard lock(mutex_);
      activations_.erase(id);
    });
  }

  ObserverToken observeTermination(std::int32_t pid, asio::any_io_executor executor, AppHandler handler) override {
    RunningApplication app = describe(pid);
    int fd = pid > 0 ? pidfdOpen(pid) : -1;
    if (fd < 0) {
      // Already gone (or not ours to watch): tell at once, as a poll would.
      asio::post(executor, [handler = std::move(handler), app] { handler(app); });
      return {};
    }
    int id;
    {
      std::lock_guard lock(mutex_);
      id = ++nextId_;
      terminations_[id] = {fd, std::move(app), std::move(executor), std::move(handler)};
    }
    poke();
    return ObserverToken([this, id] {
      {
        std::lock_guard lock(mutex_);
        auto it = terminations_.find(id);
        if (it == terminations_.end()) return;
        // Closed by the watcher thread, which may be polling it now.
        closing_.push_back(it->second.fd);
        terminations_.erase(it);
      }
      poke();
    });
  }

 private:
  struct Activation {
    asio::any_io_executor executor;
    AppHandler handler;
  };
  struct Termination {
    int fd;
    RunningApplication app;
    asio::any_io_executor executor;
    AppHandler handler;
  };

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void activated(std::int32_t pid) {
    RunningApplication app = describe(pid);
    std::lock_guard lock(mutex_);
    for (const auto& [id, observer] : activations_) {
      asio::post(observer.executor, [handler = observer.handler, app] { handler(app); });
    }
  }

  void run() {
    x11::DisplayConnection display(std::nullopt);
    Window root = 0;
    Atom activeWindow = None;
    Window lastActive = 0;
    if (display.get() != nullptr) {
      root = DefaultRootWindow(display.get());
      activeWindow = XInternAtom(display.get(), "_NET_ACTIVE_WINDOW", False);
      XSelectInput(display.get(), root, PropertyChangeMask);
      XFlush(display.get());
    } else {
      log().notice("No display: the frontmost app is not watched");
    }
    bool watchingDisplay = display.get() != nullptr;

    while (!stopping_) {
      std::vector<pollfd> fds{{wake_, POLLIN, 0}};
      std::vector<int> ids;
      {
        std::lock_guard lock(mutex_);
        for (int fd : closing_) ::close(fd);
        closing_.clear();
        for (const auto& [id, watch] : terminations_) {
          fds.push_back({watch.fd, POLLIN, 0});
          ids.push_back(id);
        }
      }
      size_t displayIndex = fds.size();
      if (watchingDisplay) fds.push_back({ConnectionNumber(display.get()), POLLIN, 0});

      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t drained;
        [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
      }
      for (size_t i = 1; i < displayIndex; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::optional<Termination> ended;
        {
          std::lock_guard lock(mutex_);
          auto it = terminations_.find(ids[i - 1]);
          if (it == terminations_.end()) continue;
          ended = std::move(it->second);
          terminations_.erase(it);
        }
        ::close(ended->fd);
        asio::post(ended->executor, [handler = std::move(ended->handler), app = ended->app] { handler(app); });
      }
      if (watchingDisplay && displayIndex < fds.size() && fds[displayIndex].revents) {
        Display* d = display.get();
        while (display.alive() && XPending(d) > 0) {
          XEvent event;
          XNextEvent(d, &event);
          if (event.type != PropertyNotify || event.xproperty.atom != activeWindow) continue;
          auto windows = x11::cardinalList(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
          Window active = windows.empty() ? 0 : static_cast<Window>(windows[0]);
          if (active == 0 || active == lastActive) continue;
          lastActive = active;
          std::int32_t pid = x11::windowPid(d, active);
          if (pid > 0) activated(pid);
        }
        if (!display.alive()) {
          log().notice("The display went away: the frontmost app is no longer watched");
          watchingDisplay = false;
        }
      }
    }
  }

  std::mutex mutex_;
  std::map<int, Activation> activations_;
  std::map<int, Termination> terminations_;
  std::vector<int> closing_;
  int nextId_ = 0;
  int wake_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Workspace> Workspace::system() {
  static std::shared_ptr<Workspace> workspace = makeLinux();
  return workspace;
}

std::shared_ptr<Workspace> Workspace::makeLinux() { return std::make_shared<LinuxWorkspace>(); }

}  // namespace murmory::platform
