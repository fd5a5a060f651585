#include "Platform/X11Display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <mutex>

namespace murmory::platform::x11 {
namespace {

// Protocol errors land here instead of being printed; each thread sees its own last error.
thread_local int lastXError = 0;
}  // namespace
int& lastError() { return lastXError; }
namespace {
int recordError(Display*, XErrorEvent* event) {
  lastXError = event->error_code;
  return 0;
}

std::mutex ioMutex;
std::map<Display*, std::atomic<bool>*> deadFlags;
void markDead(Display* display) {
  std::lock_guard lock(ioMutex);
  auto it = deadFlags.find(display);
  if (it != deadFlags.end()) it->second->store(true);
}
void ioExit(Display* display, void*) {
  markDead(display);
  // Returning makes Xlib give up on this connection without ending the process.
}
// Xlib calls the global handler first; its default prints "X connection to ... broken" and ends
// the process, so a lost display would take a running audio recording with it. Ours marks the
// connection dead and returns, and the per-connection exit handler above then lets it go.
int ioError(Display* display) {
  markDead(display);
  return 0;
}

void initializeXlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&recordError);
    XSetIOErrorHandler(&ioError);
  });
}

}  // namespace

DisplayConnection::DisplayConnection(const std::optional<std::string>& name) {
  initializeXlib();
  display_ = XOpenDisplay(name ? name->c_str() : nullptr);
  if (!display_) return;
  {
    std::lock_guard lock(ioMutex);
    deadFlags[display_] = &dead_;
  }
  XSetIOErrorExitHandler(display_, &ioExit, nullptr);
}

DisplayConnection::~DisplayConnection() {
  if (!display_) return;
  {
    std::lock_guard lock(ioMutex);
    deadFlags.erase(display_);
  }
  XCloseDisplay(display_);
}


std::optional<std::string> utf8Property(Display* d, Window w, const char* name) {
  Atom property = XInternAtom(d, name, False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, utf8, &type, &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::optional<std::string> result;
  if (type == utf8 && format == 8 && data) result = std::string(reinterpret_cast<char*>(data), count);
  if (data) XFree(data);
  return result;
}

std::optional<std::string> windowTitle(Display* d, Window w) {
  if (auto title = utf8Property(d, w, "_NET_WM_NAME")) return title;
  XTextProperty text{};
  if (!XGetWMName(d, w, &text)) return std::nullopt;
  std::optional<std::string> result;
  char** list = nullptr;
  int count = 0;
  if (Xutf8TextPropertyToTextList(d, &text, &list, &count) >= Success && count > 0 && list) {
    result = std::string(list[0]);
  } else if (text.value) {
    result = std::string(reinterpret_cast<char*>(text.value), text.nitems);
  }
  if (list) XFreeStringList(list);
  if (text.value) XFree(text.value);
  return result;
}

std::vector<unsigned long> cardinalList(Display* d, Window w, const char* name, Atom expected) {
  Atom property = XInternAtom(d, name, True);
  std::vector<unsigned long> values;
  if (property == None) return values;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, property, 0, 65536, False, expected, &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* longs = reinterpret_cast<unsigned long*>(data);
    values.assign(longs, longs + count);
  }
  if (data) XFree(data);
  return values;
}

std::int32_t windowPid(Display* d, Window w) {
  int major = 0, minor = 0;
  if (XResQueryExtension(d, &major, &minor)) {
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
      std::int32_t pid = 0;
      for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) pid = static_cast<std::int32_t>(XResGetClientPid(&values[i]));
      }
      XResClientIdsDestroy(count, values);
      if (pid > 0) return pid;
    }
  }
  auto pids = cardinalList(d, w, "_NET_WM_PID", XA_CARDINAL);
  return pids.empty() ? 0 : static_cast<std::int32_t>(pids[0]);
}


std::optional<WindowOwner> windowOwner(Display* d, Window w, std::map<std::int32_t, std::optional<AppIdentity>>& cache) {
  WindowOwner owner;
  owner.pid = windowPid(d, w);
  std::optional<AppIdentity> identity;
  if (owner.pid > 0) {
    auto it = cache.find(owner.pid);
    if (it == cache.end()) it = cache.emplace(owner.pid, appIdentityForProcess(owner.pid)).first;
    identity = it->second;
  }
  if (!identity) {
    // The window's class is what desktops match to their .desktop files: the desktop-file id.
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint)) {
      std::string cls = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (!cls.empty()) {
        if (auto known = appidentity::lookup(cls)) identity = known;
        else if (auto id = desktopIdForExecutable(cls)) identity = AppIdentity{*id, desktopFileName(*id)};
        else identity = AppIdentity{cls, cls};
      }
    }
  }
  if (!identity && owner.pid == 0) return std::nullopt;
  if (identity) {
    owner.bundleId = identity->bundleId;
    owner.name = identity->name;
  }
  return owner;
}


}  // namespace murmory::platform::x11
