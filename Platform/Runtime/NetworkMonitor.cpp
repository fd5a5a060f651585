#include "Platform/Runtime/NetworkMonitor.h"

#include <gio/gio.h>

#include <condition_variable>
#include <thread>
#include <vector>

#include "Platform/Logger.h"

namespace murmory::platform {

namespace {

const Logger log("Network");

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  GioNetworkMonitor() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::unique_lock lock(mutex_);
    thread_ = std::thread([this] { run(); });
    started_.wait(lock, [this] { return running_; });
  }

  ~GioNetworkMonitor() override {
    // A quit() between the thread's start signal and g_main_loop_run() would be lost: quit from
    // inside the loop instead.
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source, [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  NetworkStatus currentStatus() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }
  ObserverId addObserver(Observer observer) override { return observers_.add(std::move(observer)); }
  void removeObserver(ObserverId id) override { observers_.remove(id); }

 private:
  void run() {
    g_main_context_push_thread_default(context_);
    // The default monitor emits its signals in the context that is current where it is first
    // obtained; this thread is its only user.
    GNetworkMonitor* monitor = g_network_monitor_get_default();
    gulong changed = g_signal_connect(monitor, "network-changed", G_CALLBACK(&GioNetworkMonitor::onChanged), this);
    gulong metered = g_signal_connect(monitor, "notify::network-metered", G_CALLBACK(&GioNetworkMonitor::onMetered), this);
    update(monitor);
    {
      std::lock_guard lock(mutex_);
      running_ = true;
    }
    started_.notify_all();
    g_main_loop_run(loop_);
    g_signal_handler_disconnect(monitor, changed);
    g_signal_handler_disconnect(monitor, metered);
    g_main_context_pop_thread_default(context_);
  }

  static void onChanged(GNetworkMonitor* monitor, gboolean, gpointer self) {
    static_cast<GioNetworkMonitor*>(self)->update(monitor);
  }
  static void onMetered(GObject* monitor, GParamSpec*, gpointer self) {
    static_cast<GioNetworkMonitor*>(self)->update(G_NETWORK_MONITOR(monitor));
  }

  void update(GNetworkMonitor* monitor) {
    NetworkStatus status{g_network_monitor_get_network_available(monitor) != FALSE,
                         g_network_monitor_get_network_metered(monitor) != FALSE};
    {
      std::lock_guard lock(mutex_);
      if (running_ && status == status_) return;
      status_ = status;
    }
    log.info("Network path: available {}, metered {}", pub(status.available), pub(status.metered));
    observers_.notify(status);
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable started_;
  bool running_ = false;
  NetworkStatus status_;
  NetworkObserverList observers_;
};

}  // namespace

std::shared_ptr<NetworkMonitor> makeGioNetworkMonitor() { return std::make_shared<GioNetworkMonitor>(); }

NetworkMonitor::ObserverId NetworkObserverList::add(NetworkMonitor::Observer observer) {
  std::lock_guard lock(mutex_);
  auto id = nextId_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void NetworkObserverList::remove(NetworkMonitor::ObserverId id) {
  std::lock_guard calls(callMutex_);
  std::lock_guard lock(mutex_);
  observers_.erase(id);
}

void NetworkObserverList::notify(NetworkStatus status) {
  std::lock_guard calls(callMutex_);
  std::vector<NetworkMonitor::Observer> copy;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, observer] : observers_) copy.push_back(observer);
  }
  for (auto& observer : copy) observer(status);
}

NetworkStatus FakeNetworkMonitor::currentStatus() const {
  std::lock_guard lock(mutex_);
  return status_;
}

NetworkMonitor::ObserverId FakeNetworkMonitor::addObserver(Observer observer) {
  return observers_.add(std::move(observer));
}

void FakeNetworkMonitor::removeObserver(ObserverId id) { observers_.remove(id); }

void FakeNetworkMonitor::setStatus(NetworkStatus status) {
  {
    std::lock_guard lock(mutex_);
    if (status == status_) return;
    status_ = status;
  }
  observers_.notify(status);
}

}  // namespace murmory::platform
