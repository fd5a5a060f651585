#pragma once
// Sleep, wake and screen-lock events of the machine and of our login session, read from systemd-logind
// on the system bus: Manager.PrepareForSleep(true/false) for sleep and wake, the LockedHint property of
// the session that holds this process for lock and unlock.
//
// Without a system bus or without logind the monitor logs that once and delivers nothing; nothing else
// depends on it. Events are delivered through `deliver` on `executor`, in the order logind sent them.
// The bus is read on a thread of the monitor's own, joined by the destructor; no event is delivered
// after the destructor returns. Not copyable; construct and destroy from one thread.
#include <asio.hpp>

#include <functional>
#include <memory>
#include <thread>

namespace murmory::platform {

enum class LoginSessionEvent { willSleep, didWake, screenLocked, screenUnlocked };

class LoginSessionMonitor {
 public:
  LoginSessionMonitor(asio::any_io_executor executor, std::function<void(LoginSessionEvent)> deliver);
  ~LoginSessionMonitor();
  LoginSessionMonitor(const LoginSessionMonitor&) = delete;
  LoginSessionMonitor& operator=(const LoginSessionMonitor&) = delete;

  struct State;  // the bus thread's state; defined in the implementation

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace murmory::platform
