#include "Intelligence/FrameSearch/FrameSearchEnvironment.h"

#include <mutex>

namespace murmory::ai {

namespace {

struct ServiceHolder {
  std::mutex lock;
  std::shared_ptr<FrameSearchServing> current = std::make_shared<UnavailableFrameSearchService>();
};

// Never destroyed: the service stays installed until the process ends, and is not torn down by
// static destructors while other threads may still reach it.
ServiceHolder& holder() {
  static auto* shared = new ServiceHolder;
  return *shared;
}

}  // namespace

asio::awaitable<FrameIndexStatus> UnavailableFrameSearchService::indexStatus(std::int64_t) {
  co_return FrameIndexStatus::unavailable(FrameSearchUnavailableReason::starting);
}

asio::awaitable<FrameSearchResponse> UnavailableFrameSearchService::search(std::string, std::int64_t, int) {
  throw FrameSearchError(FrameSearchErrorCode::starting, "Video search is still starting.");
  co_return FrameSearchResponse{};
}

asio::awaitable<std::vector<FrameSearchResult>> UnavailableFrameSearchService::moments(std::string, std::int64_t) {
  co_return std::vector<FrameSearchResult>{};
}

std::shared_ptr<FrameSearchServing> FrameSearchEnvironment::service() {
  auto& h = holder();
  std::lock_guard guard(h.lock);
  return h.current;
}

void FrameSearchEnvironment::setService(std::shared_ptr<FrameSearchServing> service) {
  std::shared_ptr<FrameSearchServing> previous;
  auto& h = holder();
  {
    std::lock_guard guard(h.lock);
    previous = std::exchange(h.current, std::move(service));
  }
  // `previous` goes here, outside the lock: its destructor may be long.
}

}  // namespace murmory::ai
