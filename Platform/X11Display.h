#pragma once
// What every X11 user of the platform layer shares: one Xlib set-up whose fatal I/O handling ends
// a connection, never the process; a display connection that knows when its server went away; and
// the window properties that tell who owns a window.
#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/AppIdentity.h"
#include "Platform/WindowCapture.h"

namespace murmory::platform::x11 {

// Protocol errors of this thread's last call (0 when none); reset by the caller before a call.
int& lastError();

// One display connection with its own fatal-error guard.
class DisplayConnection {
 public:
  explicit DisplayConnection(const std::optional<std::string>& name);
  ~DisplayConnection();
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  Display* get() const { return display_; }
  bool alive() const { return display_ && !dead_.load(); }

 private:
  Display* display_ = nullptr;
  std::atomic<bool> dead_{false};
};

std::optional<std::string> utf8Property(Display* d, Window w, const char* name);
std::optional<std::string> windowTitle(Display* d, Window w);
std::vector<unsigned long> cardinalList(Display* d, Window w, const char* name, Atom expected);
// The process that owns a window (XRes, else _NET_WM_PID); 0 when unknown.
std::int32_t windowPid(Display* d, Window w);
// The app behind a window; `cache` remembers identities by process across calls of one scan.
std::optional<WindowOwner> windowOwner(Display* d, Window w, std::map<std::int32_t, std::optional<AppIdentity>>& cache);

}  // namespace murmory::platform::x11
