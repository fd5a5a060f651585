// Sleep, wake and lock events against a private D-Bus daemon standing in for the system bus, with a
// small logind of the test's own that owns org.freedesktop.login1.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/LoginSessionMonitor.h"
#include "support/Eventually.h"
#include "support/Process.h"
#include "support/SessionBus.h"
#include "support/TempFolder.h"

using namespace murmory::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_3142";

// A private bus daemon; its address goes into DBUS_SYSTEM_BUS_ADDRESS for the test's lifetime.
class PrivateSystemBus {
 public:
  PrivateSystemBus() {
    dir_ = murmory::testing::makeTempDir("murmory-sysbus-");
    address_ = "unix:path=" + (dir_ / "bus").string();
    murmory::testing::ProcessOptions options;
    options.output = dir_ / "daemon.log";
    pid_ = murmory::testing::spawnListeningSessionBus(address_, options);
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (old != nullptr) saved_ = old;
    hadOld_ = old != nullptr;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  ~PrivateSystemBus() {
    if (hadOld_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    murmory::testing::stopProcess(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool ready() const { return pid_ > 0 && fs::exists(dir_ / "bus"); }

 private:
  fs::path dir_;
  std::string address_;
  std::string saved_;
  bool hadOld_ = false;
  pid_t pid_ = -1;
};

// The least of logind the monitor reads: GetSessionByPID, a session with LockedHint, PrepareForSleep.
// sd-bus connections are single-threaded, so every bus call runs on the fake's own thread.
class FakeLogind {
 public:
  FakeLogind() {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return started_; });
  }
  ~FakeLogind() {
    stop_ = true;
    poke();
    thread_.join();
    ::close(wake_);
  }

  bool serving() {
    std::lock_guard lock(mutex_);
    return serving_;
  }
  // True once the monitor has read the session's lock state, i.e. has subscribed to everything.
  bool waitForLockStateRead(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return lockReads_ > 0; });
  }
  void setLocked(bool value) {
    enqueue([this, value](sd_bus* bus) {
      locked_ = value;
      sd_bus_emit_properties_changed(bus, kSessionPath, "org.freedesktop.login1.Session", "LockedHint", nullptr);
    });
  }
  void prepareForSleep(bool sleeping) {
    enqueue([sleeping](sd_bus* bus) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                         static_cast<int>(sleeping));
    });
  }

 private:
  static int getSessionByPid(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "o", kSessionPath);
  }
  static int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                        sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    {
      std::lock_guard lock(self->mutex_);
      ++self->lockReads_;
    }
    self->changed_.notify_all();
    return sd_bus_message_append(reply, "b", static_cast<int>(self->locked_));
  }

  void enqueue(std::function<void(sd_bus*)> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    poke();
  }
  void poke() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  void run() {
    static const sd_bus_vtable manager[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetSessionByPID", "u", "o", getSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END};
    static const sd_bus_vtable session[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    bool ok = sd_bus_open_system(&bus) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       manager, this) >= 0 &&
              sd_bus_add_object_vtable(bus, nullptr, kSessionPath, "org.freedesktop.login1.Session", session,
                                       this) >= 0 &&
              sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    {
      std::lock_guard lock(mutex_);
      started_ = true;
      serving_ = ok;
    }
    changed_.notify_all();
    while (ok && !stop_) {
      std::deque<std::function<void(sd_bus*)>> jobs;
      {
        std::lock_guard lock(mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job(bus);
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      sd_bus_flush(bus);
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {wake_, POLLIN, 0}};
      ::poll(fds, 2, 200);
      uint64_t drained;
      [[maybe_unused]] auto n = ::read(wake_, &drained, sizeof drained);
    }
    sd_bus_flush_close_unref(bus);
  }

  std::thread thread_;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  bool locked_ = false;  // fake's thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;
  bool serving_ = false;
  int lockReads_ = 0;
  std::deque<std::function<void(sd_bus*)>> jobs_;
};

// Collects delivered events, checking that each arrives on the consumer's executor.
struct Consumer {
  asio::io_context context;
  asio::strand<asio::io_context::executor_type> strand{context.get_executor()};
  std::vector<LoginSessionEvent> events;
  bool offStrand = false;

  std::function<void(LoginSessionEvent)> deliver() {
    return [this](LoginSessionEvent e) {
      if (!strand.running_in_this_thread()) offStrand = true;
      events.push_back(e);
    };
  }
  // Runs the consumer's loop until `count` events arrived or the limit passed.
  void runUntil(size_t count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto guard = asio::make_work_guard(context);
    while (events.size() < count && std::chrono::steady_clock::now() < deadline) {
      context.run_for(20ms);
    }
  }
};

TEST(LoginSessionMonitor, DeliversSleepWakeLockAndUnlockInOrderOnTheConsumersExecutor) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.ready());
  FakeLogind logind;
  ASSERT_TRUE(logind.serving());

  Consumer consumer;
  LoginSessionMonitor monitor(consumer.strand, consumer.deliver());
  ASSERT_TRUE(logind.waitForLockStateRead(5000ms));

  logind.setLocked(true);
  logind.setLocked(true);  // no change: no event
  logind.prepareForSleep(true);
  logind.prepareForSleep(false);
  logind.setLocked(false);
  // A last event behind the others: the bus keeps their order, so once it is in, a stray duplicate
  // of any before it would be too.
  logind.prepareForSleep(true);
  consumer.runUntil(5, 5000ms);

  EXPECT_EQ(consumer.events,
            (std::vector<LoginSessionEvent>{LoginSessionEvent::screenLocked, LoginSessionEvent::willSleep,
                                            LoginSessionEvent::didWake, LoginSessionEvent::screenUnlocked,
                                            LoginSessionEvent::willSleep}));
  EXPECT_FALSE(consumer.offStrand);
}

TEST(LoginSessionMonitor, WithoutABusDeliversNothingAndEndsCleanly) {
  const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  std::string saved = old != nullptr ? old : "";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/murmory-no-bus", 1);
  {
    Consumer consumer;
    LoginSessionMonitor monitor(consumer.strand, consumer.deliver());
    consumer.context.run_for(100ms);
    EXPECT_TRUE(consumer.events.empty());
  }
  if (old != nullptr) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
}

// The consumer's strand, counting what the monitor hands it.
struct CountingExecutor {
  asio::strand<asio::io_context::executor_type> inner;
  std::shared_ptr<std::atomic<int>> handed = std::make_shared<std::atomic<int>>(0);

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner, asio::execution::context);
  }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  CountingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
  template <class F>
  void execute(F&& f) const {
    ++*handed;
    asio::post(inner, std::forward<F>(f));
  }
  bool operator==(const CountingExecutor& other) const noexcept { return inner == other.inner; }
  bool operator!=(const CountingExecutor& other) const noexcept { return !(*this == other); }
};

TEST(LoginSessionMonitor, NothingIsDeliveredAfterTheMonitorIsGone) {
  PrivateSystemBus bus;
  ASSERT_TRUE(bus.ready());
  FakeLogind logind;
  ASSERT_TRUE(logind.serving());

  Consumer consumer;
  CountingExecutor executor{consumer.strand};
  {
    LoginSessionMonitor monitor(executor, consumer.deliver());
    ASSERT_TRUE(logind.waitForLockStateRead(5000ms));
    // The monitor is live: a first event comes through.
    logind.prepareForSleep(true);
    consumer.runUntil(1, 5000ms);
    ASSERT_EQ(consumer.events.size(), 1u);
    // A second one reaches the consumer's queue while nobody runs it.
    const int handed = executor.handed->load();
    logind.prepareForSleep(false);
    ASSERT_TRUE(murmory::testing::eventually([&] { return executor.handed->load() > handed; }));
  }
  consumer.context.restart();
  consumer.context.run_for(100ms);
  EXPECT_EQ(consumer.events.size(), 1u);
}

}  // namespace
