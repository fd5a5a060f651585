#include "Platform/Workspace.h"

#include <algorithm>

namespace murmory::platform {

std::vector<RunningApplication> FakeWorkspace::runningApplications() {
  std::lock_guard lock(mutex_);
  ++calls_;
  return running_;
}

int FakeWorkspace::runningApplicationsCalls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

ObserverToken FakeWorkspace::observeActivations(asio::any_io_executor executor, AppHandler handler) {
  std::lock_guard lock(mutex_);
  int id = ++nextId_;
  observers_.push_back({id, std::nullopt, std::move(executor), std::move(handler)});
  return ObserverToken([this, id] { removeObserver(id); });
}

ObserverToken FakeWorkspace::observeTermination(std::int32_t pid, asio::any_io_executor executor, AppHandler handler) {
  std::lock_guard lock(mutex_);
  bool running = std::any_of(running_.begin(), running_.end(), [&](const auto& app) { return app.pid == pid; });
  if (!running) {
    RunningApplication gone;
    gone.pid = pid;
    asio::post(executor, [handler = std::move(handler), gone] { handler(gone); });
    return {};
  }
  int id = ++nextId_;
  observers_.push_back({id, pid, std::move(executor), std::move(handler)});
  return ObserverToken([this, id] { removeObserver(id); });
}

void FakeWorkspace::removeObserver(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const Observer& o) { return o.id == id; });
}

void FakeWorkspace::setRunning(std::vector<RunningApplication> apps) {
  std::lock_guard lock(mutex_);
  running_ = std::move(apps);
}

void FakeWorkspace::activate(const RunningApplication& app) {
  std::lock_guard lock(mutex_);
  for (const auto& o : observers_) {
    if (!o.pid) asio::post(o.executor, [handler = o.handler, app] { handler(app); });
  }
}

void FakeWorkspace::terminate(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  RunningApplication gone;
  gone.pid = pid;
  for (auto it = running_.begin(); it != running_.end(); ++it) {
    if (it->pid == pid) {
      gone = *it;
      running_.erase(it);
      break;
    }
  }
  std::vector<Observer> fired;
  std::erase_if(observers_, [&](const Observer& o) {
    if (o.pid && *o.pid == pid) {
      fired.push_back(o);
      return true;
    }
    return false;
  });
  for (const auto& o : fired) asio::post(o.executor, [handler = o.handler, gone] { handler(gone); });
}

}  // namespace murmory::platform
