#pragma once
// The desktop's running applications as the meeting detector watches them: the list of running
// apps, a notice when an app becomes the frontmost one, and a notice when a given process ends.
//
// Linux: the list is the /proc walk of AppIdentity (top processes of identified apps); the
// frontmost app is the owner of the X11 root's _NET_ACTIVE_WINDOW, its changes PropertyNotify
// events of that property; a process's end is seen at once through a pidfd. Without a display
// there is no frontmost app and no activation notice (logged once).
//
// Thread-safe. Notices are delivered on the executor given with the observer; one already posted
// when its token is reset may still arrive.
#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/AppIdentity.h"
#include "Platform/ObserverToken.h"

namespace murmory::platform {

class Workspace {
 public:
  using AppHandler = std::function<void(const RunningApplication&)>;

  virtual ~Workspace() = default;

  // The running applications, in the order the system lists them. May block (reads /proc).
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // `handler` runs on `executor` with each app that becomes frontmost.
  [[nodiscard]] virtual ObserverToken observeActivations(asio::any_io_executor executor, AppHandler handler) = 0;
  // `handler` runs on `executor` once, with what was known of the app, when process `pid` ends
  // (at once when it is already gone).
  [[nodiscard]] virtual ObserverToken observeTermination(std::int32_t pid, asio::any_io_executor executor,
                                                         AppHandler handler) = 0;

  // The desktop's workspace (X11 and /proc); shared by its users.
  static std::shared_ptr<Workspace> system();
  // A workspace of its own on the display named by DISPLAY now.
  static std::shared_ptr<Workspace> makeLinux();
};

// A workspace of the test's making.
class FakeWorkspace : public Workspace {
 public:
  std::vector<RunningApplication> runningApplications() override;
  ObserverToken observeActivations(asio::any_io_executor executor, AppHandler handler) override;
  ObserverToken observeTermination(std::int32_t pid, asio::any_io_executor executor, AppHandler handler) override;

  void setRunning(std::vector<RunningApplication> apps);
  void activate(const RunningApplication& app);
  // Removes the app from the running list and tells the termination observers of its process.
  void terminate(std::int32_t pid);
  int runningApplicationsCalls() const;

 private:
  struct Observer {
    int id;
    std::optional<std::int32_t> pid;  // none: activations
    asio::any_io_executor executor;
    AppHandler handler;
  };
  void removeObserver(int id);

  mutable std::mutex mutex_;
  std::vector<RunningApplication> running_;
  std::vector<Observer> observers_;
  int nextId_ = 0;
  int calls_ = 0;
};

}  // namespace murmory::platform
