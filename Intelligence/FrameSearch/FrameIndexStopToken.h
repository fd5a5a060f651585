#pragma once
// How the scheduler stops one running indexing job: the first stop records its reason and runs the
// handlers the job registered (a worker abandons the text read it waits for), once, on the stopping
// thread and outside the token's lock; later stops only raise the recorded reason's precedence.
// Safe to call from any thread.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "Intelligence/FrameSearch/FrameIndexTypes.h"

namespace murmory::ai {

class FrameIndexStopToken {
 public:
  using Handler = std::function<void(FrameIndexStopReason)>;

  FrameIndexStopToken() = default;
  FrameIndexStopToken(const FrameIndexStopToken&) = delete;
  FrameIndexStopToken& operator=(const FrameIndexStopToken&) = delete;

  // Records `reason` (or a stronger one over a weaker) and, on the first stop only, calls every
  // registered handler with it before returning.
  void stop(FrameIndexStopReason reason);
  // None while the job may go on; once set, never none again.
  std::optional<FrameIndexStopReason> reason() const;
  bool isStopped() const { return reason().has_value(); }

  // Stores `handler` and returns its key while no reason is recorded; none (nothing stored) once
  // stopped, so the registrant treats itself as stopped.
  std::optional<std::int64_t> addHandler(Handler handler);
  void removeHandler(std::int64_t key);
  // Handlers still registered (tests).
  std::size_t handlerCount() const;

 private:
  mutable std::mutex mutex_;
  std::optional<FrameIndexStopReason> reason_;
  std::map<std::int64_t, Handler> handlers_;
  std::int64_t nextHandlerKey_ = 0;
};

}  // namespace murmory::ai
