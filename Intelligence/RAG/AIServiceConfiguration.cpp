#include "Intelligence/RAG/AIServiceConfiguration.h"

namespace murmory::ai {

const AIServiceConfiguration AIServiceConfiguration::standard{};

namespace {
class SteadyServiceClock : public ServiceClock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep(Duration duration) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};
}  // namespace

std::shared_ptr<ServiceClock> makeSteadyServiceClock() { return std::make_shared<SteadyServiceClock>(); }

ServiceClock::TimePoint ManualServiceClock::now() const {
  return TimePoint(std::chrono::nanoseconds(elapsed_.load()));
}

asio::awaitable<void> ManualServiceClock::sleep(Duration duration) {
  auto deadline = now() + duration;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void ManualServiceClock::advance(Duration duration) {
  elapsed_ += std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count();
}

}  // namespace murmory::ai
